/*
 * Checks the limit on calls running at once and the log of failed calls. A CallPlace takes a place
 * in the CallLimit when it is made and gives it back when destroyed, so the tests steer the limit
 * through object lifetimes. The log tests pass the time in as seconds, which lets them compare
 * whole lines.
 */
#include "korvan/desktop/calls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "korvan/testing/eventually.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::desktop {
namespace {

TEST(CallLimit, TheFifthCallWaitsUntilOneOfTheFourEnds) {
  CallLimit limit(kCallLimit);
  std::vector<std::unique_ptr<CallPlace>> held;
  for (int i = 0; i < kCallLimit; ++i) held.push_back(std::make_unique<CallPlace>(limit));

  // Atomic because the thread sets it while the test polls it.
  std::atomic<bool> fifth_started = false;
  std::thread fifth([&] {
    CallPlace place(limit);
    fifth_started = true;
  });
  // Still waiting while all four are taken.
  EXPECT_FALSE(test::eventually([&] { return fifth_started.load(); }, std::chrono::milliseconds(100)));
  // Destroying one held place is what lets the waiting thread go on.
  held.pop_back();
  EXPECT_TRUE(test::eventually([&] { return fifth_started.load(); }));
  fifth.join();
  // The fifth place ended with its thread, so only the places left in held still count.
  EXPECT_EQ(limit.in_flight(), kCallLimit - 1);
}

TEST(CallLimit, AFailingCallGivesItsPlaceBack) {
  CallLimit limit(1);
  try {
    // The place is given back while the exception unwinds the block, before the handler runs.
    CallPlace place(limit);
    throw std::runtime_error("call failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(limit.in_flight(), 0);
  limit.release();  // never below zero
  EXPECT_EQ(limit.in_flight(), 0);
}

TEST(CallLog, LinesNameTheCommandAndKeepOneLinePerFailure) {
  test::TempDir dir;
  const auto log = dir.path() / "bossroom-calls.log";
  auto status = json::Value::object();
  status.set("cmd", json::Value("status"));
  auto number_cmd = json::Value::object();
  number_cmd.set("cmd", json::Value(std::uint64_t{7}));

  log_failed_call(log, status, "offline", 0);
  // One day plus 3661 seconds gives 01:01:01 on the second day. The command is shown only if it is
  // a string under cmd in an object; a bare string or a number gives a question mark.
  log_failed_call(log, json::Value("status"), "two\r\nlines", 86400 + 3661);
  log_failed_call(log, number_cmd, "x", 0);
  EXPECT_EQ(test::read(log),
            "1970-01-01 00:00:00 UTC  status: offline\n"
            "1970-01-02 01:01:01 UTC  ?: two  lines\n"
            "1970-01-01 00:00:00 UTC  ?: x\n");
}

TEST(CallLog, ALogOverItsLimitMovesAsideBeforeTheNextLine) {
  struct Case {
    std::uintmax_t size;
    bool moved;
  };
  // A log exactly at the limit still takes the line, and one byte more moves it aside first.
  for (const Case c : {Case{kCallLogLimit, false}, Case{kCallLogLimit + 1, true}}) {
    SCOPED_TRACE(c.size);
    test::TempDir dir;
    const auto log = dir.path() / "bossroom-calls.log";
    test::write(log, std::string(c.size, 'x'));
    // An older moved log is already there, to show that a move replaces it and that no move leaves
    // it as it was.
    test::write(dir.path() / "bossroom-calls.log.old", "older");
    log_failed_call(log, json::Value(nullptr), "offline", 0);
    const std::string line = "1970-01-01 00:00:00 UTC  ?: offline\n";
    if (c.moved) {
      EXPECT_EQ(test::read(log), line);
      EXPECT_EQ(std::filesystem::file_size(dir.path() / "bossroom-calls.log.old"), c.size);
    } else {
      EXPECT_EQ(std::filesystem::file_size(log), c.size + line.size());
      EXPECT_EQ(test::read(dir.path() / "bossroom-calls.log.old"), "older");
    }
  }
}

}  // namespace
}  // namespace korvan::desktop
