// The measurement through a real server on loopback.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <gtest/gtest.h>

#include <cstdio>

#include "korvan/client/links.hpp"
#include "korvan/testing/live_server.hpp"
#include "korvan/testing/loop.hpp"
#include "measure.hpp"

namespace korvan::cli::measure {
namespace {

using test::LoopbackServer;

struct Measured {
  expected<MeasureTotals, std::string> totals = unexpected(std::string("not run"));
  std::string text;
};

Measured measure(LoopbackServer& server, std::optional<std::uint64_t> drop_beep) {
  Measured m;
  std::FILE* out = std::tmpfile();
  test::run_loop(
      [&]() -> asio::awaitable<void> {
        RunConfig c;
        c.address = *client::resolve_address(server.address());
        c.expected_fingerprint = identity::fingerprint(server.id.public_key());
        c.channel = 2;
        c.seconds = 5;
        c.out = out;
        c.drop_beep = drop_beep;
        m.totals = co_await run(std::move(c));
      },
      std::chrono::seconds(60));
  std::rewind(out);
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, out)) m.text.append(buf, n);
  std::fclose(out);
  return m;
}

TEST(MeasureLive, RunsToAReportWithAVerdictAndEveryPong) {
  LoopbackServer server;
  ASSERT_TRUE(server.handle);
  auto m = measure(server, std::nullopt);
  ASSERT_TRUE(m.totals) << m.totals.error() << "\n" << m.text;
  const MeasureTotals& t = *m.totals;
  EXPECT_EQ(t.beeps_sent, 5u);
  EXPECT_EQ(t.speaker_delays.size(), 5u) << m.text;
  EXPECT_EQ(t.chain_delays.size(), 5u) << m.text;
  // Every ping got its pong, so one went out every second.
  EXPECT_GE(t.pings_sent, 4u);
  EXPECT_EQ(t.pings.size(), t.pings_sent) << m.text;
  // A beep sounds from its first loud sample, which the codec's look-ahead
  // puts inside the decoded frame: no figure comes in below that floor.
  EXPECT_GT(t.lookahead_ms, 5.0);
  for (double d : t.speaker_delays) {
    EXPECT_GE(d, t.lookahead_ms) << m.text;
    EXPECT_LT(d, 500.0);
  }
  for (double d : t.chain_delays) EXPECT_GE(d, t.lookahead_ms) << m.text;
  EXPECT_NE(m.text.find("Floor to the speaker (ms): "), std::string::npos) << m.text;
  EXPECT_NE(m.text.find("Channel secured; measuring ..."), std::string::npos) << m.text;
  EXPECT_NE(m.text.find("\nConclusion\n  "), std::string::npos) << m.text;
  EXPECT_NE(m.text.find("Ping to server (ms):"), std::string::npos) << m.text;
  EXPECT_EQ(m.text.find("No beeps received"), std::string::npos) << m.text;
}

TEST(MeasureLive, ALostBeepLeavesTheOtherDelaysAlone) {
  LoopbackServer server;
  ASSERT_TRUE(server.handle);
  auto m = measure(server, 2);
  ASSERT_TRUE(m.totals) << m.totals.error() << "\n" << m.text;
  const MeasureTotals& t = *m.totals;
  EXPECT_EQ(t.beeps_sent, 5u);
  ASSERT_EQ(t.speaker_delays.size(), 4u) << m.text;
  // Paired by order alone, the beeps after the lost one would each be a
  // second late.
  for (double d : t.speaker_delays) EXPECT_LT(d, 500.0) << m.text;
  EXPECT_NE(m.text.find("Beeps sent/detected:      5/4"), std::string::npos) << m.text;
}

// On a server with the requested channel, newcomers who may not switch
// channels measure where they arrived, and those who may go there.
TEST(MeasureLive, MeasuresInTheRequestedChannelWhereTheRankMaySwitch) {
  struct Row {
    const char* name;
    std::uint32_t newcomers;
    const char* moved;  // the line that says where it measures instead, or nullptr
  };
  const Row rows[] = {
      {"Spectators", 0,
       "Cannot measure in channel 2 (your role cannot switch channels); measuring in channel 1 instead.\n"},
      {"Players", 1, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    server::StartConfig c;
    c.name = "Measured";
    c.channels = {"General"};
    c.newcomer_role = r.newcomers;
    LoopbackServer server(c);
    ASSERT_TRUE(server.handle);
    auto m = measure(server, std::nullopt);
    ASSERT_TRUE(m.totals) << m.totals.error() << "\n" << m.text;
    EXPECT_EQ(m.totals->speaker_delays.size(), 5u) << m.text;
    if (r.moved) {
      EXPECT_NE(m.text.find(r.moved), std::string::npos) << m.text;
      // Before the beeps: who hears them where it fell back to.
      EXPECT_NE(m.text.find(std::string(r.moved) + "Nobody else is in channel 1 (Lobby) now; whoever comes in hears "
                                                   "the beeps"),
                std::string::npos)
          << m.text;
    } else {
      EXPECT_EQ(m.text.find("Cannot measure"), std::string::npos) << m.text;
    }
  }
}

TEST(MeasureLive, AnotherServerKeyIsRefused) {
  LoopbackServer server;
  ASSERT_TRUE(server.handle);
  const std::string other = identity::fingerprint(identity::Identity::generate().public_key());
  std::FILE* out = std::tmpfile();
  test::run_loop([&]() -> asio::awaitable<void> {
    RunConfig rc;
    rc.address = *client::resolve_address(server.address());
    rc.expected_fingerprint = other;
    rc.out = out;
    auto c = co_await run(std::move(rc));
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_TRUE(c.error().starts_with("the server key has changed (expected " + other)) << c.error();
    }
  });
  std::fclose(out);
}

}  // namespace
}  // namespace korvan::cli::measure
