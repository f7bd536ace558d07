// The Boss Room administering a real korvan-server on loopback, with this
// PC's identity as its Final Boss: kept connections, the pause after an
// offline server, a changed key that sticks, and a server that went away.
#include <gtest/gtest.h>

#include <atomic>

#include "korvan/base/files.hpp"
#include "korvan/client/secrets.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/loopback_server.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "room_fixture.hpp"

using namespace korvan;
using namespace korvan::bossroom;
using namespace std::chrono_literals;
using korvan::test::LoopbackServer;

namespace {

class RemoteServers : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (dir_.path() / "xdg").c_str(), 1);
    auto id = client::identity_load_or_create(folder());
    ASSERT_TRUE(id);
    me_ = std::move(*id);
    Servers::Seams seams;
    seams.clock = clock_;
    seams.call_log = dir_.path() / "calls.log";
    seams.this_pc = [](const json::Value&) -> Result { return unexpected(desktop::Error::failed("no PC")); };
    // A stopped server does not answer: a short login keeps the test quick,
    // and a running one gets all the time a loaded machine needs.
    seams.connect = [this](const asio::ip::udp::endpoint& a, const std::optional<std::string>& fp,
                           const identity::Identity& id, std::string_view name) {
      ++connects_;
      remote::Limits limits;
      limits.login = up_ ? 20000ms : 1000ms;
      return remote::connect_blocking(a, fp, id, name, limits);
    };
    room_ = Room{rec_.sender(), folder(), "en", std::make_shared<Servers>(folder(), std::move(seams))};
  }
  std::filesystem::path folder() const { return dir_.path() / "client"; }

  // A server on `port` (0: any) whose Final Boss is this PC's user. One that
  // starts again on its port takes test::restartable_udp_port(): a port-0
  // one could be handed to another test's socket while the server is down.
  void start(std::uint16_t port, identity::Identity key = identity::Identity::generate()) {
    stop();
    server::StartConfig c;
    c.name = "Loopback party";
    c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    server_.emplace(c, std::move(key));
    ASSERT_TRUE(server_->handle);
    up_ = true;
    Bytes key_bytes(me_->public_key().begin(), me_->public_key().end());
    server_->handle->server->with_store(
        [&](store::Store& st) { ASSERT_TRUE(store::upsert_member(st, key_bytes, "Anna", 3)); });
  }
  void stop() {
    up_ = false;
    server_.reset();
  }
  std::string server_fingerprint() const { return identity::fingerprint(server_->id.public_key()); }

  // The reply of one call, as text without its id.
  std::string call(const std::string& body) {
    const json::Value id(static_cast<std::uint64_t>(++next_id_));
    handle_page_message(room_, kBossRoomWindow, R"({"id":)" + std::to_string(next_id_) + "," + body + "}");
    auto reply = rec_.wait_reply(id);
    if (!reply) return "(no reply)";
    if (reply->find("ok")->as_bool()) return json::compact(*reply->find("data"));
    return reply->find("error")->as_string();
  }
  std::string admin(std::string_view cmd = "status") {
    auto text = call(R"("cmd":"admin","server":")" + address_ + R"(","command":{"cmd":")" + std::string(cmd) + "\"}");
    // Only whether the server answered ok matters here.
    if (text.starts_with(R"({"data":)") && text.find(R"("ok":true)") != std::string::npos) return "ok";
    return text;
  }
  std::string add(const std::string& fingerprint) {
    return call(R"("cmd":"server_add","address":")" + address_ + R"(","fingerprint":")" + fingerprint + R"(","name":"Raid")");
  }

  test::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::atomic<int> connects_{0};
  std::atomic<bool> up_{false};
  std::optional<identity::Identity> me_;
  test::RecordedRoom rec_;
  Room room_;
  std::optional<LoopbackServer> server_;
  std::string address_;
  int next_id_ = 0;
};

TEST_F(RemoteServers, ProbeAddAndSeveralCallsOverOneConnection) {
  start(0);
  address_ = server_->address();
  auto probe = json::parse(call(R"("cmd":"server_probe","address":" )" + address_ + R"( ")"));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->find("fingerprint")->as_string(), server_fingerprint());
  EXPECT_EQ(probe->find("name")->as_string(), "Loopback party");
  EXPECT_FALSE(probe->find("version")->as_string().empty());
  EXPECT_EQ(connects_, 0);  // the probe keeps nothing

  EXPECT_EQ(add(server_fingerprint()), R"([{"address":")" + address_ + R"(","fingerprint":")" + server_fingerprint() +
                                           R"(","name":"Raid"}])");
  // Two calls at once to a server not yet connected share one connect.
  const std::string body = R"(,"cmd":"admin","server":")" + address_ + R"(","command":{"cmd":"status"}})";
  handle_page_message(room_, kBossRoomWindow, R"({"id":101)" + body);
  handle_page_message(room_, kBossRoomWindow, R"({"id":102)" + body);
  for (std::uint64_t id : {101u, 102u}) {
    auto reply = rec_.wait_reply(json::Value(id));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->find("ok")->as_bool()) << json::compact(*reply);
  }
  for (auto cmd : {"status", "users.list", "status"}) EXPECT_EQ(admin(cmd), "ok") << cmd;
  EXPECT_EQ(connects_, 1);

  // Adding it again with another key drops the kept connection; the next
  // call meets the real key and says so with both.
  add("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(admin(), "key_changed: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA | " + server_fingerprint());
  EXPECT_EQ(connects_, 2);
}

TEST_F(RemoteServers, OfflinePausesNewAttemptsAndAChangedKeyStaysUntilRetry) {
  const auto port = test::restartable_udp_port();
  start(port);
  address_ = server_->address();
  const auto first = server_fingerprint();
  add(first);
  EXPECT_EQ(admin(), "ok");

  stop();
  EXPECT_EQ(admin(), "offline");
  const int after_offline = connects_;
  EXPECT_EQ(admin(), "offline");  // within 5 s: no attempt
  clock_->advance(4900ms);
  EXPECT_EQ(admin(), "offline");
  EXPECT_EQ(connects_, after_offline);
  clock_->advance(100ms);
  EXPECT_EQ(admin(), "offline");  // after 5 s it tries again
  EXPECT_EQ(connects_, after_offline + 1);

  start(port);  // reinstalled: another key on the same port
  const std::string changed = "key_changed: " + first + " | " + server_fingerprint();
  clock_->advance(5s);
  EXPECT_EQ(admin(), changed);
  const int after_changed = connects_;
  clock_->advance(1h);
  EXPECT_EQ(admin(), changed);
  EXPECT_EQ(connects_, after_changed);  // it sticks without new attempts

  EXPECT_EQ(call(R"("cmd":"server_retry","address":")" + address_ + "\""), "null");
  EXPECT_EQ(admin(), changed);
  EXPECT_EQ(connects_, after_changed + 1);

  add(server_fingerprint());
  EXPECT_EQ(admin(), "ok");

  auto log = files::read_file(dir_.path() / "calls.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("status: offline"), std::string::npos) << *log;
  EXPECT_NE(log->find("status: " + changed), std::string::npos) << *log;
}

TEST_F(RemoteServers, AnEmptyRememberedKeyIsNeverAnUnpinnedConnection) {
  start(0);
  address_ = server_->address();
  add("");
  EXPECT_EQ(admin(), "key_changed:  | " + server_fingerprint());
}

TEST_F(RemoteServers, AServerThatClosedTheConnectionIsReachedAgainOnce) {
  const auto key = identity::Identity::generate().secret();
  auto secret = key;  // taking it in wipes it
  const auto port = test::restartable_udp_port();
  start(port, identity::Identity::from_secret(secret));
  address_ = server_->address();
  add(server_fingerprint());
  EXPECT_EQ(admin(), "ok");
  EXPECT_EQ(connects_, 1);
  secret = key;
  start(port, identity::Identity::from_secret(secret));  // restarted: the old connection is gone
  EXPECT_EQ(admin(), "ok");
  EXPECT_EQ(connects_, 2);
}

}  // namespace
