// The AI start on a server without a network: the four AI commands, the run
// they leave (stand-in tasks), the login's AI keys, the look and the flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "admin_fixture.hpp"
#include "korvan/platform/keystore.hpp"
#include "korvan/server/ai/apply.hpp"
#include "korvan/server/ai/identity.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

using ai::AiRunning;
using ai::AiTask;

// The channels of the test server, in sorted order. The expected lists below keep that order too,
// because the helpers return sorted paths.
const std::vector<std::string> kTree = {"Games", "Games/Team A", "Quiet"};

// Gives the server what it needs to start the AI: an executor, an address and the factory that
// makes the tasks. A test can pass its own factory to watch the starts. This must come before the
// first "ai.set" that is to run something.
void give_runtime(const std::shared_ptr<server::Server>& s, const asio::any_io_executor& ex,
                  ai::TaskFactory tasks = ai::stand_in_tasks()) {
  s->ai().runtime.with([&](std::optional<ai::AiSlot::Runtime>& r) {
    r = ai::AiSlot::Runtime{ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9), std::move(tasks), s};
  });
}

// Copies the task pointers under the lock. The copies keep the tasks alive after the run has
// dropped them, so a test can still ask whether one has ended, and comparing pointers tells a kept
// task from a restarted one. Without a run the map is empty.
std::map<std::string, std::shared_ptr<AiTask>> tasks_of(server::Server& s) {
  return s.ai().run.with([](std::unique_ptr<AiRunning>& r) {
    return r ? r->connections : std::map<std::string, std::shared_ptr<AiTask>>{};
  });
}

// The map is ordered by path, so the result can be compared with a sorted list directly.
std::vector<std::string> paths_of(server::Server& s) {
  std::vector<std::string> out;
  for (const auto& [p, t] : tasks_of(s)) out.push_back(p);
  return out;
}

std::set<Bytes> bot_keys(server::Server& s) {
  return s.bot_keys.with([](const std::set<Bytes>& k) { return k; });
}

// The keys the login should know for these paths. An identity that cannot be made is left out,
// which makes the set smaller and the comparison fail.
std::set<Bytes> keys_for(const std::filesystem::path& folder, const std::vector<std::string>& paths) {
  std::set<Bytes> out;
  for (const auto& p : paths) {
    auto id = ai::channel_identity(folder, p);
    if (id) out.insert(Bytes(id->public_key().begin(), id->public_key().end()));
  }
  return out;
}

// Reads the AI flag of the channels under the state lock and turns the ids into paths. The
// channels are not walked in path order, so the result is sorted before it is compared.
std::vector<std::string> flagged(server::Server& s) {
  return s.with_state([](server::State& st) {
    std::vector<std::string> out;
    for (const auto& [id, e] : st.channels().all())
      if (e.info.ai) out.push_back(state::channel_path(st, id));
    std::sort(out.begin(), out.end());
    return out;
  });
}

// Builds the command as text. The extra part goes in unchanged inside the settings object, so it
// must start with a comma: with {"Games"} and ,"auto":{} the settings end in
// "channels":["Games"],"auto":{}.
std::string set_cmd(bool enabled, const std::vector<std::string>& channels, std::string_view more = "") {
  auto list = json::Value::array();
  for (const auto& c : channels) list.push(json::Value(c));
  return std::string(R"({"cmd":"ai.set","settings":{"enabled":)") + (enabled ? "true" : "false") +
         R"(,"color":"#00ff00","channels":)" + json::compact(list) + std::string(more) + "}}";
}

// The steps build on each other: each starts from the settings and tasks the one before it left.
// After a step the tasks, the login's keys, the channel flags, the role colour and the count in
// "ai.get" must tell the same story, so a command that updates one of them and forgets another
// fails here.
TEST(AiStart, CommandsDriveTheRun) {
  TempDir dir;
  ScopedDataHome home(dir.path());
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, kTree, dir.path());
    give_runtime(h.server, h.ex);
    server::Server& s = *h.server;
    struct Step {
      std::string command;
      std::string answer;
      // Also the expectation for the keys, the flags and the number of connections. A repeated
      // channel counts once: {"Quiet", "Games", "Games"} gives two tasks.
      std::vector<std::string> running;
      std::vector<std::string> kept;  // tasks of the step before that still run
      // Empty while nothing runs, even if the settings carry a colour.
      std::string color;
    };
    // "ai.set" makes a new run, so its steps keep no task; "ai.channels" touches just the channels
    // that change. Paths are matched without case and without outer spaces or slashes: "
    // /games/team a/ " adds "Games/Team A". A refused command leaves tasks, keys and flags as they
    // were.
    const std::vector<Step> steps = {
        {set_cmd(true, {}), R"({"data":{},"ok":true})", {}, {}, ""},
        {set_cmd(false, {"Games"}), R"({"data":{},"ok":true})", {}, {}, ""},
        {set_cmd(true, {"Quiet", "Games", "Games"}), R"({"data":{},"ok":true})", {"Games", "Quiet"}, {}, "#00ff00"},
        // Unchanged settings still make every connection again.
        {set_cmd(true, {"Games", "Quiet"}), R"({"data":{},"ok":true})", {"Games", "Quiet"}, {}, "#00ff00"},
        {R"({"cmd":"ai.channels","add":" /games/team a/ "})",
         R"({"data":{"channels":["Games","Games/Team A","Quiet"],"enabled":true},"ok":true})",
         {"Games", "Games/Team A", "Quiet"}, {"Games", "Quiet"}, "#00ff00"},
        // The same add again changes nothing and restarts nothing.
        {R"({"cmd":"ai.channels","add":"Games/Team A"})",
         R"({"data":{"channels":["Games","Games/Team A","Quiet"],"enabled":true},"ok":true})",
         {"Games", "Games/Team A", "Quiet"}, {"Games", "Games/Team A", "Quiet"}, "#00ff00"},
        {R"({"cmd":"ai.channels","add":"Quiet","remove":"GAMES"})",
         R"({"data":{"channels":["Games/Team A","Quiet"],"enabled":true},"ok":true})",
         {"Games/Team A", "Quiet"}, {"Games/Team A", "Quiet"}, "#00ff00"},
        {R"({"cmd":"ai.channels","add":"Nowhere"})", R"({"error":"not_found","message":"channel does not exist","ok":false})",
         {"Games/Team A", "Quiet"}, {"Games/Team A", "Quiet"}, "#00ff00"},
        {R"({"cmd":"ai.channels","remove":"Games"})",
         R"({"error":"not_found","message":"the AI is not in that channel","ok":false})",
         {"Games/Team A", "Quiet"}, {"Games/Team A", "Quiet"}, "#00ff00"},
        {R"({"cmd":"ai.channels"})", R"({"data":{"channels":["Games/Team A","Quiet"],"enabled":true},"ok":true})",
         {"Games/Team A", "Quiet"}, {"Games/Team A", "Quiet"}, "#00ff00"},
        {R"({"cmd":"ai.channels","remove":"quiet"})",
         R"({"data":{"channels":["Games/Team A"],"enabled":true},"ok":true})", {"Games/Team A"}, {"Games/Team A"},
         "#00ff00"},
        {R"({"cmd":"ai.channels","remove":"Games/Team A"})",
         R"({"error":"invalid","message":"the AI needs at least one channel; turn it off in the Boss Room instead","ok":false})",
         {"Games/Team A"}, {"Games/Team A"}, "#00ff00"},
        {set_cmd(false, {"Quiet"}), R"({"data":{},"ok":true})", {}, {}, ""},
        // Off: "ai.channels" starts nothing, whatever it adds.
        {R"({"cmd":"ai.channels","add":"Games"})", R"({"data":{"channels":["Games","Quiet"],"enabled":false},"ok":true})",
         {}, {}, ""},
    };
    for (const auto& step : steps) {
      // Holding the old tasks through the command also keeps their addresses in use, so a new task
      // cannot be mistaken for an old one.
      const auto before = tasks_of(s);
      const auto box = box_size(s);
      EXPECT_EQ(answer(run(s, step.command)), step.answer) << step.command;
      EXPECT_EQ(paths_of(s), step.running) << step.command;
      EXPECT_EQ(bot_keys(s), keys_for(dir.path(), step.running)) << step.command;
      EXPECT_EQ(flagged(s), step.running) << step.command;
      EXPECT_EQ(s.config()->ai_role_color, step.color) << step.command;
      const auto now = tasks_of(s);
      for (const auto& [path, task] : before) {
        const bool kept = std::find(step.kept.begin(), step.kept.end(), path) != step.kept.end();
        // Being present under the same path is not enough: after a repeated "ai.set" both paths
        // are there again, but the tasks must be different ones.
        EXPECT_EQ(now.contains(path) && now.at(path) == task, kept) << step.command << " " << path;
      }
      const bool refused = step.answer.find("\"ok\":false") != std::string::npos;
      // A command that is accepted writes one line, even the repeated add that changes nothing.
      // Refusals and the bare question for the list write none.
      EXPECT_EQ(box_size(s), box + (refused || step.command == R"({"cmd":"ai.channels"})" ? 0 : 1)) << step.command;
      const auto get = *json::parse(answer(run(s, R"({"cmd":"ai.get"})")));
      EXPECT_EQ(get.find("data")->find("connected")->as_u64(), step.running.size()) << step.command;
    }
    ai::stop(s);
  });
}

// Tasks end in two ways. Removing a channel lets its task run on for 3000 ms of the manual clock,
// while dropping the whole run ends its tasks at once.
TEST(AiStart, DroppedTasksAbortAndRemovedOnesRunOutThreeSeconds) {
  TempDir dir;
  ScopedDataHome home(dir.path());
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, kTree, dir.path());
    give_runtime(h.server, h.ex);
    server::Server& s = *h.server;
    EXPECT_EQ(answer(run(s, set_cmd(true, {"Games", "Games/Team A", "Quiet"}))), R"({"data":{},"ok":true})");
    // Kept for the whole test, since the removed tasks can no longer be looked up in the run.
    auto first = tasks_of(s);
    co_await settle();
    for (const auto& [p, t] : first) EXPECT_FALSE(t->ended()) << p;

    // The first nine characters, {"data":{, are enough to see that the command succeeded.
    EXPECT_EQ(answer(run(s, R"({"cmd":"ai.channels","remove":"Quiet"})")).substr(0, 9), R"({"data":{)");
    EXPECT_EQ(bot_keys(s), keys_for(dir.path(), {"Games", "Games/Team A"}));  // its key leaves at once
    co_await settle();
    EXPECT_FALSE(first["Quiet"]->ended());
    // One millisecond short of the grace time. The settle after it gives the task the chance to
    // end too early, which the next check would catch.
    h.clock->advance(std::chrono::milliseconds(2999));
    co_await settle();
    EXPECT_FALSE(first["Quiet"]->ended());
    // Completes the 3000 ms, and the removed task has to end now.
    h.clock->advance(std::chrono::milliseconds(1));
    CO_ASSERT_TRUE(co_await until([&] { return first["Quiet"]->ended(); }));
    // The grace time belongs to the removed channel; its neighbours go on.
    EXPECT_FALSE(first["Games"]->ended());
    EXPECT_FALSE(first["Games/Team A"]->ended());

    // A restart drops the old run: every task ends without any time passing.
    EXPECT_EQ(answer(run(s, set_cmd(true, {"Games"}))), R"({"data":{},"ok":true})");
    // The clock has not moved since the restart, so these ends come from dropping the run. "Games"
    // ends too, though the new settings still name it: it gets a new task.
    CO_ASSERT_TRUE(co_await until([&] { return first["Games"]->ended() && first["Games/Team A"]->ended(); }));
    auto second = tasks_of(s);
    // A removal still in its grace time ends with the run that dropped it.
    EXPECT_EQ(answer(run(s, R"({"cmd":"ai.channels","add":"Quiet","remove":"Games"})")).substr(0, 9), R"({"data":{)");
    // The clock stands still here as well. If the task in its grace time were not tied to the run,
    // it would wait for time that does not pass and the check below would fail.
    ai::stop(s);
    CO_ASSERT_TRUE(co_await until([&] { return second["Games"]->ended(); }));
  });
}

// The same damage has two results. "ai.channels" fails as a whole and the running AI goes on,
// while "ai.set" saves the new settings, drops the old run and then reports why no new one
// started.
TEST(AiStart, DamagedSeedSavesTheSettingsButRunsNothing) {
  TempDir dir;
  ScopedDataHome home(dir.path());
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, kTree, dir.path());
    give_runtime(h.server, h.ex);
    server::Server& s = *h.server;
    EXPECT_EQ(answer(run(s, set_cmd(true, {"Games"}))), R"({"data":{},"ok":true})");
    const auto running = tasks_of(s);
    // A stored value that the AI identity code turns down as damaged.
    const Bytes bad(33, 1);
    CO_ASSERT_TRUE(keystore::store(dir.path(), "ai-identity", bad).has_value());
    // A running AI that cannot add a channel stays exactly as it was.
    EXPECT_EQ(answer(run(s, R"({"cmd":"ai.channels","add":"Quiet"})")),
              R"({"error":"failed","message":"AI identity damaged","ok":false})");
    // Equal pointers: the failed add did not even restart the task.
    EXPECT_EQ(tasks_of(s), running);
    EXPECT_EQ(flagged(s), std::vector<std::string>{"Games"});
    // The settings are saved and in force: the answer says so, and why the
    // AI does not run, instead of a failure.
    EXPECT_EQ(answer(run(s, set_cmd(true, {"Quiet"}))),
              R"({"data":{"reason":"AI identity damaged","running":false,"saved":true},"ok":true})");
    // Read back from the folder, so the save is proved on disk and not just in memory.
    EXPECT_EQ(server::records::AiSettings::load(dir.path()).channels, std::vector<std::string>{"Quiet"});
    EXPECT_TRUE(paths_of(s).empty());
    EXPECT_TRUE(bot_keys(s).empty());
    EXPECT_TRUE(flagged(s).empty());
    // The damaged value is left in place. A fresh seed written over it would give the AI other
    // keys without anybody being told.
    EXPECT_EQ(**keystore::load(dir.path(), "ai-identity"), bad);
    co_await settle();
    // The old tasks ended although nothing could take their place.
    for (const auto& [p, t] : running) EXPECT_TRUE(t->ended()) << p;
  });
}

// Doorman and AFK work by the clock and need a background task; the spam guard and the reports do
// not. One task serves both timed duties, so the last row expects 1 and not 2.
TEST(AiStart, TheStewardRunsOnlyForADutyWithATimer) {
  TempDir dir;
  ScopedDataHome home(dir.path());
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, kTree, dir.path());
    give_runtime(h.server, h.ex);
    server::Server& s = *h.server;
    struct Row {
      std::string duties;
      std::size_t stewards;
    };
    const std::vector<Row> rows = {
        {R"(,"auto":{})", 0},
        {R"(,"auto":{"spam":true,"reports":true})", 0},
        {R"(,"auto":{"doorman":true})", 1},
        {R"(,"auto":{"afk":true})", 1},
        {R"(,"auto":{"doorman":true,"afk":true})", 1},
    };
    for (const auto& r : rows) {
      // A whole new start for each row, so the background tasks of the row before are not counted.
      EXPECT_EQ(answer(run(s, set_cmd(true, {"Games"}, r.duties))), R"({"data":{},"ok":true})") << r.duties;
      EXPECT_EQ(s.ai().run.with([](std::unique_ptr<AiRunning>& run) { return run->background.size(); }), r.stewards)
          << r.duties;
    }
    ai::stop(s);
  });
}

// The factory is called right where a task starts: the login must already
// know the key it will log in under.
TEST(AiStart, NoTaskStartsBeforeTheLoginKnowsItsKey) {
  TempDir dir;
  ScopedDataHome home(dir.path());
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, kTree, dir.path());
    server::Server& s = *h.server;
    // For each start, the path and whether the login knew the key at that very moment. Looking
    // afterwards would not show a task that started too early.
    std::vector<std::pair<std::string, bool>> started;
    auto tasks = ai::stand_in_tasks();
    // A copy of the original factory, taken before the member is replaced. Calling the member from
    // inside the new function would call that function itself.
    auto wait = tasks.connection;
    tasks.connection = [&, wait](std::shared_ptr<ai::AiContext> ctx, std::string path, identity::Identity id) {
      // Read before the identity is moved away in the last line of this function.
      const Bytes key(id.public_key().begin(), id.public_key().end());
      started.emplace_back(path, bot_keys(s).contains(key));
      return wait(std::move(ctx), std::move(path), std::move(id));
    };
    give_runtime(h.server, h.ex, tasks);
    EXPECT_EQ(answer(run(s, set_cmd(true, {"Games", "Quiet"}))), R"({"data":{},"ok":true})");
    EXPECT_EQ(answer(run(s, R"({"cmd":"ai.channels","add":"Games/Team A"})")).substr(0, 9), R"({"data":{)");
    using P = std::pair<std::string, bool>;
    // Three starts in all: the later add starts its own channel and leaves the other two alone.
    // The first two come in path order.
    EXPECT_EQ(started, (std::vector<P>{{"Games", true}, {"Quiet", true}, {"Games/Team A", true}}));
    ai::stop(s);
    co_return;
  });
}

// Two threads send different settings at the same time. Either may win, but the run, the keys, the
// flags and the saved file must all belong to the same one; a mix would mean that two starts had
// run through each other.
TEST(AiStart, ConcurrentSetsLeaveOneStart) {
  TempDir dir;
  ScopedDataHome home(dir.path());
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, kTree, dir.path());
    give_runtime(h.server, h.ex);
    server::Server& s = *h.server;
    const std::vector<std::vector<std::string>> lists = {{"Games"}, {"Games/Team A", "Quiet"}};
    for (int round = 0; round < 10; ++round) {
      std::vector<std::thread> threads;
      for (const auto& list : lists)
        threads.emplace_back([&s, list] {
          // Three sets per thread and ten rounds, 60 in all, to give the starts many chances to
          // overlap.
          for (int i = 0; i < 3; ++i) EXPECT_EQ(answer(run(s, set_cmd(true, list))), R"({"data":{},"ok":true})");
        });
      // Joining blocks the thread this coroutine runs on, so the commands have to finish without
      // needing it.
      for (auto& t : threads) t.join();
      // Read after both threads have ended, so this is a final state and not one in passing.
      const auto running = paths_of(s);
      EXPECT_TRUE(running == lists[0] || running == lists[1]) << ::testing::PrintToString(running);
      EXPECT_EQ(bot_keys(s), keys_for(dir.path(), running));
      EXPECT_EQ(flagged(s), running);
      EXPECT_EQ(server::records::AiSettings::load(dir.path()).channels, running);
    }
    ai::stop(s);
    co_return;
  });
}

TEST(AiCommands, ReadsKeyAndActionsAndNeedAFolder) {
  TempDir dir;
  ScopedDataHome home(dir.path());
  run_loop([&]() -> asio::awaitable<void> {
    {
      // Built without a data folder. The AI's settings and identity live there, so the four
      // commands all refuse in the same way.
      Harness bare(co_await asio::this_coro::executor, kTree);
      for (const char* c : {R"({"cmd":"ai.get"})", R"({"cmd":"ai.test"})", R"({"cmd":"ai.channels"})",
                            R"({"cmd":"ai.set","settings":{"enabled":true,"channels":["Games"]}})"})
        EXPECT_EQ(answer(run(*bare.server, c)),
                  R"({"error":"failed","message":"this server keeps no data folder","ok":false})")
            << c;
      EXPECT_TRUE(paths_of(*bare.server).empty());
    }
    Harness h(co_await asio::this_coro::executor, kTree, dir.path());
    give_runtime(h.server, h.ex);
    server::Server& s = *h.server;
    auto get = [&] { return *json::parse(answer(run(s, R"({"cmd":"ai.get"})"))); };
    auto fresh = get();
    // Before the first "ai.set" the answer holds the default settings.
    EXPECT_EQ(json::compact(*fresh.find("data")->find("settings")),
              json::compact(server::records::AiSettings{}.to_json()));
    EXPECT_EQ(json::compact(*fresh.find("data")->find("actions")), "[]");
    EXPECT_FALSE(fresh.find("data")->find("has_key")->as_bool());

    struct KeyStep {
      // Unlike the extra part of set_cmd, this goes behind the settings object: the key is a field
      // of the command and not a setting.
      std::string more;  // what follows the settings
      bool has_key;
    };
    // Four steps on one server. A key with spaces around it is stored; a command without the field
    // leaves it alone; a key of nothing but spaces removes it; and the last command shows that it
    // stays removed.
    const std::vector<KeyStep> key_steps = {{R"(,"api_key":"  sk-1  ")", true}, {"", true}, {R"(,"api_key":"   ")", false}, {"", false}};
    for (const auto& k : key_steps) {
      const std::string cmd = R"({"cmd":"ai.set","settings":{"name":"Ada"})" + k.more + "}";
      EXPECT_EQ(answer(run(s, cmd)), R"({"data":{},"ok":true})");
      EXPECT_EQ(get().find("data")->find("has_key")->as_bool(), k.has_key) << cmd;
    }
    // The key never reaches the black box.
    for (const auto& line : lines_since(s, 0)) EXPECT_EQ(line.find("sk-1"), std::string::npos) << line;
    // Just the newest line, written by the last command, which sent a name and nothing else. The
    // other fields show their defaults.
    EXPECT_EQ(lines_since(s, box_size(s) - 1).front(),
              R"(admin ai.set {"channels":[],"enabled":false,"kind":"anthropic","model":"claude-sonnet-5-5","name":"Ada"})");

    // Twelve lines of the AI's own among the admin's: the newest ten, newest first.
    for (int i = 0; i < 12; ++i) {
      admin::record_change(s, "AI Ada for Bo", "user.kick", json::Value(std::to_string(i)));
      admin::record_change(s, "admin", "user.kick", json::Value("x"));
    }
    // The newest line of all, but "AI" without a name after it does not mark an action of the AI,
    // so it must not take one of the ten places.
    admin::record_change(s, "AI", "user.kick", json::Value("too short a prefix"));
    const auto actions = get().find("data")->find("actions")->as_array();
    // Ends the test on a wrong count. The admin's lines in between do not use up places, or there
    // would be fewer than ten.
    CO_ASSERT_TRUE(actions.size() == 10u);
    for (std::size_t i = 0; i < actions.size(); ++i) {
      EXPECT_EQ(actions[i].find("who")->as_string(), "AI Ada for Bo");
      // Newest first: index 0 holds "11" and index 9 holds "2"; "0" and "1" have dropped out.
      EXPECT_EQ(actions[i].find("detail")->as_string(), std::to_string(11 - i));
    }
    ai::stop(s);
  });
}

}  // namespace
}  // namespace korvan::test

namespace korvan::ai {
namespace {

// Notices: room for 64; a reader that falls behind skips what was written
// over and counts it; a new reader sees only what comes after it.
TEST(AiEventsTest, LaggingReadersSkipWhatTheyLost) {
  // With 65 sent, notice 0 is written over, so the early reader starts at 1 and has lost 1. With
  // 200 sent it starts at 200 - 64 = 136 and has lost as many.
  struct Case {
    int sent;
    int first;  // the first notice the early reader gets, -1 for none
    std::uint64_t lost;
  } cases[] = {{0, -1, 0}, {1, 0, 0}, {64, 0, 0}, {65, 1, 1}, {200, 136, 136}};
  for (const auto& c : cases) {
    auto events = std::make_shared<AiEvents>();
    auto early = AiEvents::subscribe(events);
    for (int i = 0; i < c.sent; ++i) events->send({std::nullopt, std::to_string(i)});
    // Subscribed after the sending, so it must find nothing of what went before.
    auto late = AiEvents::subscribe(events);
    // The first read is what jumps over the lost notices and counts them, so the count is checked
    // after it.
    auto got = early.next();
    EXPECT_EQ(got ? std::stoi(got->text) : -1, c.first) << c.sent;
    EXPECT_EQ(early.lost(), c.lost) << c.sent;
    int rest = got ? 1 : 0;
    while (early.next()) ++rest;
    // Counts the first notice too, so a reader that fell behind still gets the full 64 that are
    // left.
    EXPECT_EQ(rest, std::min(c.sent, 64)) << c.sent;
    EXPECT_FALSE(late.next()) << c.sent;
    events->send({std::nullopt, "after"});
    EXPECT_EQ(late.next()->text, "after");
    // Having caught up, the early reader goes on normally with the next notice.
    EXPECT_EQ(early.next()->text, "after");
  }
}

// A notice goes out from the connection that was the first channel's when it
// was sent: one that becomes the first later never delivers it late.
TEST(AiEventsTest, EachNoticeIsForTheChannelThatWasFirstWhenItWasSent) {
  auto events = std::make_shared<AiEvents>();
  std::string first = "Games";
  // Asked at the moment of sending. It refers to the variable above, so changing that variable
  // changes the stamp of later notices and not of those already sent.
  events->stamp_with([&] { return first; });
  auto games = AiEvents::subscribe(events), quiet = AiEvents::subscribe(events);
  events->send({std::nullopt, "one"});
  first = "Quiet";
  events->send({std::nullopt, "two"});
  // Reads until nothing is left for this connection. The flag says whether the connection takes
  // itself for the first; for a stamped notice the path decides as well.
  auto read = [](AiEvents::Reader& r, std::string_view path, bool primary) {
    std::vector<std::string> got;
    while (auto n = r.next_for(path, primary)) got.push_back(n->text);
    return got;
  };
  // Quiet believes itself the first already, Games still does too.
  EXPECT_EQ(read(games, "Games", true), std::vector<std::string>{"one"});
  // "one" was stamped for Games, so Quiet skips it although it calls itself the first. If the flag
  // alone decided, both connections would deliver both notices.
  EXPECT_EQ(read(quiet, "Quiet", true), std::vector<std::string>{"two"});

  // Unstamped notices go to whichever connection is the first now.
  auto plain = std::make_shared<AiEvents>();
  auto a = AiEvents::subscribe(plain), b = AiEvents::subscribe(plain);
  plain->send({std::nullopt, "three"});
  EXPECT_EQ(read(a, "Games", true), std::vector<std::string>{"three"});
  // Without a stamp the flag decides: this reader could see the notice, but its connection is not
  // the first.
  EXPECT_TRUE(read(b, "Quiet", false).empty());
}

}  // namespace
}  // namespace korvan::ai
