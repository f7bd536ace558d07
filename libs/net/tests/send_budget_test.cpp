// The send budget's policy on a clock of the test's own, without sockets:
// holders report as transports do, the budget task reads them every tick.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "korvan/net/send_budget.hpp"

namespace korvan::quic {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr std::size_t kKiB = 1024, kMiB = 1024 * kKiB;

// When a holder goes, counted from the moment all began to hold.
struct Goes {
  milliseconds not_before, within;
};

struct Holder {
  std::size_t bytes;
  bool reads;  // its peer acknowledges part of what it holds every tick
  bool window_full = false;
  std::optional<Goes> goes = std::nullopt;  // none: never cut
  int count = 1;
};

struct Row {
  const char* property;
  std::size_t limit;
  std::vector<Holder> holders;
};

// Each row runs for a minute of the test's clock, one check a tick.
TEST(SendBudgetPolicy, EachPropertyHoldsOverAMinute) {
  const Row rows[] = {
      {"a reader on a slow path taking one large write is never cut, its window full or not",
       kMiB,
       {{8 * kMiB, true}, {8 * kMiB, true, true}}},
      {"past the limit every non-reader goes within 10 s, the small ones too",
       10 * kMiB,
       {{8 * kMiB, true},
        {kMiB, false, false, Goes{budget::kStalled, 10s}},
        {3 * kMiB, false, false, Goes{budget::kStalled, 10s}},
        {2 * kMiB, false, false, Goes{budget::kStalled, 10s}}}},
      {"a crowd of non-readers goes and cannot have the reader beside it cut",
       4 * kMiB,
       {{8 * kMiB, true}, {kMiB, false, false, Goes{budget::kStalled, 10s}, 60}}},
      {"a non-reader that left its window full goes sooner",
       kMiB,
       {{600 * kKiB, false, true, Goes{budget::kWindowFullStalled, budget::kStalled}},
        {900 * kKiB, false, false, Goes{30s, 31s}}}},
      {"under the limit a non-reader stays until it has taken nothing for 30 s",
       64 * kMiB,
       {{kMiB, false, false, Goes{budget::kGiveUp, budget::kGiveUp + 1s}}, {kMiB, true}}},
      {"a holder for which nothing waits is never cut", 0, {{0, false, true}}},
  };
  for (const auto& row : rows) {
    auto clock = std::make_shared<ManualClock>();
    auto budget = std::make_shared<SendBudget>(row.limit, clock);
    const auto t0 = clock->now();
    struct Live {
      const Holder* want;
      std::shared_ptr<SendShare> share;
      std::optional<milliseconds> cut_at;
    };
    std::vector<Live> live;
    for (const auto& h : row.holders)
      for (int i = 0; i < h.count; ++i) live.push_back({&h, nullptr, std::nullopt});
    for (auto& l : live) {
      l.share = budget->join([&l, &clock, t0] {
        EXPECT_FALSE(l.cut_at) << "cut twice";
        l.cut_at = std::chrono::duration_cast<milliseconds>(clock->now() - t0);
      });
      l.share->set_window_full(l.want->window_full);
      l.share->set(l.want->bytes);
    }
    while (clock->now() - t0 < 60s) {
      clock->advance(budget::kTick);
      // The peer acknowledged some of one write: nothing whole is freed yet.
      for (auto& l : live)
        if (l.want->reads) l.share->took(l.want->bytes);
      budget->check();
    }
    for (std::size_t i = 0; i < live.size(); ++i) {
      const auto& l = live[i];
      if (!l.want->goes) {
        EXPECT_FALSE(l.cut_at) << row.property << ": holder " << i << " cut at " << l.cut_at->count() << " ms";
        continue;
      }
      ASSERT_TRUE(l.cut_at) << row.property << ": holder " << i << " never cut";
      EXPECT_GE(*l.cut_at, l.want->goes->not_before) << row.property << ": holder " << i;
      EXPECT_LT(*l.cut_at, l.want->goes->within) << row.property << ": holder " << i;
    }
    EXPECT_EQ(budget->held(), [&] {
      std::size_t left = 0;
      for (const auto& l : live) left += l.cut_at ? 0 : l.want->bytes;
      return left;
    }()) << row.property << ": a cut holder counts no more";
  }
}

// A producer reports what it queued under a lock of its own (as a broadcast
// does under the shared state's). Passing the limit there cuts nobody: the
// cut of a holder that needs that lock would wait on it forever. The
// budget's own task cuts, on its strand, with no producer's lock held.
TEST(SendBudget, NoCutRunsWhereAHolderReports) {
  auto clock = std::make_shared<ManualClock>();
  auto budget = std::make_shared<SendBudget>(100, clock);
  std::atomic<bool> producing{false};
  std::atomic<int> cuts{0};
  std::atomic<bool> cut_while_producing{false};
  std::thread::id cut_on;
  auto stalled = budget->join([&] {
    cut_while_producing = producing.load();
    cut_on = std::this_thread::get_id();
    ++cuts;
  });
  stalled->set(80);
  clock->advance(budget::kStalled);
  auto producer = budget->join([] {});
  std::thread pushing([&] {
    producing = true;
    producer->set(50);  // past the limit
    producing = false;
  });
  pushing.join();
  EXPECT_EQ(cuts, 0) << "cut inline where the producer reported";

  asio::io_context io;
  budget->watch(io.get_executor());
  io.poll();
  io.restart();
  clock->advance(budget::kTick);
  io.poll();
  EXPECT_EQ(cuts, 1);
  EXPECT_FALSE(cut_while_producing);
  EXPECT_EQ(cut_on, std::this_thread::get_id()) << "cut on the budget's strand";
  EXPECT_EQ(budget->held(), 50u);
}

// What waits above a transport counts in the same record; a record that
// left (its connection ended) counts no more and is never cut, whoever
// still holds it.
TEST(SendBudget, AQueueCountsWithItsConnectionUntilTheConnectionEnds) {
  auto clock = std::make_shared<ManualClock>();
  auto budget = std::make_shared<SendBudget>(100, clock);
  int cuts = 0;
  auto share = budget->join([&] { ++cuts; });
  share->set(60);
  share->set_waiting(70);
  EXPECT_EQ(budget->held(), 130u);
  share->leave();
  EXPECT_EQ(budget->held(), 0u);
  share->set_waiting(500);
  clock->advance(budget::kGiveUp);
  EXPECT_EQ(budget->check(), 0u);
  EXPECT_EQ(cuts, 0);
  EXPECT_EQ(budget->held(), 0u);
}

}  // namespace
}  // namespace korvan::quic
