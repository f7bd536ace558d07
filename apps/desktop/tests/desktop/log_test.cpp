/*
 * Checks the app log by reading back the files it writes: line layout, rotation, masking of the
 * home folder, unwritable files and two processes writing at once. The log path can be set once
 * per process, so the fixture's tests share the folder from log_folder, and SetUp deletes it
 * before each of them. Since log_folder also sets the path, the test for an unset path skips
 * itself when another test came first. Date formatting and address masking are checked on plain
 * strings, without the log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "korvan/desktop/log.hpp"
#include "support.hpp"

namespace korvan::desktop {
namespace {

using test::lines_of;
using test::log_folder;
using test::messages_of;
namespace fs = std::filesystem;

// "yyyy-mm-dd hh:mm:ss UTC " in front of the message.
bool stamped(std::string_view line, std::string_view message) {
  // A 0 stands for any digit, and the other characters stand for themselves. Only the layout is
  // checked, so a month of 99 would pass.
  constexpr std::string_view shape = "0000-00-00 00:00:00 UTC ";
  // The exact length comes first, which keeps the indexing and the substr below within the line.
  if (line.size() != shape.size() + message.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  return line.substr(shape.size()) == message;
}

// "writer K line N <40 times a or b> end", as the two writers write it.
bool writer_line(std::string_view line) {
  // The time stamp takes 24 characters. A shorter line is refused here, as substr would throw on
  // it.
  if (line.size() < 24) return false;
  const std::string_view msg = line.substr(24);
  for (int k = 0; k < 2; ++k) {
    const std::string head = "writer " + std::to_string(k) + " line ";
    if (!msg.starts_with(head)) continue;
    // The number runs from the end of the head to the next blank, and from that blank on the text
    // must equal the tail exactly.
    const auto blank = msg.find(' ', head.size());
    if (blank == std::string_view::npos) return false;
    const std::string n(msg.substr(head.size(), blank - head.size()));
    // Writer 0 fills with a and writer 1 with b, so a line mixed from both matches neither form.
    const std::string tail = " " + std::string(40, static_cast<char>('a' + k)) + " end";
    return !n.empty() && n.find_first_not_of("0123456789") == std::string::npos && msg.substr(blank) == tail &&
           stamped(line, msg);
  }
  return false;
}

// Gives each test an absent log folder and puts HOME back afterwards, because the masking test
// changes it for the whole process.
class AppLog : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = log_folder();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    const char* home = std::getenv("HOME");
    // An unset HOME stays nullopt, so that TearDown removes the variable again and does not set it
    // to an empty text.
    if (home) saved_home_ = home;
  }
  void TearDown() override {
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  fs::path log() const { return folder_ / "app.log"; }
  fs::path old() const { return folder_ / "app.old.log"; }
  // Writes exactly the given number of bytes, line break included. The number must be at least 1,
  // since 0 would wrap around in the subtraction.
  void fill(std::size_t bytes) {
    fs::create_directories(folder_);
    std::ofstream(log(), std::ios::binary) << std::string(bytes - 1, 'x') << '\n';
  }
  fs::path folder_;
  std::optional<std::string> saved_home_;
};

TEST(AppLogUnset, WritesNothingBeforeThePathIsSet) {
  if (!log_path().empty()) GTEST_SKIP() << "the path of this process is already set";
  app_log("lost");  // nothing to check but that it returns
  EXPECT_TRUE(log_path().empty());
}

TEST_F(AppLog, LineFormatAndAMissingFolderMadeByTheFirstLine) {
  ASSERT_FALSE(fs::exists(folder_));
  app_log("start 1.6.0 pid 1 args []");
  const auto lines = lines_of(korvan::test::read(log()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(stamped(lines[0], "start 1.6.0 pid 1 args []")) << lines[0];
  EXPECT_EQ(korvan::test::read(log()).back(), '\n');
  // A second path is refused and the first stays in force.
  EXPECT_FALSE(set_log_path(folder_ / "other.log"));
  EXPECT_EQ(log_path(), folder_ / "app.log");
}

TEST(FormatUtc, CalendarDates) {
  // Times before 1970 are held at the epoch, so -5 gives the same text as 0. The others cover the
  // leap day of 2000 and the last second with a four-digit year.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "1970-01-01 00:00:00"},          {-5, "1970-01-01 00:00:00"},
      {1741122429, "2025-03-04 21:07:09"}, {951782400, "2000-02-29 00:00:00"},
      {253402300799, "9999-12-31 23:59:59"},
  };
  for (const auto& [secs, text] : cases) {
    std::string out;
    format_utc(out, secs);
    EXPECT_EQ(out, text) << secs;
  }
}

TEST_F(AppLog, RotatesOnlyPastTheLimit) {
  // The size is judged before the new line is added. At 65536 bytes the line still goes into the
  // same file, which then exceeds the limit; at 65537 the file moves aside whole and the line
  // starts a new one.
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    SCOPED_TRACE(size);
    std::error_code ec;
    // Without this, an old file from an earlier round could pass for a rotation.
    fs::remove(old(), ec);
    fill(size);
    app_log("next");
    if (size == 65536) {
      EXPECT_FALSE(fs::exists(old()));
      EXPECT_GT(fs::file_size(log()), 65536u);
    } else {
      ASSERT_TRUE(fs::exists(old()));
      EXPECT_EQ(fs::file_size(old()), 65537u);
      EXPECT_EQ(messages_of(log()), std::vector<std::string>{"next"});
    }
  }
}

TEST_F(AppLog, MasksTheHomeFolderExactlyAndTurnsLineBreaksIntoBlanks) {
  struct Case {
    const char* home;  // nullptr: unset
    std::string message, logged;
  };
  // The home folder is matched with its case, and the placeholder is the same on Linux. Each line
  // break character becomes one blank, so \r\n leaves two.
  const Case cases[] = {
      {"/home/ann", "/home/ann/x and /home/ann", "%USERPROFILE%/x and %USERPROFILE%"},
      {"/home/ann", "/HOME/ANN/x", "/HOME/ANN/x"},
      {"", "/home/ann/x", "/home/ann/x"},
      {nullptr, "/home/ann/x", "/home/ann/x"},
      {"/home/ann", "a\nb\r\nc", "a b  c"},
  };
  for (const auto& c : cases) {
    if (c.home)
      ::setenv("HOME", c.home, 1);
    else
      ::unsetenv("HOME");
    std::error_code ec;
    fs::remove(log(), ec);
    app_log(c.message);
    EXPECT_EQ(messages_of(log()), std::vector<std::string>{c.logged}) << c.message;
  }
}

TEST_F(AppLog, AnUnwritableLogLosesTheLineAndNothingElse) {
  fs::create_directories(folder_);
  // A folder where the file should be: refused even for root.
  fs::create_directories(log());
  app_log("lost");
  EXPECT_TRUE(fs::is_directory(log()));
  // Clears the way for a plain file. remove takes only an empty folder, so this also fails if
  // something was written inside.
  fs::remove(log());
  std::ofstream(log()) << "";
  ::chmod(log().c_str(), 0444);
  app_log("maybe");  // root may still write; either way the caller goes on
  if (::geteuid() != 0) {
    EXPECT_EQ(fs::file_size(log()), 0u);
  }
  ::chmod(log().c_str(), 0644);
  // Logging works again as soon as the file is writable, without setting the path anew.
  app_log("after");
  EXPECT_EQ(messages_of(log()).back(), "after");
}

TEST_F(AppLog, TwoProcessesAppendingTearNoLine) {
  fs::create_directories(folder_);
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    // Both children inherit the path that SetUp set, so they append to and rotate the same files.
    children[k] = ::fork();
    ASSERT_GE(children[k], 0);
    // The child leaves through _exit, so it neither goes on with the test nor runs the destructors
    // that would delete the shared folder.
    if (children[k] == 0) {
      for (int i = 0; i < 1000; ++i)
        app_log("writer " + std::to_string(k) + " line " + std::to_string(i) + " " + std::string(40, 'a' + k) + " end");
      ::_exit(0);
    }
  }
  for (pid_t c : children) {
    int status = 0;
    ::waitpid(c, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A line has up to 87 bytes, so 2000 lines make about 170 KB and force rotation. One file moved
  // aside at the limit holds some 750 lines, which is well above the 500 asked for.
  std::size_t count = 0;
  for (const auto& file : {old(), log()}) {
    for (const auto& l : lines_of(korvan::test::read(file))) {
      ++count;
      EXPECT_TRUE(writer_line(l)) << l;
    }
  }
  // Rotation by both writers may drop an older file; most lines remain.
  EXPECT_GT(count, 500u);
}

TEST(RedactAddresses, Words) {
  // Punctuation around a word survives, and a port goes with its address. Text that is not a valid
  // address stays whole: port 70000 is out of range, 01 has a leading zero and 1.2.3 is too short.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"192.168.1.20", "<address>"},
      {"(192.168.1.20)", "(<address>)"},
      {"192.168.1.20:33700,", "<address>,"},
      {"10.0.0.5:33700", "<address>"},
      {"::1", "<address>"},
      {"2001:db8::1.", "<address>."},
      {"[::1]", "[<address>]"},
      // An IPv6 socket address keeps its brackets inside the address.
      {"[2001:db8::1]:33700", "<address>"},
      {"([2001:db8::1]:33700),", "(<address>),"},
      {"relay:abcd1234ef", "relay:abcd1234ef"},
      {"example.com", "example.com"},
      {"example.com:33700", "example.com:33700"},
      {"1.2.3", "1.2.3"},
      {"1.2.3.4:70000", "1.2.3.4:70000"},
      {"01.2.3.4", "01.2.3.4"},
      {"", ""},
      {"(),", "(),"},
  };
  for (const auto& [word, out] : cases) EXPECT_EQ(redact_addresses(word), out) << word;
  // Masks word by word and keeps the blanks between the words, here two before "now".
  EXPECT_EQ(redact_text("lost 10.0.0.5:33700  now"), "lost <address>  now");
  EXPECT_EQ(redact_text(""), "");
}

}  // namespace
}  // namespace korvan::desktop
