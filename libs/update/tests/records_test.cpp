/*
 * Fixes the format and life of the JSON records in the update folder: which texts are accepted,
 * which bytes are written, and when a record is replaced, consumed or out of date. Most tests hand
 * a temporary directory straight to the functions and walk a table of cases, rewriting one file
 * per round. Two reading rules recur: a missing key takes its default, while one bad value voids
 * the whole record. Ages and stamps come from a manual clock, so limits are tested to the second.
 * The last tests cover the run lock, which lasts as long as its holder object, and the folder
 * paths taken from the environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "korvan/base/clock.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/update/folder.hpp"

namespace korvan::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A manual clock at a given Unix second.
std::shared_ptr<ManualClock> clock_at(std::int64_t unix_s) {
  // The clock is set in milliseconds while records hold seconds: clock_at(600) sets 600000, and a
  // writer then stamps "at": 600.
  auto c = std::make_shared<ManualClock>();
  c->set_wall_ms(unix_s * 1000);
  return c;
}

// How each reading rule treats a file: the record read, or none.
TEST(UpdateRecords, ReadingRules) {
  test::TempDir dir;
  // Two bytes of object and 65534 spaces make exactly 65536. Trailing spaces are allowed, so size
  // alone decides between this text and the one a byte longer.
  const std::string padded_65536 = "{}" + std::string(65534, ' ');
  struct Case {
    const char* name;
    std::string text;
    std::optional<Request> want;
  };
  // A number is judged by how it is written: 1e3 and 1.0 are whole values, yet refused. A repeated
  // key is refused even when both values agree. Keys of another case count as unknown, so "AT":
  // "x" does no harm although "at" as a string would. The "at" nested inside "o" is ignored too,
  // and the outer one gives 7.
  const Case cases[] = {
      {"empty object", "{}", Request{}},
      {"both keys", "{\"force\": true, \"at\": 600}", Request{true, 600}},
      {"largest u64", "{\"at\": 18446744073709551615}", Request{false, 18446744073709551615ull}},
      {"beyond u64", "{\"at\": 18446744073709551616}", std::nullopt},
      {"at twice", "{\"at\": 1, \"at\": 2}", std::nullopt},
      {"force twice", "{\"force\": true, \"force\": true}", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"text after the value", "{} x", std::nullopt},
      {"a second value", "{}{}", std::nullopt},
      {"white space around", " \t\r\n{}\n\r\t ", Request{}},
      {"form feed is not white space", "{}\f", std::nullopt},
      {"exactly 65536 bytes", padded_65536, Request{}},
      {"65537 bytes", padded_65536 + " ", std::nullopt},
      {"at -1", "{\"at\": -1}", std::nullopt},
      {"at 1.5", "{\"at\": 1.5}", std::nullopt},
      {"at 1e3", "{\"at\": 1e3}", std::nullopt},
      {"at 1.0", "{\"at\": 1.0}", std::nullopt},
      {"at as a string", "{\"at\": \"123\"}", std::nullopt},
      {"at null", "{\"at\": null}", std::nullopt},
      {"force as 0", "{\"force\": 0}", std::nullopt},
      {"keys compared exactly", "{\"Force\": 5, \"AT\": \"x\"}", Request{}},
      {"unknown keys of any type",
       "{\"x\": [1, {\"y\": null}], \"o\": {\"at\": \"no\"}, \"s\": \"t\", \"n\": -2.5, \"b\": false, \"z\": null, "
       "\"at\": 7}",
       Request{false, 7}},
      {"an array", "[true, 600]", std::nullopt},
      {"a number", "600", std::nullopt},
      {"null", "null", std::nullopt},
      {"empty file", "", std::nullopt},
      {"not JSON", "force=true", std::nullopt},
      {"cut short", "{\"force\": true", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every case reuses the same file, so the name is printed on failure to tell which text was in
    // it.
    test::write(dir.path() / "request.json", c.text);
    EXPECT_EQ(read_request(dir.path()), c.want) << c.name;
  }
}

TEST(UpdateRecords, SettingsAndStatusDefaults) {
  test::TempDir dir;
  // Several levels of the path are missing, not just the record. The readers must answer with
  // nothing or with defaults rather than fail.
  const auto folder = dir.path() / "no" / "such" / "folder";
  // Nothing there at all.
  EXPECT_EQ(read_update_settings(folder, file::settings), std::nullopt);
  EXPECT_EQ(read_request(folder), std::nullopt);
  EXPECT_FALSE(request_pending(folder));
  EXPECT_EQ(read_status(folder), Status{});
  EXPECT_FALSE(in_call(folder));

  // The wrong type in one key loses the other key as well: "auto_app": 0 gives no settings at all,
  // not a record with auto_server on.
  struct Case {
    const char* text;
    std::optional<Settings> want;
  } settings[] = {
      {"{}", Settings{true, true}},
      {"{\"auto_app\": false}", Settings{false, true}},
      {"{\"auto_app\": 0}", std::nullopt},
      {"{\"auto_server\": false, \"auto_app\": true}", Settings{true, false}},
  };
  for (const auto& c : settings) {
    test::write(dir.path() / "settings.json", c.text);
    EXPECT_EQ(read_update_settings(dir.path(), file::settings), c.want) << c.text;
  }

  // read_status has no "none" result, so a refused record shows as Status{}. In the first case a
  // null detail also discards the valid "checking"; null is accepted for version. The empty state
  // is a real word and keeps its "at" of 5, whereas an unknown word drops that 5 too.
  struct StatusCase {
    const char* text;
    Status want;
  } statuses[] = {
      {"{\"state\": \"checking\", \"detail\": null}", Status{}},
      {"{\"state\": \"done\", \"version\": null}", Status{RunState::done, std::nullopt, "", 0, 0, 0, 0}},
      {"{\"state\": \"done\"}", Status{RunState::done, std::nullopt, "", 0, 0, 0, 0}},
      {"{\"version\": 2}", Status{}},
      {"{\"state\": \"verified\", \"version\": \"1.7.0\", \"detail\": \"d\", \"at\": 1, \"last_check\": 2, "
       "\"done\": 3, \"total\": 4}",
       Status{RunState::verified, "1.7.0", "d", 1, 2, 3, 4}},
      {"{\"state\": \"\", \"at\": 5}", Status{RunState::none, std::nullopt, "", 5, 0, 0, 0}},
      // A word no run writes, or one of another case, is no record.
      {"{\"state\": \"rebooting\", \"at\": 5}", Status{}},
      {"{\"state\": \"Done\", \"at\": 5}", Status{}},
      {"{\"state\": 3, \"at\": 5}", Status{}},
  };
  for (const auto& c : statuses) {
    test::write(dir.path() / "status.json", c.text);
    EXPECT_EQ(read_status(dir.path()), c.want) << c.text;
  }
}

// Each state is written as the word the programs show and reads back as itself.
TEST(UpdateRecords, EveryStateKeepsItsWord) {
  test::TempDir dir;
  const std::pair<RunState, std::string_view> words[] = {
      {RunState::none, ""},
      {RunState::checking, "checking"},
      {RunState::offline, "offline"},
      {RunState::bad_answer, "bad_answer"},
      {RunState::no_source, "no_source"},
      {RunState::up_to_date, "up_to_date"},
      {RunState::available, "available"},
      {RunState::waiting, "waiting"},
      {RunState::downloading, "downloading"},
      {RunState::bad_file, "bad_file"},
      {RunState::verified, "verified"},
      {RunState::bad_signature, "bad_signature"},
      {RunState::announced, "announced"},
      {RunState::closing, "closing"},
      {RunState::app_open, "app_open"},
      {RunState::installing, "installing"},
      {RunState::done, "done"},
      {RunState::failed, "failed"},
  };
  for (const auto& [state, word] : words) {
    Status s;
    s.state = state;
    // A nonzero time sets the record apart from the defaults. Without it, RunState::none would
    // compare equal even if the read had failed.
    s.at = 9;
    ASSERT_TRUE(write_status(dir.path(), s));
    // The bytes are checked besides the round trip, because a word misspelt alike in writer and
    // reader would still read back as itself.
    EXPECT_TRUE(test::read(dir.path() / "status.json").starts_with("{\n  \"state\": \"" + std::string(word) + "\",\n"))
        << word;
    EXPECT_EQ(read_status(dir.path()), s) << word;
  }
}

TEST(UpdateRecords, WriterBytes) {
  test::TempDir dir;
  const auto clock = clock_at(600);
  // None of these directories exist; the first write must make all of them.
  const auto folder = dir.path() / "made" / "with" / "parents";
  ASSERT_TRUE(write_request(folder, false, *clock));
  const std::string request = test::read(folder / "request.json");
  EXPECT_EQ(request, "{\n  \"force\": false,\n  \"at\": 600\n}");
  // The 33 bytes end at the closing brace, so no newline follows the record.
  EXPECT_EQ(request.size(), 33u);

  Status s;
  s.state = RunState::failed;
  s.detail = "a\"b\\c\td\x01" "e\xC3\xA9\xE2\x82\xAC\b\f\n\r\x1f";
  // The largest 64-bit value shows that numbers do not pass through a double, which would round it
  // up to 2^64.
  s.at = 18446744073709551615ull;
  ASSERT_TRUE(write_status(folder, s));
  EXPECT_EQ(test::read(folder / "status.json"),
            "{\n  \"state\": \"failed\",\n  \"version\": null,\n"
            "  \"detail\": \"a\\\"b\\\\c\\td\\u0001e\xC3\xA9\xE2\x82\xAC\\b\\f\\n\\r\\u001f\",\n"
            "  \"at\": 18446744073709551615,\n  \"last_check\": 0,\n  \"done\": 0,\n  \"total\": 0\n}");
  EXPECT_EQ(read_status(folder), s);

  ASSERT_TRUE(write_json(folder, file::settings, Settings{false, true}));
  EXPECT_EQ(test::read(folder / "settings.json"), "{\n  \"auto_app\": false,\n  \"auto_server\": true\n}");
  ASSERT_TRUE(write_json(folder, file::in_call, InCall{5}));
  EXPECT_EQ(test::read(folder / "in-call.json"), "{\n  \"at\": 5\n}");
  // No temporary stays behind.
  std::size_t files = 0;
  // The four are request, status, settings and in-call. A temporary left by any of the writes
  // would raise the count.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 4u);
}

TEST(UpdateRecords, TakeAndRequeue) {
  test::TempDir dir;
  const auto clock = clock_at(1000);
  // Garbage is consumed too.
  test::write(dir.path() / "request.json", "\x01garbage");
  // request_pending goes by the file's presence, not its content. Taking must therefore remove
  // garbage as well, or the folder would look pending for good.
  EXPECT_TRUE(request_pending(dir.path()));
  EXPECT_EQ(take_request(dir.path()), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "request.json"));
  EXPECT_FALSE(request_pending(dir.path()));
  EXPECT_EQ(take_request(dir.path()), std::nullopt);

  // Requeueing joins the two flags: a stored true with a new false stays true, so a forced request
  // is not weakened. Writing simply replaces: the same pair gives false. A missing or unreadable
  // record counts as not forced.
  struct Case {
    const char* name;
    std::optional<bool> stored;  // force of the request already there
    bool requeue;                // requeue_request, else write_request
    bool force;
    bool want;
  } cases[] = {
      {"requeue keeps a stored force", true, true, false, true},
      {"write replaces a stored force", true, false, false, false},
      {"requeue with force", false, true, true, true},
      {"requeue over nothing", std::nullopt, true, false, false},
      {"requeue over garbage", std::nullopt, true, true, true},
  };
  for (const auto& c : cases) {
    fs::remove(dir.path() / "request.json");
    if (c.stored) {
      ASSERT_TRUE(write_json(dir.path(), file::request, Request{*c.stored, 5}));
    }
    // This row has the same empty "stored" as the one before it, so it is picked out by name.
    // Renaming it would turn it into a second test of an absent file.
    if (std::string(c.name) == "requeue over garbage") test::write(dir.path() / "request.json", "[");
    // Moving the clock each round gives a new expected stamp, 1001 in the first. A requeue that
    // kept the stored time of 5, or an earlier round's, would be caught.
    clock->advance(1s);
    ASSERT_TRUE(c.requeue ? requeue_request(dir.path(), c.force, *clock) : write_request(dir.path(), c.force, *clock));
    const auto taken = take_request(dir.path());
    ASSERT_TRUE(taken) << c.name;
    EXPECT_EQ(taken->force, c.want) << c.name;
    EXPECT_EQ(taken->at, clock->unix_seconds()) << c.name;
  }
}

TEST(UpdateRecords, InCallFreshness) {
  test::TempDir dir;
  const std::uint64_t now = 1'700'000'000;
  const auto clock = clock_at(static_cast<std::int64_t>(now));
  // The window is open on the old side and closed on the future side: 120 seconds old is stale,
  // 120 seconds ahead still counts, 121 does not. The limit ahead keeps a mark with a wildly wrong
  // time from holding for long. A record without "at" falls to its default and is stale.
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool want;
  } cases[] = {
      {"119 s old", "{\"at\": " + std::to_string(now - 119) + "}", true},
      {"120 s old", "{\"at\": " + std::to_string(now - 120) + "}", false},
      {"just now", "{\"at\": " + std::to_string(now) + "}", true},
      {"a lifetime ahead", "{\"at\": " + std::to_string(now + 120) + "}", true},
      {"further ahead, stale", "{\"at\": " + std::to_string(now + 121) + "}", false},
      {"far in the future, stale", "{\"at\": " + std::to_string(now + 5000) + "}", false},
      {"no at", "{}", false},
      {"unreadable", "{\"at\": \"now\"}", false},
      {"absent", std::nullopt, false},
  };
  for (const auto& c : cases) {
    fs::remove(dir.path() / "in-call.json");
    if (c.text) test::write(dir.path() / "in-call.json", *c.text);
    EXPECT_EQ(in_call(dir.path(), *clock), c.want) << c.name;
  }
  // The same mark lapses as the clock moves on.
  ASSERT_TRUE(write_json(dir.path(), file::in_call, InCall{now}));
  // The file is left alone here and the clock moves instead: 119 seconds after the mark it holds,
  // and one second more ends it.
  clock->advance(119s);
  EXPECT_TRUE(in_call(dir.path(), *clock));
  clock->advance(1s);
  EXPECT_FALSE(in_call(dir.path(), *clock));
}

// The folder is open to every local user: a status of someone else's is
// not the updater's and reads as the defaults (a "closing" in it closes no
// program), while the records users write count from anyone.
TEST(UpdateRecords, OnlyTheUpdatersStatusCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  test::TempDir dir;
  const Status closing{RunState::closing, "1.7.0", "", 1'700'000'000, 1'700'000'000, 0, 0};
  ASSERT_TRUE(write_status(dir.path(), closing));
  ASSERT_TRUE(write_request(dir.path(), true));
  ASSERT_TRUE(write_json(dir.path(), file::settings, Settings{false, false}));
  // The read before the change of owner is the control: the content stays the same, so ownership
  // alone explains the defaults that come back afterwards.
  EXPECT_EQ(read_status(dir.path()), closing);
  for (const auto name : {file::status, file::request, file::settings})
    ASSERT_EQ(::chown((dir.path() / name).c_str(), 4242, 4242), 0);
  EXPECT_EQ(read_status(dir.path()), Status{});
  // The fallback Request is not forced, so a request that was refused for its owner would fail
  // this check too.
  EXPECT_EQ(read_request(dir.path()).value_or(Request{}).force, true);
  EXPECT_EQ(read_update_settings(dir.path(), file::settings), (Settings{false, false}));
}

// A temporary that cannot be made (its name is too long for the file
// system) fails with the system's text and leaves the old record whole.
TEST(UpdateRecords, FailedWriteKeepsTheOldRecord) {
  test::TempDir dir;
  // The name is 245 bytes, within the usual limit of 255, so the old record itself can be created.
  // The temporary's name is longer and crosses the limit.
  const std::string name = std::string(240, 'r') + ".json";
  const std::string old = "{\n  \"force\": true,\n  \"at\": 1\n}";
  test::write(dir.path() / name, old);
  auto r = write_json(dir.path(), name, Request{false, 2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), os_text(ENAMETOOLONG));
  EXPECT_EQ(test::read(dir.path() / name), old);
  // write_json and read_json take any file name, which is what lets the test use this one. The old
  // record must still parse as well as match byte for byte.
  EXPECT_EQ(read_json<Request>(dir.path(), name), (Request{true, 1}));

  // A folder that cannot be made.
  test::write(dir.path() / "plain", "x");
  // "plain" is a file, so it cannot serve as a parent directory and the system answers ENOTDIR.
  auto blocked = write_status(dir.path() / "plain" / "update", Status{});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), os_text(ENOTDIR));
}

TEST(UpdateRecords, RunLock) {
  test::TempDir dir;
  const auto updates = dir.path() / "machine" / "updates";
  {
    // The returned object holds the lock until the end of this block, so it must stay in a named
    // variable while the second attempt is made. That attempt is refused at once with busy, even
    // within the same process.
    auto first = lock_run(updates);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(test::mode_of(updates), 0700u);
    auto second = lock_run(updates);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, Error::Kind::busy);
  }
  // The file stays on disk and blocks nothing.
  EXPECT_TRUE(fs::exists(updates / "run.lock"));
  // The file is empty and outlives the lock, so neither its presence nor its content tells whether
  // a run is going on. Only trying to lock does.
  EXPECT_EQ(test::read(updates / "run.lock"), "");
  EXPECT_TRUE(lock_run(updates));
}

TEST(UpdateRecords, Folders) {
  const char* old = std::getenv("KORVAN_MACHINE_DIR");
  // The value is copied because the pointer from getenv may no longer be valid once the variable
  // is changed. The optional keeps "not set" apart from "set to nothing", so the end of the test
  // can restore either.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("KORVAN_MACHINE_DIR");
  // These checks are EXPECT rather than ASSERT: a failing ASSERT would leave the test before the
  // environment is put back, and later tests would see the changed folder.
  EXPECT_EQ(update_dir(), fs::path("/var/lib/korvan/update"));
  EXPECT_EQ(updates_dir(), fs::path("/var/lib/korvan/updates"));
  ::setenv("KORVAN_MACHINE_DIR", "/tmp/elsewhere", 1);
  EXPECT_EQ(update_dir(), fs::path("/tmp/elsewhere/update"));
  EXPECT_EQ(updates_dir(), fs::path("/tmp/elsewhere/updates"));
  // Asking for a path creates nothing on disk.
  EXPECT_FALSE(fs::exists("/tmp/elsewhere"));
  if (saved)
    ::setenv("KORVAN_MACHINE_DIR", saved->c_str(), 1);
  else
    ::unsetenv("KORVAN_MACHINE_DIR");
}

}  // namespace
}  // namespace korvan::update
