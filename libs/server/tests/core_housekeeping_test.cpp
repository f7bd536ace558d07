#include <gtest/gtest.h>

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "fake_link.hpp"
#include "korvan/server/core/housekeeping.hpp"
#include "korvan/server/start.hpp"
#include "korvan/server/start_error.hpp"
#include "temp_dir.hpp"

namespace korvan::housekeeping {
namespace {

using namespace std::chrono_literals;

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
  t.fired(t0 + 12s);  // a 10 s stall
  EXPECT_EQ(t.due(), t0 + 14s);
  t.fired(t0 + 14s);
  EXPECT_EQ(t.due(), t0 + 16s);
}

struct Fixture : ::testing::Test {
  std::shared_ptr<server::ManualClock> clock = std::make_shared<server::ManualClock>();
  std::shared_ptr<server::Server> server = std::make_shared<server::Server>(
      clock, make_id(), "t", std::vector<std::string>{}, *store::open(std::nullopt, clock),
      server::BlackBox::open(make_id(), std::nullopt, clock), std::nullopt);
  std::shared_ptr<server::AdminContext> ctx = std::make_shared<server::AdminContext>();
  Fixture() {
    ctx->server = server;
    server->admin.value = ctx;
  }
};

TEST_F(Fixture, StatsEveryTickLongPassEveryThirtieth) {
  std::shared_ptr<test::FakeLink> link;
  server->state.with([&](server::State& s) {
    link = test::connect(s, 1);
    s.sessions.at(1).user.priority_until = clock->unix_seconds();
  });
  link->link_traffic = {60000, 0};
  for (std::uint64_t n = 1; n <= 29; ++n) tick(*server, n);
  server->state.with([&](server::State& s) {
    EXPECT_EQ(test::sent<proto::Stats>(s, 1).size(), 29u);
    EXPECT_EQ(s.sessions.at(1).user.priority_until, 0u);
  });
  EXPECT_TRUE(server->meter.value.samples.empty());
  tick(*server, 30);
  ASSERT_EQ(server->meter.value.samples.size(), 1u);
  EXPECT_EQ(server->meter.value.samples[0].kbps_in, 8u);
  ASSERT_TRUE(ctx->history.value);
  EXPECT_EQ(ctx->history.value->rows.size(), 1u);
  EXPECT_EQ(ctx->history.value->rows[0].p.at(0).fingerprint, "");  // no valid key
  for (std::uint64_t n = 31; n <= 60; ++n) tick(*server, n);
  EXPECT_EQ(server->meter.value.samples.size(), 2u);
}

TEST_F(Fixture, WithoutAdminContextTheSampleStaysInTheMeter) {
  server->admin.value.reset();
  tick(*server, 30);
  EXPECT_EQ(server->meter.value.samples.size(), 1u);
  EXPECT_FALSE(ctx->history.value);
}

TEST(ReportSettings, NormalisedModeDecidesAndDamageMeansOff) {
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
  auto clock = std::make_shared<server::ManualClock>();
  auto server = std::make_shared<server::Server>(clock, make_id(), "t", std::vector<std::string>{},
                                                 *store::open(std::nullopt, clock),
                                                 server::BlackBox::open(make_id(), std::nullopt, clock), dir.path());
  auto ctx = std::make_shared<server::AdminContext>();
  ctx->server = server;
  server->admin.value = ctx;
  tick(*server, 30);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ai.json"));  // loading never creates it
  std::ofstream(dir.path() / "ai.json") << "{\"report\":{\"mode\":\"daily\"}";
  tick(*server, 60);
  std::ifstream kept(dir.path() / "ai.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{\"report\":{\"mode\":\"daily\"}");
  ASSERT_TRUE(ctx->history.value);
  EXPECT_EQ(ctx->history.value->path, dir.path() / "perf.jsonl");  // the data-folder branch ran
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
  EXPECT_FALSE(h->server->password_hash.value);
  EXPECT_TRUE(h->server->state.with([](State& s) { return state::find_by_path(s, "General").has_value(); }));
  auto first = h->server->blackbox.value.list(0, 10);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(json::compact(first[0].detail), R"({"entries":0,"version":"1.6.0"})");
  bool stop_asked = false;
  h->server->on_stop.value = [&] { stop_asked = true; };
  h->server->request_stop(true);
  EXPECT_TRUE(stop_asked);
  auto server = h->server;
  EXPECT_TRUE(h->stop());
  auto entries = server->blackbox.value.list(0, 10);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].action, "server.stopped");
  asio::co_spawn(io, h->drained(), asio::detached);
  io.run();  // cancelled tasks wind down
}

TEST(Start, StoreFailureIsPrefixed) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "server.db");
  asio::io_context io;
  auto h = bind_and_start(io.get_executor(), loopback(dir.path()), make_id());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text.rfind("server.db: ", 0), 0u) << h.error().text;
}

TEST(StartError, SuggestionsAndFileText) {
  auto lo = asio::ip::make_address("127.0.0.1");
  EXPECT_FALSE(start_error::suggest_port(lo, 65530, false));
  EXPECT_EQ(start_error::to_file_text({"port_in_use", std::nullopt, 65530}),
            "{\n  \"code\": \"port_in_use\",\n  \"port\": 65530,\n  \"suggest\": null\n}");
  auto s = start_error::suggest_port(lo, 1000, false);
  ASSERT_TRUE(s);
  EXPECT_GE(*s, 1030);
  EXPECT_EQ((*s - 1000) % 10, 0);
  EXPECT_FALSE(start_error::from_failure("permission denied", {lo, 5000}, std::nullopt));
  auto r = start_error::from_failure("server could not start: Address already in use", {lo, 5000}, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->port, 5000);
  EXPECT_EQ(start_error::message({"port_in_use", 5010, 5000}, {lo, 5000}, std::nullopt),
            "UDP port 5000 is already used by another program or server on this PC. Port 5010 is free: use it with "
            "`korvan-server port 5010` and start again, or for this run only with --bind 127.0.0.1:5010.");
}

TEST(SetPort, Table) {
  test::TempDir dir;
  EXPECT_EQ(main::set_port(dir.path(), 1023).error().text(), "port must be 1024-65534");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "server.json"));
  auto s = main::set_port(dir.path(), 65534);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->web_port, 65535);
  s->web_port = 0;
  ASSERT_TRUE(Settings::save(*s, dir.path()));
  EXPECT_EQ(main::set_port(dir.path(), 40000)->web_port, 0);
}

}  // namespace
}  // namespace korvan::server
