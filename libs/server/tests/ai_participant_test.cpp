// The AI participant on a real server on loopback, seen by real clients:
// it finds and joins its channel, comes back when moved or kicked, and
// only its first channel's connection passes notices on.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "admin_fixture.hpp"
#include "live_peer.hpp"
#include "ai_server.hpp"
#include "korvan/server/ai/identity.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/log_capture.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "threaded_server.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

std::optional<proto::UserState> user_with_key(const LivePeer& p, ByteSpan key) {
  for (const auto& [id, u] : p.s->users())
    if (std::ranges::equal(u.identity_key, key)) return u;
  return std::nullopt;
}

TEST(AiParticipant, JoinsItsPathComesBackWhenMovedAndAfterAKick) {
  LogCapture logs;
  AiServer a(R"({"enabled": true, "channels": ["Games/CS"]})", {"Games/CS", "Quiet"});
  ASSERT_TRUE(a.srv->started());
  const Bytes key = a.ai_key("Games/CS");
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await arrive(a.srv->at, a.srv->fingerprint, "Ann", identity::Identity::generate());
    Leaving leaving{{ann}};
    CO_ASSERT_TRUE(ann);
    auto in = [&](std::string_view path) {
      auto u = user_with_key(*ann, key);
      return u && ann->channel(path) && u->channel == *ann->channel(path);
    };
    CO_ASSERT_TRUE(co_await until([&] { return in("Games/CS"); }, 10000ms));
    const auto bot = *user_with_key(*ann, key);
    EXPECT_TRUE(bot.bot);
    EXPECT_EQ(bot.display_name, "K-AI");

    // Moved to the Lobby, it goes back once 10 s have passed since it joined.
    EXPECT_EQ(a.run(R"({"cmd":"user.move","session":)" + std::to_string(bot.session) + R"(,"channel":1})"),
              R"({"data":{},"ok":true})");
    CO_ASSERT_TRUE(co_await until([&] { return in("Lobby"); }, 10000ms));
    EXPECT_EQ(logs.count("AI back to its own channel channel=Games/CS"), 0u);
    a.clock->advance(10s);
    CO_ASSERT_TRUE(co_await until([&] { return in("Games/CS"); }, 10000ms));
    EXPECT_EQ(logs.count("AI back to its own channel channel=Games/CS"), 1u);

    // Kicked, it logs why and comes back 10 s later as a new session.
    EXPECT_EQ(a.run(R"({"cmd":"user.kick","session":)" + std::to_string(bot.session) + "}"), R"({"data":{},"ok":true})");
    CO_ASSERT_TRUE(co_await until([&] { return !user_with_key(*ann, key); }, 10000ms));
    const auto again = a.clock->now() + 10s;
    CO_ASSERT_TRUE(co_await until([&] { return a.clock->armed_for(again); }, 10000ms));
    EXPECT_EQ(logs.count("AI disconnected channel=Games/CS error=connection closed"), 1u);
    a.clock->advance(9s);
    EXPECT_FALSE(user_with_key(*ann, key));
    a.clock->advance(1s);
    CO_ASSERT_TRUE(co_await until([&] { return in("Games/CS"); }, 10000ms));
    EXPECT_NE(user_with_key(*ann, key)->session, bot.session);
  }, 40s);
}

// Eight channels' AI connections log in from 127.0.0.1 at once, with their
// proofs held until all eight are being checked: none is refused for too
// many attempts, so all sit down without the 10 s wait of a second try.
TEST(AiParticipant, EightChannelsSeatTheirAiAtOnceFromOneAddress) {
  std::vector<std::string> paths;
  std::string list;
  for (int i = 1; i <= 8; ++i) {
    paths.push_back("C" + std::to_string(i));
    list += (i > 1 ? ",\"" : "\"") + paths.back() + "\"";
  }
  AiServer a(R"({"enabled": false})", paths);
  ASSERT_TRUE(a.srv->started());
  // Bounded, so a failure below cannot leave the check threads stuck.
  std::promise<void> open;
  a.s().proof_checks.set_before_check([held = open.get_future().share()] { (void)held.wait_for(30s); });
  ASSERT_EQ(a.run(R"({"cmd":"ai.set","settings":{"enabled":true,"channels":[)" + list + "]}}"),
            R"({"data":{},"ok":true})");
  const bool all_checked = eventually([&] { return a.s().proof_checks.pending() == paths.size(); });
  open.set_value();
  ASSERT_TRUE(all_checked) << a.s().proof_checks.pending() << " of 8 logins reached their check";
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await arrive(a.srv->at, a.srv->fingerprint, "Ann", identity::Identity::generate());
    Leaving leaving{{ann}};
    CO_ASSERT_TRUE(ann);
    const auto seated = [&] {
      for (const auto& path : paths) {
        auto u = user_with_key(*ann, a.ai_key(path));
        if (!u || !ann->channel(path) || u->channel != *ann->channel(path)) return false;
      }
      return true;
    };
    EXPECT_TRUE(co_await until(seated, 10000ms));
  }, 30s);
}

TEST(AiParticipant, APathThatMatchesNoChannelLeavesItWhereTheServerPutIt) {
  AiServer a(R"({"enabled": true, "channels": ["Games/Chess"]})", {"Games/CS"});
  ASSERT_TRUE(a.srv->started());
  const Bytes key = a.ai_key("Games/Chess");
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await arrive(a.srv->at, a.srv->fingerprint, "Ann", identity::Identity::generate());
    Leaving leaving{{ann}};
    CO_ASSERT_TRUE(ann);
    CO_ASSERT_TRUE(co_await until([&] { return user_with_key(*ann, key).has_value(); }, 10000ms));
    a.clock->advance(30s);
    // Once the channel exists, it is found and joined.
    const auto games = *ann->channel("Games");
    EXPECT_EQ(user_with_key(*ann, key)->channel, *ann->channel("Lobby"));
    EXPECT_EQ(a.run(R"({"cmd":"channel.create","name":"Chess","parent":)" + std::to_string(games) + "}").substr(0, 9),
              R"({"data":{)");
    CO_ASSERT_TRUE(co_await until([&] {
      auto chess = ann->channel("Games/Chess");
      return chess && user_with_key(*ann, key)->channel == *chess;
    }, 10000ms));
  }, 30s);
}

TEST(AiParticipant, OnlyTheFirstChannelPassesNoticesOnThenTheNextOnce) {
  AiServer a(R"({"enabled": true, "channels": ["Games", "Quiet"]})", {"Games", "Quiet"});
  ASSERT_TRUE(a.srv->started());
  const Bytes games = a.ai_key("Games"), quiet = a.ai_key("Quiet");
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await arrive(a.srv->at, a.srv->fingerprint, "Ann", identity::Identity::generate());
    auto cy = co_await arrive(a.srv->at, a.srv->fingerprint, "Cy", identity::Identity::generate());
    Leaving leaving{{ann, cy}};
    CO_ASSERT_TRUE(ann && cy);
    CO_ASSERT_TRUE(co_await until([&] {
      return user_with_key(*ann, games) && user_with_key(*ann, quiet) && ann->user("Cy");
    }, 10000ms));
    // Ann moderates, Cy is a Player.
    const auto session = ann->s->own_session();
    EXPECT_EQ(a.run(R"({"cmd":"user.role","session":)" + std::to_string(session) + R"(,"role":2})"),
              R"({"data":{},"ok":true})");
    CO_ASSERT_TRUE(co_await until([&] { return ann->user("Ann") && ann->user("Ann")->role == 2; }, 10000ms));

    a.notice("first");
    CO_ASSERT_TRUE(co_await until([&] { return !ann->privates_from(games).empty(); }, 10000ms));
    EXPECT_EQ(ann->privates_from(games), std::vector<std::string>{"first"});

    EXPECT_EQ(a.run(R"({"cmd":"ai.channels","remove":"Games"})").substr(0, 9), R"({"data":{)");
    CO_ASSERT_TRUE(co_await until([&] {
      return !a.s().ai().connected.with([](const std::vector<std::string>& c) { return c.size() == 2; });
    }, 10000ms));
    a.notice("second");
    CO_ASSERT_TRUE(co_await until([&] { return !ann->privates_from(quiet).empty(); }, 10000ms));
    // The notice sent while it was second is not delivered late.
    EXPECT_EQ(ann->privates_from(quiet), std::vector<std::string>{"second"});
    EXPECT_EQ(ann->privates_from(games), std::vector<std::string>{"first"});
    EXPECT_TRUE(cy->privates_from(games).empty());
    EXPECT_TRUE(cy->privates_from(quiet).empty());
  }, 30s);
}

TEST(AiParticipant, ThirtyOnePeopleEachGetTheirPrivateMessage) {
  // A session has 30 private chats of its own; the AI ends its least
  // recently used one rather than fall silent for the 31st person.
  AiServer a(R"({"enabled": true, "channels": ["Games"]})", {"Games"});
  ASSERT_TRUE(a.srv->started());
  const Bytes ai = a.ai_key("Games");
  run_loop([&]() -> asio::awaitable<void> {
    Leaving leaving;
    for (int i = 0; i < 31; ++i) {
      auto p = co_await arrive(a.srv->at, a.srv->fingerprint, "P" + std::to_string(i), identity::Identity::generate());
      CO_ASSERT_TRUE(p);
      leaving.peers.push_back(p);
      // One address has five logins in hand at most: each waits for the last.
      CO_ASSERT_TRUE(co_await until([&] { return p->s->own_session() != 0; }, 10000ms));
    }
    // Thirty-one arrivals keep a loaded machine under the sanitizers busy a while.
    CO_ASSERT_TRUE(co_await until([&] { return user_with_key(*leaving.peers.back(), ai).has_value(); }, 30000ms));
    for (int i = 0; i < 31; ++i) {
      auto& p = leaving.peers[i];
      const auto& key = p->s->identity().public_key();
      a.notice("hello " + std::to_string(i), Bytes(key.begin(), key.end()));
      const bool got = co_await until([&] { return p->privates_from(ai).size() == 1; }, 10000ms);
      if (!got) ADD_FAILURE() << "person " << i;
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(p->privates_from(ai)[0], "hello " + std::to_string(i));
    }
  }, 120s);
}

}  // namespace
}  // namespace korvan::test
