// A real server on loopback with its AI set up: a client sees the AI's
// colour and which channels hold the AI, and sees both change.
#include <gtest/gtest.h>

#include <fstream>

#include "admin_fixture.hpp"
#include "hand_login.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "threaded_server.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

// Builds up over several read_until() calls. No colour means that no RoleTable has come yet, while
// an empty one is what the server sends once the AI is off.
struct Seen {
  std::optional<std::string> color;           // the last RoleTable's
  std::map<std::string, bool> ai;             // channel name: flag
};

// Reads until `done` holds for what was seen so far.
asio::awaitable<bool> read_until(HandLogin& c, Seen& seen, std::function<bool(const Seen&)> done) {
  // Tested before each read, so a condition that already holds returns at once instead of waiting
  // for a message that may never come.
  while (!done(seen)) {
    auto e = co_await control::recv(c.stream.reader);
    // A failed read and a read without a message both end the wait with false.
    if (!e || !*e) co_return false;
    if (const auto* r = (*e)->get<proto::RoleTable>()) seen.color = r->ai_color;
    if (const auto* t = (*e)->get<proto::ChannelTree>())
      for (const auto& ch : t->channels) seen.ai[ch.name] = ch.ai;
    // An upsert may carry no channel, so that is checked before its name and flag are taken.
    if (const auto* u = (*e)->get<proto::ChannelUpsert>(); u && u->channel) seen.ai[u->channel->name] = u->channel->ai;
  }
  co_return true;
}

TEST(AiLive, ClientsSeeTheColourAndTheFlagsChange) {
  TempDir dir;
  ScopedDataHome home(dir.path());
  {
    // The inner block closes the stream, so the settings are on disk before the server starts and
    // reads them.
    std::ofstream f(dir.path() / "ai.json");
    f << R"({"enabled": true, "channels": ["Games"], "color": "#123abc"})";
  }
  server::StartConfig cfg;
  cfg.name = "AI party";
  cfg.channels = {"Games", "Quiet"};
  cfg.data_dir = dir.path();
  ThreadedServer srv(cfg, identity::Identity::generate());
  ASSERT_TRUE(srv.started());
  server::Server& s = srv.server();
  // One key for the one channel listed in ai.json; "Quiet" has no AI yet.
  EXPECT_EQ(s.bot_keys.with([](const std::set<Bytes>& k) { return k.size(); }), 1u);
  // The AI dials the port the server is bound to.
  EXPECT_EQ(s.ai().runtime.with([](const std::optional<ai::AiSlot::Runtime>& r) { return r->address; }), srv.at);
  run_loop([&]() -> asio::awaitable<void> {
    HandLogin c;
    const auto id = identity::Identity::generate();
    auto in = log_in_by_hand(c, srv.at, srv.fingerprint, id, "Ann", "test");
    CO_ASSERT_TRUE(co_await std::move(in));
    Seen seen;
    // Colour and channels arrive in separate messages, so the wait needs both before anything is
    // compared.
    auto first = read_until(c, seen, [](const Seen& x) { return x.color && x.ai.contains("Quiet"); });
    CO_ASSERT_TRUE(co_await std::move(first));
    EXPECT_EQ(*seen.color, "#123abc");
    EXPECT_TRUE(seen.ai["Games"]);
    EXPECT_FALSE(seen.ai["Quiet"]);

    // The first nine characters, `{"data":{`, are enough to tell success; what the data holds is
    // not compared. The command gives the names in lower case, yet they match.
    EXPECT_EQ(answer(run(s, R"({"cmd":"ai.channels","add":"quiet","remove":"games"})")).substr(0, 9), R"({"data":{)");
    // The two flags may change in separate messages, so reading goes on until both have. at()
    // cannot throw here, as both names were seen in the first wait.
    auto moved = read_until(c, seen, [](const Seen& x) { return !x.ai.at("Games") && x.ai.at("Quiet"); });
    CO_ASSERT_TRUE(co_await std::move(moved));

    // "Quiet" stays listed while the AI is disabled, so its flag must fall because of `enabled`
    // alone.
    EXPECT_EQ(answer(run(s, R"({"cmd":"ai.set","settings":{"enabled":false,"channels":["Quiet"]}})")),
              R"({"data":{},"ok":true})");
    auto off = read_until(c, seen, [](const Seen& x) { return !x.ai.at("Quiet") && x.color->empty(); });
    CO_ASSERT_TRUE(co_await std::move(off));
    EXPECT_FALSE(seen.ai["Games"]);
    // Switching off also takes back the keys that let the AI's sessions in as bots.
    EXPECT_TRUE(s.bot_keys.with([](const std::set<Bytes>& k) { return k.empty(); }));
  }, 30s);
}

}  // namespace
}  // namespace korvan::test
