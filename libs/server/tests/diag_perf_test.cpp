/*
 * Checks how process readings become load samples and how rows of use are kept for a week. The
 * meter runs on a clock and a CPU counter set by hand, so its rates can be worked out exactly,
 * while the history is tested on a real folder by looking at perf.jsonl.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "korvan/server/diag/perf.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::perf {
namespace {

using namespace std::chrono_literals;
using server::records::Row;

struct FakeProcess {
  std::shared_ptr<korvan::ManualClock> clock = std::make_shared<korvan::ManualClock>();
  std::chrono::nanoseconds cpu{0};
  ProcessProbe probe() {
    ProcessProbe p;
    p.clock = clock;
    // Reads cpu through this at each call, so later changes to it are seen; the FakeProcess has to
    // outlive the meter that holds the probe.
    p.cpu_time = [this] { return std::optional(cpu); };
    p.memory_bytes = [] { return std::optional<std::uint64_t>(3 * 1048576 + 5); };
    p.processors = 2;
    return p;
  }
};

SessionTraffic traffic(std::uint32_t id, std::uint64_t in, std::uint64_t out, bool bot = false) {
  SessionTraffic t{id, in, out, {}};
  t.person.name = "p" + std::to_string(id);
  t.person.bot = bot;
  return t;
}

TEST(PerfMeter, CpuTrafficAndTheDayLimit) {
  FakeProcess fake;
  PerfMeter m;
  m.probe = fake.probe();
  sample(m, {traffic(1, 60000, 0)});
  EXPECT_FALSE(m.samples.back().cpu_pct);  // no previous reading
  // 60,000 bytes are 480,000 bits, over 60 s 8 kbit/s; a first sample counts the whole total,
  // though no time has been measured yet.
  EXPECT_EQ(m.samples.back().kbps_in, 8u);
  EXPECT_EQ(m.samples.back().mem_mb, 3u);
  fake.clock->advance(60s);
  fake.cpu += 30s;  // half of one of two processors
  sample(m, {traffic(1, 30000, 120000), traffic(2, 60000, 0)});
  EXPECT_FLOAT_EQ(*m.samples.back().cpu_pct, 25.0f);
  EXPECT_EQ(m.samples.back().kbps_in, 8u);   // 1 went down: 0, 2 is new: all of it
  EXPECT_EQ(m.samples.back().kbps_out, 16u);
  // The rise is far beyond 32 bits and has to stop at the largest value instead of wrapping.
  // Session 1 is absent here, so its remembered total goes too.
  sample(m, {traffic(2, ~std::uint64_t{0} / 2, 0)});
  EXPECT_EQ(m.samples.back().kbps_in, 4294967295u);
  EXPECT_FALSE(m.totals.contains(1));
  for (int i = 0; i < 1441; ++i) sample(m, {});
  EXPECT_EQ(m.samples.size(), 1440u);
}

TEST(PerfHistory, BotsOnlyLeaveNoTraceAndOldLinesAreDroppedAtLoad) {
  test::TempDir dir;
  auto h = load(dir.path(), 0);
  EXPECT_TRUE(h.rows.empty());
  // A row without people in it is not stored, and does not even create the file.
  append(h, Row{1000, 1, 1, {}, {}, {}});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "perf.jsonl"));
  Row r{2000, 1, 2, 1.5f, 7, {{"ann", "ABCDEFGHIJKLMNOP", 10, 0, 1, 0}}};
  append(h, r);
  // Exactly a week later the older row is already too old: the limit itself counts as past.
  r.t = 2000 + kWeekMs;
  append(h, r);
  EXPECT_EQ(h.rows.size(), 1u);  // the first aged out
  {
    std::ofstream f(dir.path() / "perf.jsonl", std::ios::app);
    f << "not json\n\n";
  }
  auto again = load(dir.path(), 2000 + kWeekMs);
  EXPECT_EQ(again.rows.size(), 1u);
  std::ifstream f(dir.path() / "perf.jsonl");
  std::stringstream ss;
  ss << f.rdbuf();
  auto text = ss.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);  // rewritten without the rest
}

}  // namespace
}  // namespace korvan::perf
