// Getting in while the server is crowded, through the real client against a
// real korvan-server on loopback, each session on a thread and a socket of
// its own: friends behind one router all log in, and a server without room
// just now is asked again until it has some, or says it is busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvan/client/address_file.hpp"
#include "korvan/net/link_error.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/live_server.hpp"
#include "korvan/testing/temp_dir.hpp"

using namespace korvan;
using namespace korvan::client;
using namespace std::chrono_literals;
using korvan::test::config_for;
using korvan::test::LoopbackServer;
using korvan::test::Recorder;

namespace {

server::StartConfig locked() {
  server::StartConfig c;
  c.name = "Party";
  c.password = "open sesame";
  return c;
}

struct Friend {
  Recorder events;
  std::optional<SessionHandle> session;
  // The session tells its events until its thread ends.
  ~Friend() {
    if (session) session->disconnect();
  }
};

// A session that knows the server's key already, with the password unless told not to.
std::unique_ptr<Friend> start(const LoopbackServer& server, const std::filesystem::path& dir, const std::string& name,
                              bool with_password = true) {
  EXPECT_TRUE(AddressFile::known_servers(dir).set(server.address(), identity::fingerprint(server.id.public_key())));
  auto f = std::make_unique<Friend>();
  auto c = config_for(server.address(), dir, name);
  if (with_password) c.password = "open sesame";
  f->session.emplace(SessionHandle::spawn(c, {}, f->events.sink()));
  return f;
}

bool in_or_ended(Recorder& r) { return !r.all<ev::LoggedIn>().empty() || !r.all<ev::Ended>().empty(); }

// The places are what this row is about: without a password, so that forty
// checks on a small machine do not outlast the login's time (the crowd rows
// are the checks').
TEST(AdmissionLive, FortyFriendsBehindOneRouterAllGetIn) {
  server::StartConfig open;
  open.name = "Party";
  LoopbackServer server(open);
  ASSERT_TRUE(server.handle);
  test::TempDir dir;
  std::vector<std::unique_ptr<Friend>> friends;
  for (int i = 0; i < 40; ++i)
    friends.push_back(start(server, dir.path() / std::to_string(i), "Friend " + std::to_string(i), false));
  for (auto& f : friends) {
    ASSERT_TRUE(f->events.wait_until<ev::LoggedIn>([](const auto&) { return true; }, 40s) || in_or_ended(f->events));
    const auto ended = f->events.all<ev::Ended>();
    EXPECT_FALSE(f->events.all<ev::LoggedIn>().empty()) << (ended.empty() ? "" : ended.front().detail);
  }
}

// Every login place is held for 127.0.0.1 while the client tries: held until
// it has been refused and asks again, it gets in; held for good, it says the
// server is busy before its login's time is up.
TEST(AdmissionLive, ABusyServerIsAskedAgainAndSaysSoWhenItStaysBusy) {
  struct Case {
    const char* name;
    bool in;
  } cases[] = {{"busy for a moment", true}, {"busy for good", false}};
  auto attempts = [](Recorder& r) {
    const auto phases = r.all<ev::Phase>();
    return std::count_if(phases.begin(), phases.end(), [](const ev::Phase& p) { return p.step == Phase::connecting; });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(locked());
    ASSERT_TRUE(server.handle);
    auto& s = *server.handle->server;
    std::vector<net::Places::Ticket> taken;
    s.login_places.with([&](net::Places& p) {
      for (;;) {
        auto t = p.take(asio::ip::make_address("127.0.0.1"), false, std::chrono::steady_clock::now());
        if (!t.held()) break;
        taken.push_back(t);
      }
    });
    test::TempDir dir;
    const auto started = std::chrono::steady_clock::now();
    auto f = start(server, dir.path(), "Ann");
    if (c.in) {
      ASSERT_TRUE(test::eventually([&] { return attempts(f->events) >= 2; }, 20s, 5ms));
      s.login_places.with([&](net::Places& p) {
        for (auto& t : taken) p.give_back(t);
      });
    }
    ASSERT_TRUE(f->events.wait_until<ev::Phase>([](const auto&) { return true; }, 20s));
    test::eventually([&] { return in_or_ended(f->events); }, 20s, 50ms);
    EXPECT_EQ(!f->events.all<ev::LoggedIn>().empty(), c.in);
    if (c.in) continue;
    ASSERT_TRUE(f->events.wait_for<ev::Ended>(1, 20s));
    const auto end = f->events.all<ev::Ended>().front();
    EXPECT_EQ(end.reason, EndReason::rejected);
    EXPECT_EQ(end.detail, link::LinkError::kBusy);
    // Within the time a login has, give or take the last attempt.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    s.login_places.with([&](net::Places& p) {
      for (auto& t : taken) p.give_back(t);
    });
  }
}

}  // namespace
