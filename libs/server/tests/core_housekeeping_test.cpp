/*
 * Runs the periodic housekeeping pass, the report settings, server start and stop, start-error
 * records and the port setting against real Server objects. The housekeeping tests move time with
 * a ManualClock and choose the kind of pass by the number they hand to tick(), so tick 30 or 60
 * reaches the long pass without the clock moving. A long pass puts a sample in the server's meter
 * and, if the admin slot holds a context, fills that context's history. The start tests bind real
 * loopback sockets on an io_context, whose queued work waits until the test calls run().
 */
#include <gtest/gtest.h>

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "korvan/server/admin/context.hpp"
#include "korvan/server/core/start_error.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/diag/perf.hpp"
#include "korvan/server/host/housekeeping.hpp"
#include "korvan/server/host/start.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/fake_link.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::housekeeping {
namespace {

using namespace std::chrono_literals;

// Each call builds from the same 32 bytes, so a server and its black box, which take separate
// calls, start from one secret.
identity::Identity make_id() {
  std::array<std::uint8_t, 32> s{};
  s.fill(3);
  return identity::Identity::from_secret(s);
}

TEST(Ticker, FirstTickAtOnceLateTicksMoveTheScheduleWithoutCatchUp) {
  std::chrono::steady_clock::time_point t0{std::chrono::seconds(100)};
  Ticker t(t0, kTick);
  EXPECT_EQ(t.due(), t0);
  t.fired(t0);
  EXPECT_EQ(t.due(), t0 + 2s);
  // Due at 2 s but fired at 12 s: the next tick is 12 + 2 = 14 s, and the slots at 4 to 12 s are
  // dropped rather than fired in a burst.
  t.fired(t0 + 12s);  // a 10 s stall
  EXPECT_EQ(t.due(), t0 + 14s);
  t.fired(t0 + 14s);
  EXPECT_EQ(t.due(), t0 + 16s);
}

// The lambda returns by value, so the caller gets a copy that can be read after with_meter() has
// returned. Call it again after a tick to see new samples.
std::deque<server::records::PerfSample> meter_samples(server::Server& s) {
  return s.with_meter([](perf::PerfMeter& m) { return m.samples; });
}

// Also a copy. It stays empty when the long pass finds no context in the server's admin slot.
std::optional<perf::PerfHistory> history_of(server::AdminContext& ctx) {
  return ctx.history.with([](auto& h) { return h; });
}

// A server with an in-memory store and no data folder, joined to an admin context. Members
// initialise in declaration order, so clock has to stay above server, whose initialiser uses it.
// The two links between server and context are set in the constructor body, once both objects
// exist.
struct Fixture : ::testing::Test {
  std::shared_ptr<korvan::ManualClock> clock = std::make_shared<korvan::ManualClock>();
  std::shared_ptr<server::Server> server = std::make_shared<server::Server>(
      clock, make_id(), "t", std::vector<std::string>{}, *store::open(std::nullopt, clock),
      server::BlackBox::open(make_id(), std::nullopt, clock), std::nullopt);
  std::shared_ptr<server::AdminContext> ctx = std::make_shared<server::AdminContext>();
  Fixture() {
    ctx->server = server;
    server->admin.with([&](auto& slot) { slot = ctx; });
  }
};

TEST_F(Fixture, StatsEveryTickLongPassEveryThirtieth) {
  std::shared_ptr<test::FakeLink> link;
  server->with_state([&](server::State& s) { link = test::connect(s, 1); });
  state::set_priority(server->state(), 1, true, 1);
  // Runs out the priority set above, so the ticks have to clear it: priority_until reads 0 after
  // them. The same 60 s are the time over which the received bytes are averaged.
  clock->advance(std::chrono::seconds(60));
  server->with_state([&](server::State& s) { test::sent<proto::UserState>(s, 1); });
  // 60000 bytes over 60 s are 1000 bytes/s, or 8000 bits/s, hence the 8 kbps expected in the
  // sample.
  link->stats.bytes_received = 60000;
  for (std::uint64_t n = 1; n <= 29; ++n) {
    // tick() only gathers the statistics and their recipients. Nothing is queued for the user
    // until send_stats() runs, so 29 rounds give exactly 29 Stats messages.
    auto round = tick(*server, n);
    server->with_state([&](server::State& s) { state::send_stats(s, round.stats, round.recipients); });
  }
  server->with_state([&](server::State& s) {
    EXPECT_EQ(test::sent<proto::Stats>(s, 1).size(), 29u);
    EXPECT_EQ(test::user_of(s, 1).priority_until, 0u);
  });
  // Twenty-nine ticks leave the meter empty and the thirtieth adds the sample, which pins the long
  // pass to the tick number.
  EXPECT_TRUE(meter_samples(*server).empty());
  tick(*server, 30);
  ASSERT_EQ(meter_samples(*server).size(), 1u);
  EXPECT_EQ(meter_samples(*server)[0].kbps_in, 8u);
  ASSERT_TRUE(history_of(*ctx));
  EXPECT_EQ(history_of(*ctx)->rows.size(), 1u);
  EXPECT_EQ(history_of(*ctx)->rows[0].p.at(0).fingerprint, "");  // no valid key
  // Of these thirty ticks only number 60 is a long pass, so one sample is added. Their rounds are
  // not sent, which does not affect the meter.
  for (std::uint64_t n = 31; n <= 60; ++n) tick(*server, n);
  EXPECT_EQ(meter_samples(*server).size(), 2u);
}

// A full channel's statistics go out a slice of recipients at a time, each
// getting all of its own at once, with the server's other work between the
// slices; nobody gets those of someone who has left meanwhile.
TEST_F(Fixture, StatsGoOutInSlicesWithOtherWorkBetween) {
  // With a slice of k recipients, the 2k + 1 people and the one in the other channel make 2k + 2:
  // two full slices and a third with two recipients.
  constexpr std::uint32_t kPeople = 2 * kStatsRecipientsPerSlice + 1, kOther = kPeople + 1;
  std::vector<std::shared_ptr<test::FakeLink>> links;
  server->with_state([&](server::State& s) {
    for (std::uint32_t id = 1; id <= kPeople; ++id) links.push_back(test::connect(s, id));
    links.push_back(test::connect(s, kOther, 7));  // alone in another channel
  });
  auto round = tick(*server, 1);
  const auto& order = round.recipients;
  ASSERT_EQ(order.size(), kPeople + 1);
  // A lobby member of the first slice, and the last one of all, who leaves.
  const auto first = order[0] != kOther ? order[0] : order[1];
  // The test does not rely on where tick() puts kOther, so both picks step past it. The leaver is
  // then at index 2k + 1 or 2k, in the third slice either way, and is still unserved when the
  // posted handler runs.
  const auto leaver = order.back() != kOther ? order.back() : order[order.size() - 2];
  auto received = [&](std::uint32_t id) {  // takes them out of the queue
    return server->with_state([&](server::State& s) { return test::sent<proto::Stats>(s, id).size(); });
  };
  asio::io_context io;
  std::vector<std::size_t> between;
  // This only queues the coroutine. io.run() works on one thread, so the handler posted next gets
  // its turn when the coroutine gives way after its first slice.
  asio::co_spawn(io, send_stats(server, round), asio::detached);
  // Runs after the first slice, while the rest waits behind it.
  asio::post(io, [&] {
    between = {received(first), received(leaver)};
    // The leaver goes after the round was gathered, so its entry is still in round.stats and the
    // sender has to leave it out of the later slices.
    server->with_state([&](server::State& s) { state::erase_session(s, leaver); });
  });
  io.run();
  ASSERT_EQ(between.size(), 2u);
  EXPECT_EQ(between[0], kPeople);  // everybody in the lobby, itself too
  EXPECT_EQ(between[1], 0u);
  EXPECT_EQ(received(kOther), 1u);  // its own channel's
  // Starts at the second slice, because the first was served while the leaver was still there and
  // got kPeople entries. Everyone later gets one fewer.
  for (std::size_t i = kStatsRecipientsPerSlice; i < order.size(); ++i) {
    if (order[i] == kOther || order[i] == leaver) continue;
    EXPECT_EQ(received(order[i]), kPeople - 1) << order[i];
  }
}

TEST_F(Fixture, WithoutAdminContextTheSampleStaysInTheMeter) {
  // Empties only the server's slot. The fixture still holds the context, so the test can see that
  // its history was left alone.
  server->admin.with([](auto& slot) { slot.reset(); });
  tick(*server, 30);
  EXPECT_EQ(meter_samples(*server).size(), 1u);
  EXPECT_FALSE(history_of(*ctx));
}

TEST(ReportSettings, NormalisedModeDecidesAndDamageMeansOff) {
  // A null mode stands for no settings at all. A bad time costs only the time: "24:00" becomes
  // "09:00" and the mode stays. A mode in the wrong case, text after the closing brace or a bad
  // value in another field (min_rank of -1) turns reports off entirely. A valid "7:30" is kept as
  // written, without a leading zero.
  struct Case {
    const char* file;  // nullptr: no ai.json
    const char* mode;  // nullptr: reports off
    const char* time;
  } cases[] = {
      {nullptr, nullptr, nullptr},
      {"{}", nullptr, nullptr},
      {R"({"report":{"mode":"daily","time":"7:30"}})", "daily", "7:30"},
      {R"({"report":{"mode":"session","time":"24:00"}})", "session", "09:00"},
      {R"({"report":{"mode":"Daily"}})", nullptr, nullptr},
      {R"({"report":{"mode":"daily"}} x)", nullptr, nullptr},
      {R"({"report":{"mode":"daily"},"min_rank":-1})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before report_settings() reads it.
    if (c.file) std::ofstream(dir.path() / "ai.json") << c.file;
    auto s = report_settings(dir.path());
    ASSERT_EQ(s.has_value(), c.mode != nullptr) << (c.file ? c.file : "no file");
    if (!s) continue;
    EXPECT_EQ(s->report.mode, c.mode);
    EXPECT_EQ(s->report.time, c.time);
  }
}

TEST(ReportSettings, LongPassWithADataFolderLeavesAiJsonAlone) {
  test::TempDir dir;
  auto clock = std::make_shared<korvan::ManualClock>();
  // Built by hand instead of with Fixture, because this server needs a data folder. The store and
  // the black box stay in memory.
  auto server = std::make_shared<server::Server>(clock, make_id(), "t", std::vector<std::string>{},
                                                 *store::open(std::nullopt, clock),
                                                 server::BlackBox::open(make_id(), std::nullopt, clock), dir.path());
  auto ctx = std::make_shared<server::AdminContext>();
  ctx->server = server;
  server->admin.with([&](auto& slot) { slot = ctx; });
  tick(*server, 30);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ai.json"));  // loading never creates it
  // The last closing brace is left off, so this is not valid JSON. The long pass must leave the
  // bytes as they are and not replace them with defaults.
  std::ofstream(dir.path() / "ai.json") << "{\"report\":{\"mode\":\"daily\"}";
  tick(*server, 60);
  std::ifstream kept(dir.path() / "ai.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{\"report\":{\"mode\":\"daily\"}");
  ASSERT_TRUE(history_of(*ctx));
  EXPECT_EQ(history_of(*ctx)->path, dir.path() / "perf.jsonl");  // the data-folder branch ran
}

}  // namespace
}  // namespace korvan::housekeeping

namespace korvan::server {
namespace {

identity::Identity make_id() {
  std::array<std::uint8_t, 32> s{};
  s.fill(4);
  return identity::Identity::from_secret(s);
}

StartConfig loopback(const std::optional<std::filesystem::path>& dir) {
  StartConfig c;
  c.name = "Test";
  c.channels = {"General"};
  c.data_dir = dir;
  // Port 0 lets the system pick a free port, so the tests do not collide with a running server or
  // with each other.
  c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  c.lan = false;
  return c;
}

TEST(Start, InMemoryStartAndRestartFlag) {
  asio::io_context io;
  auto cfg = loopback(std::nullopt);
  cfg.password = "";  // empty: no password
  auto h = bind_and_start(io.get_executor(), cfg, make_id());
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->server->config()->password_hash);
  EXPECT_TRUE(h->server->with_state([](State& s) { return state::find_by_path(s, "General").has_value(); }));
  auto first = h->server->with_blackbox([](server::BlackBox& b) { return b.list(0, 10); });
  ASSERT_EQ(first.size(), 1u);
  // The comparison is on text, so the version in this literal has to change together with the one
  // the server reports.
  EXPECT_EQ(json::compact(first[0].detail), R"({"entries":0,"version":"1.6.0"})");
  bool stop_asked = false;
  // request_stop() only calls this handler, and does so before it returns, since io has not run
  // yet. The real shutdown is the separate stop() below. The handler refers to a local, which has
  // to outlive the call.
  h->server->on_stop.with([&](auto& f) { f = [&] { stop_asked = true; }; });
  h->server->request_stop(true);
  EXPECT_TRUE(stop_asked);
  // A reference of its own, so that the black box can be read after stop() whatever the handle
  // still keeps.
  auto server = h->server;
  EXPECT_TRUE(h->stop());
  auto entries = server->with_blackbox([](server::BlackBox& b) { return b.list(0, 10); });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].action, "server.stopped");
  asio::co_spawn(io, h->drained(), asio::detached);
  // run() returns once no work is left, so a task that ignored its cancellation would hang the
  // test here.
  io.run();  // cancelled tasks wind down
}

TEST(Start, StoreFailureIsPrefixed) {
  test::TempDir dir;
  // A directory with the database's name makes opening the store fail.
  std::filesystem::create_directories(dir.path() / "server.db");
  asio::io_context io;
  auto h = bind_and_start(io.get_executor(), loopback(dir.path()), make_id());
  ASSERT_FALSE(h);
  // rfind() with position 0 matches only at the start, so this tests for the prefix.
  EXPECT_EQ(h.error().text().rfind("server.db: ", 0), 0u) << h.error().text();
}

TEST(StartError, RecordIsWrittenWholeAndAFailureIsReported) {
  test::TempDir dir;
  // The field order is code, suggested port, port in use: 5010 is the suggestion and 5000 the port
  // that was taken.
  start_error::StartError e{"port_in_use", 5010, 5000};
  // Longer than the new record, so a write that did not cut the old content would leave spaces at
  // the end. The directory listing below also shows that no helper file stays behind.
  test::write(dir.path() / "start-error.json", std::string(500, ' '));
  ASSERT_TRUE(start_error::write(e, dir.path()));
  EXPECT_EQ(test::read(dir.path() / "start-error.json"), start_error::to_file_text(e));
  std::vector<std::string> names;
  for (auto& f : std::filesystem::directory_iterator(dir.path())) names.push_back(f.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"start-error.json"});
  auto failed = start_error::write(e, dir.path() / "missing");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("missing"), std::string::npos) << failed.error().text();
}

TEST(StartError, SuggestionsAndFileText) {
  auto lo = asio::ip::make_address("127.0.0.1");
  // The smallest suggestion accepted further down is the port plus 30. From 65530 that would be
  // 65560, past the last port, so there is none.
  EXPECT_FALSE(start_error::suggest_port(lo, 65530, false));
  EXPECT_EQ(start_error::to_file_text({"port_in_use", std::nullopt, 65530}),
            "{\n  \"code\": \"port_in_use\",\n  \"port\": 65530,\n  \"suggest\": null\n}");
  // The record is JSON whatever the code holds.
  EXPECT_EQ(start_error::to_file_text({"a\"b\\c", 5010, 5000}),
            "{\n  \"code\": \"a\\\"b\\\\c\",\n  \"port\": 5000,\n  \"suggest\": 5010\n}");
  auto s = start_error::suggest_port(lo, 1000, false);
  ASSERT_TRUE(s);
  // Which port is free depends on the PC, so only the pattern is checked: 1030, 1040 and so on.
  EXPECT_GE(*s, 1030);
  EXPECT_EQ((*s - 1000) % 10, 0);
  // A bind failure of another kind gives no record; only port_in_use does.
  EXPECT_FALSE(
      start_error::from_failure(server::Error::of(server::Error::Kind::bind, "permission denied"), {lo, 5000},
                                std::nullopt));
  auto r = start_error::from_failure(server::Error::of(server::Error::Kind::port_in_use, "Address already in use"),
                                     {lo, 5000}, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->port, 5000);
  EXPECT_EQ(start_error::message({"port_in_use", 5010, 5000}, {lo, 5000}, std::nullopt),
            "UDP port 5000 is already used by another program or server on this PC. Port 5010 is free: use it with "
            "`korvan-server port 5010` and start again, or for this run only with --bind 127.0.0.1:5010.");
}

// The kind of a bind failure comes from the system error, whatever its text says.
TEST(StartError, BindFailureKind) {
  asio::io_context io;
  // The socket stays open to the end of the test, which keeps its port taken for the second bind.
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto in_use = server::bind_endpoint(io.get_executor(), make_id(), taken.local_endpoint());
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error().kind, server::Error::Kind::port_in_use);
  // Compared with the system's own message, so the test holds whatever wording or language the
  // platform uses.
  EXPECT_EQ(in_use.error().text(), asio::error_code(asio::error::address_in_use).message());
  EXPECT_TRUE(start_error::from_failure(in_use.error(), taken.local_endpoint(), std::nullopt));
  // An address this PC does not have fails otherwise.
  auto elsewhere = server::bind_endpoint(io.get_executor(), make_id(), {asio::ip::make_address("192.0.2.1"), 0});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, server::Error::Kind::bind);
  EXPECT_FALSE(start_error::from_failure(elsewhere.error(), taken.local_endpoint(), std::nullopt));
}

TEST(SetPort, Table) {
  test::TempDir dir;
  EXPECT_EQ(main::set_port(dir.path(), 1023).error().text(), "port must be 1024-65534");
  // A refused port must not leave a settings file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "server.json"));
  auto s = main::set_port(dir.path(), 65534);
  ASSERT_TRUE(s);
  // The web port follows at port + 1, which is why the range ends at 65534.
  EXPECT_EQ(s->web_port, 65535);
  s->web_port = 0;
  ASSERT_TRUE(Settings::save(*s, dir.path()));
  // A saved web port of 0 stays 0 and does not become 40001.
  EXPECT_EQ(main::set_port(dir.path(), 40000)->web_port, 0);
}

}  // namespace
}  // namespace korvan::server
