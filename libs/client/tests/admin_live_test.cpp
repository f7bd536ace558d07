// The administration of a real server on loopback with two real clients:
// what an admin command changes, the clients learn of at once.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "korvan/client/session.hpp"
#include "korvan/server/admin/execute.hpp"
#include "korvan/server/core/start.hpp"
#include "korvan/testing/temp_dir.hpp"

using namespace korvan;
using namespace korvan::client;
using namespace std::chrono_literals;

namespace {

class Recorder {
 public:
  EventSink sink() {
    return [this](UiEvent e) {
      std::lock_guard lock(m_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(m_);
    std::vector<T> out;
    for (auto& e : events_)
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }
  // Until an event of type T satisfies `ok`.
  template <class T, class F>
  bool wait_until(F ok, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const UiEvent& e) {
        auto* x = std::get_if<T>(&e);
        return x && ok(*x);
      });
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<UiEvent> events_;
};

struct LoopbackServer {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  identity::Identity id = identity::Identity::generate();
  std::optional<server::ServerHandle> handle;
  std::thread thread;

  LoopbackServer() {
    server::StartConfig c;
    c.name = "Admin party";
    c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    c.lan = false;
    auto h = server::bind_and_start(io.get_executor(), c, id);
    if (h) handle.emplace(std::move(*h));
    thread = std::thread([this] { io.run(); });
  }
  ~LoopbackServer() {
    if (handle)
      asio::co_spawn(
          io,
          [this]() -> asio::awaitable<void> {
            handle->stop();
            co_await handle->drained();
            handle.reset();
          },
          asio::detached);
    work.reset();
    thread.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(handle->endpoint->local_endpoint().port()); }
  admin::Result run(std::string_view text) {
    return admin::execute(*handle->server, *admin::Command::from_json_str(text));
  }
};

SessionConfig config_for(const std::string& address, const std::filesystem::path& dir, std::string name) {
  SessionConfig c;
  c.address = address;
  c.data_dir = dir;
  c.name = std::move(name);
  c.with_audio = false;
  return c;
}

bool log_in(SessionHandle& s, Recorder& r) {
  if (!r.wait_until<ev::Trust>([](auto&) { return true; })) return false;
  s.send(cmd::Trust{true});
  return r.wait_until<ev::LoggedIn>([](auto&) { return true; });
}

TEST(AdminLive, ANewChannelAppearsAndAKickClosesOneClient) {
  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  LoopbackServer server;
  ASSERT_TRUE(server.handle);
  Recorder ann_events, bob_events;
  auto ann = SessionHandle::spawn(config_for(server.address(), dir.path() / "ann", "Ann"), {}, ann_events.sink());
  ASSERT_TRUE(log_in(ann, ann_events));
  auto bob = SessionHandle::spawn(config_for(server.address(), dir.path() / "bob", "Bob"), {}, bob_events.sink());
  ASSERT_TRUE(log_in(bob, bob_events));

  ASSERT_TRUE(server.run(R"({"cmd":"channel.create","name":"Raid night"})"));
  auto has_raid = [](const SessionView& v) {
    return std::any_of(v.channels.begin(), v.channels.end(), [](auto& c) { return c.name == "Raid night"; });
  };
  EXPECT_TRUE(ann_events.wait_until<SessionView>(has_raid));
  EXPECT_TRUE(bob_events.wait_until<SessionView>(has_raid));

  auto users = server.run(R"({"cmd":"users.list"})");
  ASSERT_TRUE(users);
  std::uint32_t ann_session = 0;
  for (auto& p : users->as_array())
    if (p.find("name")->as_string() == "Ann") ann_session = static_cast<std::uint32_t>(p.find("session")->as_u64());
  ASSERT_NE(ann_session, 0u);
  ASSERT_TRUE(server.run(R"({"cmd":"user.kick","reason":"spam","session":)" + std::to_string(ann_session) + "}"));
  ASSERT_TRUE(ann_events.wait_until<ev::Ended>([](auto&) { return true; }));
  EXPECT_EQ(ann_events.all<ev::Ended>()[0].reason, EndReason::kicked);
  EXPECT_EQ(ann_events.all<ev::Ended>()[0].detail, "spam");
  EXPECT_TRUE(bob_events.all<ev::Ended>().empty());
  bob.disconnect();
  ann.disconnect();
}

}  // namespace
