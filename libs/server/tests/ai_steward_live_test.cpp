// The steward's doorman on a real server on loopback, seen by real clients:
// a newcomer is let in and greeted privately, a link-like name is held and
// every moderator hears of it once, however many channels the AI sits in.
#include <gtest/gtest.h>

#include <fstream>

#include "admin_fixture.hpp"
#include "live_peer.hpp"
#include "ai_server.hpp"
#include "korvan/server/ai/identity.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "threaded_server.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

TEST(AiStewardLive, DoormanAdmitsGreetsAndHoldsWithOneNoticePerModerator) {
  AiServer a(R"({"enabled": true, "channels": ["Games", "Quiet"], "rights": ["admit"],
                      "auto": {"doorman": true, "doorman_greeting": "  Welkom!  "}})",
                  {"Games", "Quiet"});
  ASSERT_TRUE(a.srv->started());
  const Bytes games = a.ai_key("Games"), quiet = a.ai_key("Quiet");
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await arrive(a.srv->at, a.srv->fingerprint, "Ann", identity::Identity::generate());
    Leaving leaving{{ann}};
    CO_ASSERT_TRUE(ann);
    auto ai_in = [&](const Bytes& key) {
      for (const auto& [id, u] : ann->s->users())
        if (std::ranges::equal(u.identity_key, key)) return true;
      return false;
    };
    CO_ASSERT_TRUE(co_await until([&] { return ai_in(games) && ai_in(quiet) && ann->user("Ann"); }, 10000ms));
    EXPECT_EQ(a.run(R"({"cmd":"user.role","session":)" + std::to_string(ann->s->own_session()) + R"(,"role":2})"),
              R"({"data":{},"ok":true})");
    CO_ASSERT_TRUE(co_await until([&] { return ann->user("Ann")->role == 2; }, 10000ms));

    a.s().update_config([](server::Config& c) { c.admit_required = true; });
    auto nina = co_await arrive(a.srv->at, a.srv->fingerprint, "Nina", identity::Identity::generate());
    auto spam = co_await arrive(a.srv->at, a.srv->fingerprint, "cheap-pills.com", identity::Identity::generate());
    leaving.peers.push_back(nina);
    leaving.peers.push_back(spam);
    CO_ASSERT_TRUE(nina && spam);
    CO_ASSERT_TRUE(co_await until([&] { return ann->user("Nina") && ann->user("cheap-pills.com"); }, 10000ms));
    EXPECT_TRUE(ann->user("Nina")->waiting);

    // The next tick lets Nina in as a Player and greets her privately.
    a.clock->advance(3s);
    CO_ASSERT_TRUE(co_await until([&] { return ann->user("Nina") && !ann->user("Nina")->waiting; }, 10000ms));
    EXPECT_EQ(ann->user("Nina")->role, 1u);
    EXPECT_TRUE(ann->user("cheap-pills.com")->waiting);
    CO_ASSERT_TRUE(co_await until([&] { return nina->privates_from(games).size() == 1; }, 10000ms));
    EXPECT_EQ(nina->privates_from(games), std::vector<std::string>{"Welkom!"});

    const std::string held =
        "cheap-pills.com wacht in de Entree en laat ik niet zelf toe: de naam lijkt op een link of reclame.";
    CO_ASSERT_TRUE(co_await until([&] { return !ann->privates_from(games).empty(); }, 10000ms));
    // Later ticks hold nobody again: Otto, let in after them, is greeted after
    // anything those ticks said, and the other channel's connection passes nothing on.
    a.clock->advance(3s);
    auto otto = co_await arrive(a.srv->at, a.srv->fingerprint, "Otto", identity::Identity::generate());
    leaving.peers.push_back(otto);
    CO_ASSERT_TRUE(otto);
    CO_ASSERT_TRUE(co_await until([&] { return ann->user("Otto").has_value(); }, 10000ms));
    a.clock->advance(3s);
    CO_ASSERT_TRUE(co_await until([&] { return otto->privates_from(games).size() == 1; }, 10000ms));
    EXPECT_EQ(ann->privates_from(games), std::vector<std::string>{held});
    EXPECT_TRUE(ann->privates_from(quiet).empty());
    EXPECT_TRUE(nina->privates_from(quiet).empty());
    EXPECT_EQ(nina->privates_from(games).size(), 1u);
  }, 40s);
}

}  // namespace
}  // namespace korvan::test
