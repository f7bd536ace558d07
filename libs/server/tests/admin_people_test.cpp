// The people commands over sessions on fake links: refusals in order, the
// kick and ban closes, bans listed and lifted, and a store that fails.
#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

// Puts the session number in place of the first "$S". A text without the marker comes back
// unchanged, which lets the tables mix real sessions with fixed ones such as 999.
std::string with_session(std::string text, std::uint32_t session) {
  auto at = text.find("$S");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(session));
  return text;
}

// Several rows are wrong in two ways at once, and the expected answer shows which check comes
// first. With channel 0 and session 999 the channel is named; with channel 1 the session is. Role
// 4 is likewise refused before session 999 is looked up.
TEST(AdminPeople, RefusalsComeInTheirOrderAndChangeNothing) {
  struct Case {
    const char* command;
    const char* answer;
  } cases[] = {
      {R"({"cmd":"user.move","session":999,"channel":0})", R"({"error":"not_found","message":"channel does not exist","ok":false})"},
      {R"({"cmd":"user.move","session":999,"channel":1})", R"({"error":"not_found","message":"user is not connected","ok":false})"},
      {R"({"cmd":"user.kick","session":999})", R"({"error":"not_found","message":"user is not connected","ok":false})"},
      {R"({"cmd":"user.admit","session":999,"role":4})", R"({"error":"invalid","message":"role must be 0 to 3","ok":false})"},
      {R"({"cmd":"user.admit","session":$S})", R"({"error":"not_found","message":"nobody is waiting with this session","ok":false})"},
      {R"({"cmd":"user.ban","session":999})", R"({"error":"not_found","message":"user is not connected","ok":false})"},
      {R"({"cmd":"ban.remove","id":42})", R"({"error":"not_found","message":"no such ban","ok":false})"},
  };
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const auto fa = fields("Ann");
    auto ann = co_await h.connect(fa);
    // Taken after Ann has joined, so that lines written by the join do not count. An equal size at
    // the end proves that a refusal leaves nothing in the black box.
    auto from = box_size(*h.server);
    // The one row with "$S" uses Ann's real session: she is connected but not waiting, so
    // user.admit refuses her too.
    for (auto& c : cases) EXPECT_EQ(answer(run(*h.server, with_session(c.command, ann.session))), c.answer) << c.command;
    EXPECT_EQ(box_size(*h.server), from);
    EXPECT_FALSE(ann.link->closed());
  });
}

TEST(AdminPeople, UsersAreListedBySessionWithTheirState) {
  // Built outside the coroutine, like the channel list in the golden test, and it outlives the
  // loop.
  const std::vector<std::string> raid{"Raid"};
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, raid);
    // With nobody connected the answer is an empty list and not an error.
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"users.list"})")), R"({"data":[],"ok":true})");
    const auto fa = fields("Ann"), fb = fields("Bob", "10.0.0.9");
    auto ann = co_await h.connect(fa);
    auto bob = co_await h.connect(fb);
    EXPECT_TRUE(run(*h.server, with_session(R"({"cmd":"user.move","session":$S,"channel":2})", bob.session)));
    // Nobody has sent voice, so after this step both the connected and the idle time are exactly
    // 65 seconds on the manual clock.
    h.clock->advance(std::chrono::seconds(65));
    auto list = run(*h.server, R"({"cmd":"users.list"})");
    // The CO_ASSERT form is needed because the plain gtest ASSERT leaves with a return statement,
    // which a coroutine does not allow.
    CO_ASSERT_TRUE(list.has_value());
    auto people = list->as_array();
    CO_ASSERT_TRUE(people.size() == 2u);
    // Ann connected first and is expected first, so the rows below can be addressed by index.
    EXPECT_EQ(people[0].find("session")->as_u64(), ann.session);
    EXPECT_EQ(people[1].find("name")->as_string(), "Bob");
    EXPECT_EQ(people[1].find("channel_name")->as_string(), "Raid");
    EXPECT_EQ(people[1].find("ip")->as_string(), "10.0.0.9");
    EXPECT_EQ(people[1].find("connected_s")->as_u64(), 65u);
    EXPECT_EQ(people[1].find("idle_s")->as_u64(), 65u);
    EXPECT_EQ(people[1].find("fingerprint")->as_string(), identity::fingerprint(bob.id.public_key()));
    EXPECT_FALSE(people[1].find("talking")->as_bool());
  });
}

// Two stamps feed two answers: "talking" follows the last forwarded frame, "idle_s" the last
// arrived one. The rows place the talking limit between 300 and 400 ms, and voice that reached
// nobody ends idleness without counting as talking.
TEST(AdminPeople, TalkingAndIdleFollowTheVoiceFrames) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    // nullopt leaves the counter untouched, as for someone who never sent a frame; idle time then
    // runs from the connection, hence 65 in the first row.
    std::optional<std::chrono::milliseconds> arrived_ago, forwarded_ago;
    bool talking;
    std::uint64_t idle_s;
  } cases[] = {
      {"never sent voice", std::nullopt, std::nullopt, false, 65},
      {"forwarded 300 ms ago", 300ms, 300ms, true, 0},
      {"forwarded 400 ms ago", 400ms, 400ms, false, 0},
      {"arrived but reached nobody", 100ms, std::nullopt, false, 0},
      {"last voice 10 s ago", 10s, 10s, false, 10},
  };
  for (auto& c : cases) {
    // Each row gets a server of its own, so stamps from one row cannot leak into the next.
    run_loop([&]() -> asio::awaitable<void> {
      Harness h(co_await asio::this_coro::executor);
      const auto fa = fields("Ann");
      auto ann = co_await h.connect(fa);
      // The clock moves before the stamps are set, so that even the oldest one, 10 s back, lies
      // after the connection: 65 - 10 = 55 s into it.
      h.clock->advance(std::chrono::seconds(65));
      h.server->with_state([&](server::State& st) {
        // Both stamps are counted back from one reading of the clock, and the clock stands still
        // until the list is read. 400 ms therefore gives exactly 0 whole seconds idle.
        const auto now = st.clock().now();
        st.change_counters(ann.session, [&](server::SessionCounters& e) {
          if (c.arrived_ago) e.voice_arrived_at = now - *c.arrived_ago;
          if (c.forwarded_ago) e.voice_forwarded_at = now - *c.forwarded_ago;
        });
      });
      auto list = run(*h.server, R"({"cmd":"users.list"})");
      CO_ASSERT_TRUE(list.has_value() && list->as_array().size() == 1u);
      const auto& ann_row = list->as_array()[0];
      EXPECT_EQ(ann_row.find("talking")->as_bool(), c.talking) << c.what;
      EXPECT_EQ(ann_row.find("idle_s")->as_u64(), c.idle_s) << c.what;
    });
  }
}

// Follows three removals from the message sent to the person, through the close of the link, to
// the black-box line. Bob's ban is then listed, lifted and gone.
TEST(AdminPeople, KickAndBanCloseWithTheirReasons) {
  TempDir dir;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    const auto fa = fields("Ann"), fb = fields("Bob", "10.0.0.2"), fc = fields("Cid", "10.0.0.3");
    auto ann = co_await h.connect(fa);
    auto bob = co_await h.connect(fb);
    auto cid = co_await h.connect(fc);
    // Longer than the limit checked below: of these 250 characters 200 remain, and the "kicked: "
    // prefix is not counted among them.
    const std::string long_reason(250, 'r');
    auto from = box_size(*h.server);
    EXPECT_TRUE(run(*h.server, with_session(R"({"cmd":"user.kick","session":$S,"reason":"  spam  "})", ann.session)));
    EXPECT_TRUE(run(*h.server, with_session(R"({"cmd":"user.ban","session":$S,"by_ip":true})", bob.session)));
    EXPECT_TRUE(run(*h.server, with_session(R"({"cmd":"user.kick","session":$S,"reason":")" + long_reason + R"("})",
                                            cid.session)));
    co_await settle();
    // The blanks around the reason are trimmed before it is sent. A ban without a reason shows the
    // person plain "banned".
    EXPECT_EQ(ann.got<proto::Kick>().at(0).reason, "spam");
    EXPECT_EQ(bob.got<proto::Kick>().at(0).reason, "banned");
    // The closes are looked at only after the delayed work has run and the loop has settled again;
    // the Kick messages were already there before it.
    h.run_delayed();
    co_await settle();
    EXPECT_EQ(ann.link->closes.at(0).second, "kicked: spam");
    EXPECT_EQ(bob.link->closes.at(0).second, "kicked: banned");
    EXPECT_EQ(cid.link->closes.at(0).second, "kicked: " + long_reason.substr(0, 200));
    auto lines = lines_since(*h.server, from);
    CO_ASSERT_TRUE(lines.size() == 3u);
    EXPECT_EQ(lines[0], R"(admin user.kick {"name":"Ann","reason":"spam"})");
    // The record keeps the command's own values: the reason stays empty here although Bob was told
    // "banned", and the until_unix he was not given appears as 0.
    EXPECT_EQ(lines[1], R"(admin user.ban {"by_ip":true,"name":"Bob","reason":"","until_unix":0})");
    auto bans = run(*h.server, R"({"cmd":"bans.list"})");
    CO_ASSERT_TRUE(bans.has_value() && bans->as_array().size() == 1u);
    // The id is read from the list and used for the removal, so the test does not rely on how ids
    // are given out.
    auto id = bans->as_array()[0].find("id")->as_u64();
    EXPECT_EQ(bans->as_array()[0].find("ip")->as_string(), "10.0.0.2");
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"ban.remove","id":)" + std::to_string(id) + "}")), R"({"data":{},"ok":true})");
    // Size minus one picks just the newest line. The name in it comes from the ban, as Bob himself
    // has been removed by then.
    EXPECT_EQ(lines_since(*h.server, box_size(*h.server) - 1).at(0),
              R"(admin ban.remove {"id":)" + std::to_string(id) + R"(,"name":"Bob"})");
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"bans.list"})")), R"({"data":[],"ok":true})");
  });
}

TEST(AdminPeople, AnExpiredBanIsNotListedButCanBeRemovedNamelessly) {
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const auto fa = fields("Ann");
    auto ann = co_await h.connect(fa);
    // The ban ends 60 s from now and the clock then moves 61 s, one second past its end.
    auto until = h.clock->unix_seconds() + 60;
    EXPECT_TRUE(run(*h.server, with_session(R"({"cmd":"user.ban","session":$S,"until_unix":)" + std::to_string(until) + "}",
                                            ann.session)));
    h.clock->advance(std::chrono::seconds(61));
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"bans.list"})")), R"({"data":[],"ok":true})");
    // Removal still succeeds although the list is empty, so an expired ban is hidden from the list
    // but still known by its id. Its name is no longer found, and the record says null.
    EXPECT_TRUE(run(*h.server, R"({"cmd":"ban.remove","id":1})"));
    EXPECT_EQ(lines_since(*h.server, box_size(*h.server) - 1).at(0), R"(admin ban.remove {"id":1,"name":null})");
  });
}

// The live state changes even when saving fails. The caller gets an error that says so, and the
// command still takes effect and is recorded.
TEST(AdminPeople, WhenTheStoreFailsTheChangeAndTheKickStandAndAreRecorded) {
  TempDir dir;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    // The switch is on only while Ann connects, which leaves her waiting for admission. It goes
    // off again before Bob connects, so that he comes straight in.
    h.server->update_config([](server::Config& c) { c.admit_required = true; });
    const auto fa = fields("Ann"), fb = fields("Bob", "10.0.0.2");
    auto ann = co_await h.connect(fa);
    h.server->update_config([](server::Config& c) { c.admit_required = false; });
    auto bob = co_await h.connect(fb);
    // The store is broken only after both have joined, so the failures below belong to the two
    // commands and not to the joins.
    break_store(*h.server);
    auto from = box_size(*h.server);
    auto admitted = answer(run(*h.server, with_session(R"({"cmd":"user.admit","session":$S,"role":2})", ann.session)));
    // Only the start of the answer is compared, because the text after the colon is the store's
    // own error message.
    EXPECT_TRUE(admitted.starts_with(R"({"error":"failed","message":"change applied but not saved: )")) << admitted;
    auto banned = answer(run(*h.server, with_session(R"({"cmd":"user.ban","session":$S,"reason":"x"})", bob.session)));
    EXPECT_TRUE(banned.starts_with(R"({"error":"failed","message":"change applied but not saved: )")) << banned;
    co_await settle();
    // The lambda returns a copy of the user, so the checks run after with_state has returned. Ann
    // must still be connected, as the result of find is used unchecked.
    auto waiting = h.server->with_state([&](server::State& s) { return s.sessions().find(ann.session)->user; });
    EXPECT_FALSE(waiting.waiting);
    EXPECT_EQ(waiting.role, 2u);
    // With a reason given the text is "banned: x", unlike the bare "banned" of a ban without one.
    EXPECT_EQ(bob.got<proto::Kick>().at(0).reason, "banned: x");
    auto lines = lines_since(*h.server, from);
    // Two commands that answered with an error still leave one line each, in the order they ran.
    CO_ASSERT_TRUE(lines.size() == 2u);
    EXPECT_EQ(lines[0], R"(admin user.admit {"name":"Ann","role":2})");
    EXPECT_EQ(lines[1], R"(admin user.ban {"by_ip":false,"name":"Bob","reason":"x","until_unix":0})");
  });
}

}  // namespace
}  // namespace korvan::test
