// Hosting from the page's calls in a network namespace of the test's own,
// with real client sessions logging in to the hosted server.
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <fstream>
#include <set>
#include <sstream>

#include "korvan/testing/fake_router.hpp"
#include "fixture.hpp"
#include "korvan/client/address_file.hpp"
#include "korvan/client/secrets.hpp"
#include "korvan/server/admin/command.hpp"
#include "korvan/server/admin/execute.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/fake_audio.hpp"
#include "korvan/testing/live_server.hpp"
#include "korvan/testing/own_network.hpp"

namespace korvan::backend::test {
namespace {

using asio::ip::udp;
using korvan::test::Recorder;

// The session is declared after the recorder and so destroyed before it, which keeps the recorder
// alive for as long as the session handle exists.
struct Guest {
  Recorder events;
  std::optional<client::SessionHandle> session;
  // The first login, or nothing if there was none. Tests check it before use, since join() returns
  // a guest even when the login failed.
  std::optional<client::ev::LoggedIn> logged_in() {
    auto all = events.all<client::ev::LoggedIn>();
    if (all.empty()) return std::nullopt;
    return all.front();
  }
};

// Runs real servers and real client sessions inside one process and one private network, so fixed
// ports such as 33800 do not meet those of the machine. Page calls go through call(); guests join
// over the network, and admin() asks the server object directly.
class HostingTest : public BackendFixture {
 protected:
  void SetUp() override {
    // A skip in SetUp leaves out the test body, but the destructors still run and must cope with a
    // backend that hosted nothing.
    if (!net_.ok()) GTEST_SKIP() << "no network namespace here";
  }
  // The host is stopped here and not left to the base class, because net_ and guests_ are
  // destroyed before the base destructor runs. That one calls shutdown() again, so a second call
  // must do no harm, and then waits for the sessions to finish.
  ~HostingTest() override {
    for (auto& g : guests_)
      if (g->session) g->session->disconnect();
    b_->shutdown();
  }

  static client::HostSettings on_port(std::uint16_t port) {
    client::HostSettings s;
    // The blanks are there on purpose: the status and the guests see "Den", while the stored
    // setting keeps " Den ".
    s.name = " Den ";
    s.port = port;
    return s;
  }
  Answer start(std::uint16_t port, std::string password = {}) {
    return call(req::HostStart{on_port(port), std::move(password), false});
  }
  // A session that logs in to `address` with the identity in `dir`.
  Guest& join(const std::string& address, const fs::path& dir, const std::string& name) {
    // Guests live on the heap, so the reference returned here stays valid when the vector grows
    // with later joins.
    auto& g = *guests_.emplace_back(std::make_unique<Guest>());
    g.session.emplace(client::SessionHandle::spawn(korvan::test::config_for(address, dir, name), client::Settings{},
                                                   g.events.sink()));
    // EXPECT, because this function returns a reference and cannot use ASSERT.
    EXPECT_TRUE(korvan::test::log_in(*g.session, g.events)) << name;
    return g;
  }
  // Parses the command as JSON and runs it on the hosted server without going over the network. A
  // server must be running, as b_->host is used unchecked.
  json::Value admin(const std::string& command) {
    auto c = admin::Command::from_json_str(command);
    EXPECT_TRUE(c) << command;
    if (!c) return json::Value(nullptr);
    auto got = admin::execute(*b_->host->handle().server, std::move(*c));
    EXPECT_TRUE(got) << command;
    return got ? *got : json::Value(nullptr);
  }

  korvan::test::OwnNetwork net_;
  std::vector<std::unique_ptr<Guest>> guests_;
};

TEST_F(HostingTest, AddressesFollowThePortAndTheOwnServerIsPinned) {
  struct Case {
    std::uint16_t port;
    std::string lan, local;
  };
  const Case cases[] = {
      {33700, "10.9.0.2", "127.0.0.1"},
      {33800, "10.9.0.2:33800", "127.0.0.1:33800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const auto a = start(c.port);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->find("running")->as_bool()) << json::compact(*a);
    EXPECT_EQ(a->find("name")->as_string(), "Den");
    EXPECT_EQ(a->find("port")->as_u64(), c.port);
    EXPECT_EQ(a->find("lan_address")->as_string(), c.lan);
    EXPECT_EQ(a->find("local_address")->as_string(), c.local);
    EXPECT_TRUE(a->find("error")->is_null());
    const auto& link = a->find("web_link")->as_string();
    // The web link uses the port after the server's own, so 33700 gives 33701 and 33800 gives
    // 33801.
    EXPECT_NE(link.find("10.9.0.2:" + std::to_string(c.port + 1)), std::string::npos) << link;
    EXPECT_EQ(client::Settings::load(b_->data_dir).host.port, c.port);

    const std::string fingerprint = a->find("fingerprint")->as_string();
    EXPECT_EQ(client::AddressFile::known_servers(b_->data_dir).find(c.local), fingerprint);
    // Each port gets its own guest folder, so the guests have separate identities and pins.
    auto& g = join(c.local, dir_.path() / ("guest" + std::to_string(c.port)), "Ann");
    ASSERT_TRUE(g.logged_in());
    EXPECT_EQ(g.logged_in()->server, fingerprint);
    EXPECT_EQ(g.logged_in()->server_name, "Den");
  }
  const auto stopped = call(req::HostStop{});
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->find("running")->as_bool());
  EXPECT_FALSE(b_->host);
}

// The folder is held as a standalone server holds its own: the Boss Room
// tells the hosted server by it, and no second server shares the folder.
// Its lock says it has no admin API, so `korvan-server status` on that
// folder says so rather than waiting for one.
TEST_F(HostingTest, TheHostedFolderIsHeldWhileTheServerRuns) {
  ASSERT_TRUE(start(33700));
  EXPECT_EQ(paths::admin_api_of(b_->server_dir), paths::AdminApi::hosted);
  // The lock is refused even to the same process, so it does not depend on who asks.
  auto second = paths::lock_data_dir(b_->server_dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, server::Error::Kind::folder_in_use);
  ASSERT_TRUE(call(req::HostStop{}));
  // The lock taken here is a temporary and is released again at the end of the statement.
  EXPECT_TRUE(paths::lock_data_dir(b_->server_dir));
}

TEST_F(HostingTest, AHeldPortIsShownAsTakenWithAFreeOneWhenThereIsOne) {
  struct Case {
    std::uint16_t port;
    std::string error;
  };
  // For 33700 the error also names 33710 as a free port. Ten above 65530 would be 65540, past the
  // last port 65535, and there the error carries no second number.
  const Case cases[] = {
      {33700, "port_in_use:33700:33710"},
      {65530, "port_in_use:65530"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // Bound for the length of one round; the socket closes at its end.
    udp::socket held(io, udp::endpoint(asio::ip::address_v4::any(), c.port));
    const auto a = start(c.port);
    // A port that is taken is not a failed call: the answer is a normal status with running =
    // false and the error in it.
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->find("running")->as_bool());
    EXPECT_EQ(a->find("error")->as_string(), c.error);
    EXPECT_FALSE(b_->host);
  }
  // The failure stays until a stop.
  const auto init = call(req::Init{});
  ASSERT_TRUE(init);
  // The status keeps the latest failure, so the one for 33700 is gone.
  EXPECT_EQ(init->find("host")->find("error")->as_string(), "port_in_use:65530");
  const auto stopped = call(req::HostStop{});
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->find("error")->is_null());
}

TEST_F(HostingTest, TheDesktopIdentityIsFinalBossAndWithoutOneNobodyIs) {
  // The round with an identity has to come first, because the other one points data_dir at a plain
  // file for good.
  for (const bool identity : {true, false}) {
    SCOPED_TRACE(identity);
    if (!identity) {
      // A client folder that cannot be made: no identity to host with.
      ASSERT_TRUE(call(req::HostStop{}));
      b_->data_dir = dir_.path() / "not-a-folder";
      std::ofstream(b_->data_dir) << "x";
    }
    const auto a = start(33800);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->find("running")->as_bool()) << json::compact(*a);
    // The first guest logs in from the desktop's own folder and so has the same identity as the
    // host. The second needs another folder, since data_dir is now a file.
    const fs::path dir = identity ? b_->data_dir : dir_.path() / "other";
    auto& g = join("127.0.0.1:33800", dir, "Ann");
    ASSERT_TRUE(g.logged_in());
    const auto users = admin(R"({"cmd":"users.list"})");
    ASSERT_TRUE(users.is_array());
    ASSERT_EQ(users.as_array().size(), 1u);
    const auto& ann = users.as_array()[0];
    EXPECT_EQ(ann.find("fingerprint")->as_string(), g.logged_in()->identity);
    // Two booleans are compared: the role must be 3 in the first round and anything else in the
    // second.
    EXPECT_EQ(ann.find("role")->as_u64() == 3, identity) << json::compact(ann);  // 3: Final Boss
    EXPECT_EQ(b_->host->handle().server->owner_key.has_value(), identity);
    // Leaves before the next round, which again expects exactly one user.
    g.session->disconnect();
  }
}

TEST_F(HostingTest, ASecondStartStopsTheFirst) {
  ASSERT_TRUE(start(33800));
  ASSERT_TRUE(b_->host);
  auto& g = join("127.0.0.1:33800", dir_.path() / "guest", "Ann");
  ASSERT_TRUE(g.logged_in());
  // The same port on purpose: the first server must have let go of it before the second binds, or
  // the status would say port_in_use.
  const auto again = start(33800);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->find("running")->as_bool()) << json::compact(*again);
  ASSERT_TRUE(g.events.wait_for<client::ev::Ended>(1));
  const auto ended = g.events.all<client::ev::Ended>().front();
  // The guest is told why it ended, so it did not merely run into a timeout.
  EXPECT_NE(ended.detail.find("server stopping"), std::string::npos) << ended.detail;
  // The log in the server folder is read after the second start, so the stop of the first server
  // must already be written by then.
  std::ifstream box(b_->server_dir / "blackbox.jsonl");
  std::stringstream text;
  text << box.rdbuf();
  EXPECT_NE(text.str().find("\"server.stopped\""), std::string::npos);
}

TEST_F(HostingTest, AnEmptyPasswordRemovesItAndPeopleAreCounted) {
  const auto a = start(33800, "open sesame");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->find("password")->as_bool());
  // The backend keeps the password in plain text while it hosts, which lets a restart and the own
  // connection use it.
  EXPECT_EQ(b_->password_in_use, std::optional<std::string>("open sesame"));
  const auto p = call(req::HostPassword{"", true});
  ASSERT_TRUE(p);
  // An empty password must vanish from the status, from memory and from the stored file; left in
  // one of them, it could come back on a later start.
  EXPECT_FALSE(p->find("password")->as_bool());
  EXPECT_FALSE(b_->password_in_use);
  EXPECT_FALSE(client::host_password_load(b_->data_dir));
  // Nobody is asked for a password now.
  const auto count = call(req::PartyCount{});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->as_u64(), 0u);
  // join() is given no password, so a login that works shows the running server no longer asks for
  // one. Two folders make two people.
  join("127.0.0.1:33800", dir_.path() / "ann", "Ann");
  join("127.0.0.1:33800", dir_.path() / "bob", "Bob");
  const auto two = call(req::PartyCount{});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->as_u64(), 2u);
}

// "Join my server" connects to the local address with an empty password:
// the hosted server's own password is used, and the log names the route.
TEST_F(HostingTest, JoiningTheOwnServerUsesItsPassword) {
  // Connect starts its session with audio, so the backend gets a made-up card with a mono input
  // and a stereo output instead of the machine's devices.
  auto card = std::make_shared<platform::test::FakeAudio>();
  card->inputs.push_back({{"mic", "Microphone"}, {48000, 1}});
  card->outputs.push_back({{"spk", "Speakers"}, {48000, 2}});
  b_->audio = card;
  ASSERT_TRUE(start(33800, "open sesame"));
  // An empty password with use_saved = false means no password for other servers. The own server's
  // local address is the exception.
  ASSERT_TRUE(call(req::Connect{"127.0.0.1:33800", "Ann", "", false, false}));
  // Three states: empty while neither event has come, true after a login, false after an end. A
  // refused login thus ends the wait at once instead of after 20 seconds.
  std::optional<bool> logged_in;
  ASSERT_TRUE(events_->wait([&](const auto& all) {
    for (const auto& e : all) {
      const auto* s = std::get_if<app::be::Session>(&e);
      if (s && std::holds_alternative<client::ev::LoggedIn>(s->event)) logged_in = true;
      if (s && std::holds_alternative<client::ev::Ended>(s->event)) logged_in = false;
    }
    return logged_in.has_value();
  }));
  EXPECT_TRUE(*logged_in) << "the own server refused its own password";
  EXPECT_EQ(b_->connection->password, std::optional<std::string>("open sesame"));
  EXPECT_NE(korvan::test::read(log_file()).find("connect: own server"), std::string::npos);
}

TEST_F(HostingTest, AnotherPortRestartsWithThePasswordInUse) {
  ASSERT_TRUE(start(33800, "open sesame"));
  // The request holds a port and nothing else, so name and password have to come from the running
  // host.
  const auto moved = call(req::HostPort{34000});
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->find("running")->as_bool()) << json::compact(*moved);
  EXPECT_EQ(moved->find("port")->as_u64(), 34000u);
  EXPECT_TRUE(moved->find("password")->as_bool());
  EXPECT_EQ(b_->settings.host.port, 34000);
  EXPECT_EQ(b_->settings.host.name, " Den ");
  // 1023 is refused before anything is stopped: the host still has 34000 afterwards.
  const auto refused = call(req::HostPort{1023});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "port");
  EXPECT_EQ(b_->host->stored().port, 34000);
}

TEST_F(HostingTest, AReachResultReachesTheStatusThroughTheEventPump) {
  ASSERT_TRUE(start(33800));
  const auto asked = call(req::HostReach{});
  ASSERT_TRUE(asked);
  // The call answers at once with checking = true; the result comes later as an event.
  EXPECT_TRUE(asked->find("internet")->find("checking")->as_bool());
  // The result is made by hand and given straight to the event pump, so the check does not wait
  // for a real answer from outside.
  host::ReachResult result;
  result.ip = "198.51.100.7";
  result.ports = {{33800, "open"}, {33801, "closed"}};
  app::event_to_page(*b_, app::be::Reach{result});
  ASSERT_FALSE(sent_.empty());
  const auto shown = json::parse(sent_.back());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->find("type")->as_string(), "host");
  const auto* internet = shown->find("internet");
  EXPECT_FALSE(internet->find("checking")->as_bool());
  EXPECT_EQ(internet->find("reach")->find("ip")->as_string(), "198.51.100.7");
  // The address shown is the reported IP with the server's own port; the closed 33801 does not
  // keep it from being shown.
  EXPECT_EQ(internet->find("address")->as_string(), "198.51.100.7:33800");
}

TEST_F(HostingTest, TheRouterOpensThePortsAndTheStopClosesThem) {
  nat::test::FakeGateway gateway([](const Bytes& r) -> std::vector<Bytes> {
    Bytes b;
    ByteWriter w(b);
    if (r.size() == 2) {
      w.u8(0), w.u8(0x80), w.u16(0), w.u32(1), w.u8(8), w.u8(8), w.u8(4), w.u8(4);
      return {b};
    }
    if (r.size() != 12) return {};
    // Bytes 4 and 5 are the inner port, high byte first: 0x84 and 0x08 give 33792 + 8 = 33800.
    const auto port = static_cast<std::uint16_t>(r[4] << 8 | r[5]);
    // Opcode 0x81 answers a UDP mapping, with the same port outside as inside. Bytes 8 to 11 are
    // the lifetime asked for: zero means delete and is answered with zero, anything else with 7200
    // seconds.
    w.u8(0), w.u8(0x81), w.u16(0), w.u32(1), w.u16(port), w.u16(port), w.u32(r[8] | r[9] | r[10] | r[11] ? 7200 : 0);
    return {b};
  });
  // Has to be set before the start. One method and a loopback route lead the requests to the fake
  // gateway, on the port it really listens on.
  auto& options = b_->host_options.router;
  options.config.methods = {nat::MapMethod::NatPmp};
  options.config.route = nat::Route{nat::test::kLoopback, nat::test::kLoopback};
  options.config.gateway_port = gateway.port();
  options.clock = std::make_shared<ManualClock>();

  auto settings = on_port(33800);
  settings.open_router = true;
  const auto a = call(req::HostStart{settings, "", false});
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->find("running")->as_bool()) << json::compact(*a);
  EXPECT_FALSE(a->find("internet")->find("router")->is_null());
  // The mapping is made in the background, so the start's own answer can still show the router as
  // busy. The change is announced by an event.
  ASSERT_TRUE(events_->wait([](const auto& all) {
    return std::any_of(all.begin(), all.end(),
                       [](const app::BackendEvent& e) { return std::holds_alternative<app::be::HostChanged>(e); });
  }));
  // Nothing pumps events by itself here: the test hands them over, and the last message sent holds
  // the newest status.
  for (auto& e : events_->take()) app::event_to_page(*b_, std::move(e));
  const auto shown = json::parse(sent_.back());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->find("type")->as_string(), "host");
  const auto* router = shown->find("internet")->find("router");
  EXPECT_FALSE(router->find("busy")->as_bool());
  EXPECT_EQ(router->find("report")->find("status")->as_string(), "opened");
  EXPECT_EQ(shown->find("internet")->find("address")->as_string(), "8.8.4.4:33800");

  ASSERT_TRUE(call(req::HostStop{}));
  std::set<std::uint16_t> removed;
  // A mapping request with lifetime zero is a removal. The list is read right after the stop
  // without waiting, so the stop must not return before both have gone out. A set is used so that
  // repeated requests count once.
  for (const auto& r : gateway.requests())
    if (r.size() == 12 && !(r[8] | r[9] | r[10] | r[11])) removed.insert(static_cast<std::uint16_t>(r[4] << 8 | r[5]));
  EXPECT_EQ(removed, (std::set<std::uint16_t>{33800, 33801}));
}

TEST_F(HostingTest, ClosingTheWindowStopsTheHostAndFreesItsPorts) {
  ASSERT_TRUE(start(33800));
  auto& g = join("127.0.0.1:33800", dir_.path() / "guest", "Ann");
  ASSERT_TRUE(g.logged_in());
  // The destructors call this again, so it has to work on a backend that is already shut down.
  b_->shutdown();
  EXPECT_FALSE(b_->host);
  ASSERT_TRUE(g.events.wait_for<client::ev::Ended>(1));
  asio::io_context io;
  // The server's port and the one after it for the web link must both be free.
  for (const std::uint16_t port : {33800, 33801}) {
    udp::socket s(io);
    asio::error_code ec;
    s.open(udp::v4(), ec);
    // If open failed, bind fails too on the closed socket, so the single check of ec covers both
    // steps.
    s.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
    EXPECT_FALSE(ec) << port << ": " << ec.message();
  }
}

}  // namespace
}  // namespace korvan::backend::test
