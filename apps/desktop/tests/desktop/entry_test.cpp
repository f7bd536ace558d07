// The real program, without a display: every start ends in the start
// failure, which is enough to see the start line and the mode chosen.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "korvan/desktop/entry.hpp"
#include "korvan/testing/eventually.hpp"
#include "support.hpp"

namespace korvan::desktop {
namespace {

using test::messages_of;
namespace fs = std::filesystem;

// Pairs one finished run with the messages its log held once the program had ended. A process that
// the program started may still append to the file later, so a test about such a copy has to read
// the log again.
struct Started {
  test::RunResult result;
  std::vector<std::string> log;
};

// Runs a program with its data, home and runtime folders inside dir and waits for its end. The
// fixed entries go behind the caller's env, and run applies changes in order, so a fixed name wins
// if both give it.
Started start(const korvan::test::TempDir& dir, const std::string& bin, const std::vector<std::string>& args,
              std::vector<std::string> env = {}) {
  // A bare name removes the variable. Without DISPLAY and WAYLAND_DISPLAY the program finds no
  // screen, even when the tests run on a desktop.
  env.insert(env.end(), {"DISPLAY", "WAYLAND_DISPLAY", "KORVAN_DATA_DIR=" + dir.path().string(),
                         "HOME=" + (dir.path() / "home").string(), "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                         // the Boss Room's lock and socket stay in the test's folder
                         "XDG_RUNTIME_DIR=" + (dir.path() / "run").string()});
  // The run has to come before the log is read, since run returns only after the child has ended.
  Started s{test::run(bin, args, env), {}};
  s.log = messages_of(dir.path() / "client" / "app.log");
  return s;
}

// Compares whole messages, so a line that merely contains the text does not count.
bool has(const std::vector<std::string>& log, std::string_view line) {
  return std::ranges::find(log, line) != log.end();
}

// The pid of a start line ("start <version> pid <pid> args [...]").
pid_t pid_of_start_line(const std::string& start_line) {
  // For "start 1.6.0 pid 42 args []" the number begins five characters after the match, and atol
  // stops at the blank behind 42. A line without the mark gives 0, which process_ended refuses.
  const auto at = start_line.find(" pid ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(start_line.c_str() + at + 5));
}

// Waits for a process that is not this one's child to end, up to a minute.
bool process_ended(pid_t pid) {
  if (pid <= 0) return false;
  // waitpid works only for own children, while a pidfd can be opened for another process and
  // becomes readable when that process ends.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process had already gone, which counts as ended. Other errors leave the
  // question open and give false.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // One ready descriptor means the end was seen. A timeout returns 0 and an error -1, and both
  // count as not ended.
  const bool gone = ::poll(&p, 1, 60000) == 1;
  ::close(fd);
  return gone;
}

// Runs the real program once for each argument list and checks the masked start line, then the log
// lines that tell which mode was taken.
TEST(StartLine, ArgumentsAreMaskedAndTheModeChosen) {
  struct Case {
    std::vector<std::string> args;
    std::string args_text;
    bool boss_room;
    std::string boss_room_end = {};  // its exit line
  };
  // Known switches are logged as they are, and other words are masked. The link scheme is matched
  // in upper case too, so KORVAN:x is hidden as an invite link, but switches are exact: --Resume
  // and --tray2 both become <other>.
  const Case cases[] = {
      {{}, "[]", false},
      {{"--tray", "--boss-room"}, "[--tray --boss-room]", true, "exit: Boss Room could not start: cannot open display"},
      {{"--resume", "--boss-room"}, "[--resume --boss-room]", true,
       "exit: resume: the Boss Room was not open before the update"},
      {{"--tray"}, "[--tray]", false},
      {{"KORVAN:x"}, "[<invite link>]", false},
      {{"korvan://x"}, "[<invite link>]", false},
      {{"korvan:"}, "[<invite link>]", false},
      {{"korvan://"}, "[<invite link>]", false},
      {{"x", ""}, "[<other> <other>]", false},
      {{"--Resume", "--tray2", "korvan"}, "[<other> <other> <other>]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args_text);
    // A new folder for each case means that log[0] is this run's start line and that no marker is
    // left from the case before.
    korvan::test::TempDir dir;
    const auto s = start(dir, KORVAN_APP_BIN, c.args);
    EXPECT_EQ(s.result.status, 0);
    // The checks below index log[1], so a shorter log has to stop the test here.
    ASSERT_GE(s.log.size(), 2u);
    EXPECT_TRUE(s.log[0].starts_with("start 1.6.0 pid ")) << s.log[0];
    EXPECT_TRUE(s.log[0].ends_with(" args " + c.args_text)) << s.log[0];
    // Holds for --resume --boss-room as well: a Boss Room that is resumed must not start a further
    // one.
    EXPECT_FALSE(has(s.log, "resume: starting the Boss Room"));
    if (c.boss_room) {
      EXPECT_EQ(s.log[1], c.boss_room_end);
      EXPECT_EQ(s.log.size(), 2u);
      // Only the --tray case gets as far as the display and prints the message. The --resume case
      // ends earlier, because its folder holds no record of an open Boss Room.
      if (c.boss_room_end.ends_with("display")) {
        EXPECT_NE(s.result.err.find("The Boss Room could not start.\n\ncannot open display\n\n"
                                    "Is the WebKitGTK 4.1 web view installed?"),
                  std::string::npos)
            << s.result.err;
      }
    } else {
      // The window mode may log more between these two lines, so the exit line is looked up at the
      // end and not at a fixed index.
      EXPECT_EQ(s.log[1], "window opening");
      EXPECT_EQ(s.log.back(), "exit: could not start: cannot open display");
      EXPECT_NE(s.result.err.find("Korvan could not start.\n\ncannot open display\n\n"
                                  "Is the WebKitGTK 4.1 web view installed?"),
                std::string::npos)
          << s.result.err;
      // The open marker is still there after the failed start.
      EXPECT_TRUE(fs::exists(dir.path() / "client" / "open"));
    }
  }
}

// With --resume alone the program starts a Boss Room copy and then ends by itself, as nothing
// records that the app was open. Both processes write to the same app.log.
TEST(StartLine, ResumeWithoutMarkerOpensNoWindowAndStartsOneBossRoomCopy) {
  korvan::test::TempDir dir;
  auto s = start(dir, KORVAN_APP_BIN, {"--resume"});
  EXPECT_EQ(s.result.status, 0);
  // The copy may already have added lines, so beyond the first two the test searches the log and
  // does not rely on positions.
  ASSERT_GE(s.log.size(), 3u);
  EXPECT_TRUE(s.log[0].ends_with(" args [--resume]"));
  EXPECT_EQ(s.log[1], "resume: starting the Boss Room");
  EXPECT_TRUE(has(s.log, "exit: resume: the app was not open before the update"));
  EXPECT_FALSE(has(s.log, "window opening"));
  EXPECT_FALSE(fs::exists(dir.path() / "client" / "open"));
  // The copy runs on its own; wait for its end line.
  const auto log = dir.path() / "client" / "app.log";
  EXPECT_TRUE(korvan::test::eventually(
      [&] { return has(messages_of(log), "exit: resume: the Boss Room was not open before the update"); },
      std::chrono::seconds(60)));
  const auto copy_line = [](const std::string& l) {
    return l.starts_with("start ") && l.ends_with(" args [--boss-room --tray --resume]");
  };
  // The iterator found below points into this vector, so it is kept, and the later reading goes
  // into another one.
  const auto first = messages_of(log);
  const auto line = std::ranges::find_if(first, copy_line);
  ASSERT_NE(line, first.end());
  // All it would log is written once its process is gone.
  EXPECT_TRUE(process_ended(pid_of_start_line(*line))) << *line;
  // Reading again after the copy has ended makes the counts final. Exactly one of each shows that
  // the copy, which also has --resume, did not start another.
  const auto all = messages_of(log);
  EXPECT_EQ(std::ranges::count_if(all, copy_line), 1);
  EXPECT_EQ(std::ranges::count(all, std::string("resume: starting the Boss Room")), 1);
}

// Raises faults at chosen start-up steps in the fixture program. A fault at step 4 leaves the
// start line alone, and the same fault at step 5 adds a panic line, so the hook is in place
// between the two.
TEST(FaultHook, OnlyFaultsAfterItsInstallationLeaveTheExitLine) {
  struct Case {
    std::string fault;
    std::string line;  // empty: no panic line
  };
  const Case cases[] = {
      {"terminate:4", ""},
      {"terminate:5", "fixture_app.cpp:"},
      {"segv:5", "SIGSEGV:0"},
      {"overflow:5", "SIGSEGV:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    korvan::test::TempDir dir;
    const auto s = start(dir, KORVAN_FIXTURE_BIN, {}, {"KORVAN_TEST_FAULT=" + c.fault});
    // Either a failing exit status or 128 plus a signal number satisfies this.
    EXPECT_NE(s.result.status, 0);
    ASSERT_FALSE(s.log.empty());
    EXPECT_TRUE(s.log[0].starts_with("start "));
    // Counts over the whole log, so a fault reported twice would show as 2.
    const auto panics = std::ranges::count_if(s.log, [](const std::string& l) { return l.starts_with("exit: panic"); });
    if (c.line.empty()) {
      EXPECT_EQ(panics, 0);
      EXPECT_EQ(s.log.size(), 1u);
    } else {
      EXPECT_EQ(panics, 1);
      ASSERT_EQ(s.log.size(), 2u);
      EXPECT_TRUE(s.log[1].starts_with("exit: panic at ")) << s.log[1];
      EXPECT_NE(s.log[1].find(c.line), std::string::npos) << s.log[1];
    }
  }
}

// KORVAN_DATA_DIR is tried first and XDG_DATA_HOME only after it is unset. Both folders share one
// root and differ in the last part, client or server.
TEST(Folders, DataFolderAndDocuments) {
  ::setenv("KORVAN_DATA_DIR", "rel", 1);
  EXPECT_EQ(desktop_data_dir(), fs::path("rel") / "client");
  EXPECT_EQ(host_data_dir(), fs::path("rel") / "server");
  ::setenv("KORVAN_DATA_DIR", "", 1);
  EXPECT_EQ(desktop_data_dir(), fs::path("") / "client");
  ::unsetenv("KORVAN_DATA_DIR");
  // Where korvan-server --remote and korvan-cli look for the identity too.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // The text is copied because a later setenv may invalidate the pointer from getenv. The pointer
  // itself is afterwards only tested for null, to tell an unset variable from a set one.
  const std::string saved = xdg ? xdg : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(desktop_data_dir(), fs::path("/x/data/korvan/client"));
  EXPECT_EQ(host_data_dir(), fs::path("/x/data/korvan/server"));
  if (xdg) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  EXPECT_FALSE(documents_dir().empty());
}

TEST(Args, OpenLinkAndResume) {
  set_process_args({"KORVAN://abc", "korvan:/", "korvan://", "korvan://later", "--resume"});
  EXPECT_EQ(find_open_link(), "korvan://");
  EXPECT_TRUE(has_resume_arg());
  // A second call replaces the earlier list, so --resume is no longer found, and --resume2 does
  // not pass for it.
  set_process_args({"--resume2", "korvan:"});
  EXPECT_EQ(find_open_link(), std::nullopt);
  EXPECT_FALSE(has_resume_arg());
}

// The second write must replace the first, since the whole content is compared and not just its
// beginning.
TEST(BossRoomMarker, WindowOrTray) {
  korvan::test::TempDir dir;
  const auto p = dir.path() / "bossroom-open";
  write_bossroom_marker(p, true);
  EXPECT_EQ(korvan::test::read(p), "window");
  write_bossroom_marker(p, false);
  EXPECT_EQ(korvan::test::read(p), "tray");
  write_bossroom_marker(dir.path() / "missing" / "x", true);  // ignored
}

// dpkg replaces a running program by renaming a new file over it; the Boss
// Room and the server beside it are then still started from that path.
TEST(OwnProgram, StaysThePathTakenAtTheStartAfterTheFileIsReplaced) {
  const fs::path own = own_program();
  ASSERT_FALSE(own.empty());
  // The copy lies beside the original so that the rename stays on one file system and swaps the
  // file in one step.
  const fs::path fresh = own.string() + ".new";
  fs::copy_file(own, fresh, fs::copy_options::overwrite_existing);
  // The new file takes the place of the test program, so it has to stay executable.
  fs::permissions(fresh, fs::status(own).permissions());
  fs::rename(fresh, own);
  // On Linux the link of a replaced program reads as the old path with " (deleted)" behind it. A
  // path looked up only now would therefore name no existing file.
  ASSERT_NE(fs::read_symlink("/proc/self/exe"), own) << "the kernel names the replaced file otherwise";
  EXPECT_EQ(own_program(), own);
  EXPECT_TRUE(fs::exists(own_program()));
}

}  // namespace
}  // namespace korvan::desktop
