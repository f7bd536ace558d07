// The Boss Room process of the fixture program under Xvfb: one per data
// folder, its marker, its tray icon on a private session bus, and the party
// window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "korvan/base/json.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "window_fixture.hpp"

namespace korvan::app {
namespace {

using namespace xtest;

// Both are exact window titles, by which the X tools find the windows.
constexpr const char* kBossRoom = "Korvan Boss Room";
constexpr const char* kParty = "Korvan LAN party";

// Processes started here belong either in app_, which the base's helpers follow, or in others_,
// which TearDown kills. The tests follow a Boss Room from outside: through its marker file, its
// log, its exit code and what the X server shows.
class BossRoom : public Window {
 protected:
  void SetUp() override {
    Window::SetUp();
    // A failed ASSERT or a skip in the base only returns from the base's SetUp, so without this
    // line the rest would run on a half-made fixture.
    if (HasFatalFailure() || IsSkipped()) return;
    // The tray runs on a private session bus with a fake status area.
    const bool bus = on_path("dbus-run-session") &&
                     capture(std::string(kPython) + " -c 'from gi.repository import Gio' 2>&1 && echo ok").find("ok") !=
                         std::string::npos;
    if (!bus) {
      // In CI a missing tool is a failure, so the tray tests can't drop out unnoticed; elsewhere
      // it's only a skip.
      if (in_ci()) FAIL() << "dbus-run-session or python3-gi is missing";
      GTEST_SKIP() << "dbus-run-session or python3-gi is missing";
    }
    fs::create_directories(run_dir());
    // A runtime directory has to be open to its owner alone; programs may refuse one with wider
    // access.
    fs::permissions(run_dir(), fs::perms::owner_all);
  }
  void TearDown() override {
    ::unsetenv("KORVAN_MACHINE_DIR");
    // A room found through /proc is no child of this process: the kill still reaches it, and
    // waitpid then returns at once with an error. Children are reaped.
    for (const pid_t p : others_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    // Comes last, as the processes above still use the base's display and data folder.
    Window::TearDown();
  }

  // Inside the test's own folder, so the sockets of one test never meet those of another or of a
  // real session.
  fs::path run_dir() const { return dir_.path() / "run"; }
  // The file that records how the Boss Room is open: "window", "tray", or no file after the user
  // has closed it. A resume reads it to decide what to bring back.
  fs::path marker(const fs::path& folder) const { return folder / "client" / "bossroom-open"; }
  fs::path marker() const { return marker(dir_.path()); }

  // The fixture as the Boss Room, on the data folder `folder`; without a
  // session bus unless `bus` wraps it.
  std::vector<std::string> room_env(const fs::path& folder) const {
    std::vector<std::string> env = app_env();
    // Old entries go first; with two entries of one name it would depend on the reader which one
    // counts.
    std::erase_if(env, [](const std::string& e) {
      return e.starts_with("KORVAN_DATA_DIR=") || e.starts_with("DBUS_SESSION_BUS_ADDRESS=");
    });
    env.push_back("KORVAN_DATA_DIR=" + folder.string());
    env.push_back("XDG_RUNTIME_DIR=" + run_dir().string());
    // Nothing listens at this path, so the program finds no session bus, not even that of the
    // desktop on which the tests run.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_.path() / "no-bus").string());
    return env;
  }
  // `out` is the file in the test folder that takes the process's output. A second process in the
  // same test needs another name if the first one's output is read later.
  pid_t room(std::vector<std::string> args, const fs::path& folder, const std::string& out = "out") {
    args.insert(args.begin(), {KORVAN_FIXTURE_BIN, "--boss-room"});
    return spawn(args, room_env(folder), dir_.path() / out);
  }
  // On a private session bus, with the fake status-area watcher when asked.
  pid_t room_on_bus(std::vector<std::string> args, bool watcher) {
    // Builds a nested command: dbus-run-session, then, if asked, the fake watcher with its report
    // file, then the fixture. Each wrapper's own arguments end at a "--". The returned pid is that
    // of dbus-run-session, which passes on the exit status of the command it ran.
    std::vector<std::string> cmd = {"dbus-run-session", "--"};
    if (watcher) cmd.insert(cmd.end(), {kPython, KORVAN_WINDOW_SCRIPTS "/fake_watcher.py", tray_file().string(), "--"});
    cmd.insert(cmd.end(), {KORVAN_FIXTURE_BIN, "--boss-room"});
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::vector<std::string> env = room_env(dir_.path());
    // The dead address from room_env must go, since dbus-run-session provides the address of the
    // bus it starts.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
    return spawn(cmd, env, dir_.path() / "out");
  }
  // The fake watcher reports the registered tray item here as JSON. A test clicks by writing a
  // label, or "secondary", to the same path with ".click" added.
  fs::path tray_file() const { return dir_.path() / "tray.json"; }

  // True only for a mapped window; a hidden one and a missing one both give false. Where that
  // difference matters, windows() tells them apart.
  bool shown(const char* name) const {
    return x(std::string("xwininfo -name '") + name + "'").find("IsViewable") != std::string::npos;
  }
  // How many windows of that name exist, mapped or not.
  long windows(const char* name) const {
    const std::string tree = x("xwininfo -root -tree");
    long n = 0;
    // The quotes around the name keep longer titles from matching, and stepping `at` by one after
    // each hit keeps the search from finding the same place again.
    for (std::size_t at = 0; (at = tree.find(std::string("\"") + name + "\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  std::string marker_text(const fs::path& folder) const {
    return fs::exists(marker(folder)) ? korvan::test::read(marker(folder)) : "<none>";
  }
  std::vector<std::string> log_of(const fs::path& folder) const {
    std::vector<std::string> out;
    std::ifstream f(folder / "client" / "app.log");
    // Cuts the time stamp off, up to and including " UTC ", so tests can compare whole messages.
    for (std::string l; std::getline(f, l);) out.push_back(l.substr(l.find(" UTC ") + 5));
    return out;
  }
  // Compares whole lines; part of a message doesn't match.
  bool logged(const std::string& line, const fs::path& folder) const {
    const auto lines = log_of(folder);
    return std::ranges::find(lines, line) != lines.end();
  }
  // Polls without blocking and gives -1 if the process doesn't end in time. A signal is reported
  // as a shell does it, so SIGKILL gives 128 + 9 = 137. The pid leaves others_ once reaped,
  // because the system may hand out its number again before TearDown kills what is on that list.
  int wait_exit_of(pid_t pid) {
    int status = 0;
    if (!wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return -1;
    std::erase(others_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The Boss Room page's call through the fixture's request table.
  void call(const std::string& fields) {
    // The running number makes each step's text unique, so the same command twice in a row, such
    // as party_fullscreen, is still seen as a new step.
    static int n = 0;
    ASSERT_TRUE(step("call#" + std::to_string(++n) + "#" + fields).is_string()) << fields;
  }
  // Waits for the party page's report and returns the address it loaded. Remove the old report
  // before opening the window again, or this returns the previous address. A failure comes back as
  // a text in angle brackets, which then shows up in the caller's failed comparison.
  std::string party_href() {
    const auto report = data() / "test-party-ready.out";
    if (!wait_for([&] { return fs::exists(report); }, 60s)) return "<never loaded>";
    const auto v = json::parse(korvan::test::read(report));
    const Value* href = v && v->is_object() ? v->find("href") : nullptr;
    return href && href->is_string() ? href->as_string() : "<no href>";
  }

  std::vector<pid_t> others_;
};

// The copy that a resume starts is no child left for this process to reap.
TEST_F(BossRoom, AResumeLeavesNoZombie) {
  fs::create_directories(data());
  std::ofstream(data() / "open").close();
  app_ = spawn({KORVAN_FIXTURE_BIN, "--resume"}, room_env(dir_.path()), dir_.path() / "out");
  ASSERT_GT(app_, 0);
  // The line comes from the copy, so from here on it's certain that one was started. Without this
  // wait the check below could pass before there was any child.
  ASSERT_TRUE(wait_for([&] { return logged("exit: resume: the Boss Room was not open before the update", dir_.path()); }));
  // Lists direct children only, without a header; a child that has ended but isn't reaped shows as
  // `<defunct>`.
  const std::string ps = "ps --ppid " + std::to_string(app_) + " -o stat=,args=";
  std::string children;
  EXPECT_TRUE(wait_for(
      [&] {
        // Both conditions are needed: the first alone would accept a zombie, the second alone a
        // copy that still runs.
        children = capture(ps);
        return children.find("boss-room") == std::string::npos && children.find("<defunct>") == std::string::npos;
      },
      20s))
      << children;
  // The window runs on as the copy's parent.
  EXPECT_TRUE(wait_for([&] { return viewable(); }));
  // Zero means that the child exists and hasn't ended.
  EXPECT_EQ(::waitpid(app_, nullptr, WNOHANG), 0);
}

TEST_F(BossRoom, ASecondStartShowsTheFirstAndEnds) {
  const pid_t first = room({"--tray"}, dir_.path());
  others_.push_back(first);
  // The second start must wait for this marker; before it the first might not yet be there to be
  // found.
  ASSERT_TRUE(wait_for([&] { return marker_text(dir_.path()) == "tray"; }));
  EXPECT_FALSE(shown(kBossRoom));
  const pid_t second = room({}, dir_.path(), "out2");
  EXPECT_EQ(wait_exit_of(second), 0);
  // Both processes write to the log of the same data folder, and the last line is the second
  // one's.
  EXPECT_EQ(log_of(dir_.path()).back(), "exit: Boss Room already running");
  // The second process has already ended, so the window that appears can only be the first one's,
  // called up from the tray. The marker follows from "tray" to "window".
  EXPECT_TRUE(wait_for([&] { return shown(kBossRoom); }));
  EXPECT_TRUE(wait_for([&] { return marker_text(dir_.path()) == "window"; }));
  // Without a session bus there is no tray, and nothing else was wrong;
  // the line says what gives a bus.
  const std::string out = korvan::test::read(dir_.path() / "out");
  EXPECT_NE(out.find("tray icon not available: no session bus ("), std::string::npos) << out;
  EXPECT_NE(out.find("install dbus-user-session"), std::string::npos) << out;
}

// Opened from the main window, the Boss Room runs under the program's name
// (a start through /proc/self/exe shows as "exe" in ps).
TEST_F(BossRoom, OpenedFromTheWindowItKeepsTheProgramsName) {
  app_ = spawn({KORVAN_FIXTURE_BIN}, room_env(dir_.path()), dir_.path() / "out");
  ASSERT_GT(app_, 0);
  ASSERT_TRUE(wait_for([&] { return viewable(); }));
  call(R"({"cmd":"open_boss_room"})");
  ASSERT_TRUE(wait_for([&] { return marker_text(dir_.path()) == "window"; }))
      << ::testing::PrintToString(log_of(dir_.path())) << korvan::test::read(dir_.path() / "out");
  // GLib's spawn leaves it no child of the window: found by its data folder.
  const std::string ours = "KORVAN_DATA_DIR=" + dir_.path().string();
  std::string comm;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string args = korvan::test::read(e.path() / "cmdline");
    // Entries without the flag are left here, so the std::stol below only meets the number of a
    // process folder.
    if (args.find("--boss-room") == std::string::npos) continue;
    const std::string env = korvan::test::read(e.path() / "environ");
    // Entries in environ end in a NUL. Searching with it keeps a folder whose path merely begins
    // with ours from matching.
    if (env.find(ours + '\0') == std::string::npos) continue;
    // Added so that TearDown ends it, since closing the main window wouldn't have to.
    others_.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
    comm = korvan::test::read(e.path() / "comm");
  }
  // The kernel keeps at most 15 characters of a process name, and reading comm adds a line break.
  EXPECT_EQ(comm, fs::path(KORVAN_FIXTURE_BIN).filename().string().substr(0, 15) + "\n");
}

TEST_F(BossRoom, TwoDataFoldersRunSideBySide) {
  const fs::path a = dir_.path() / "a", b = dir_.path() / "b";
  others_.push_back(room({}, a, "out-a"));
  others_.push_back(room({}, b, "out-b"));
  // Both windows carry the same title, so they're counted; shown() would be content with one. The
  // markers prove that each belongs to its own folder.
  EXPECT_TRUE(wait_for([&] { return windows(kBossRoom) == 2 && marker_text(a) == "window" && marker_text(b) == "window"; }))
      << windows(kBossRoom);
  EXPECT_FALSE(logged("exit: Boss Room already running", a));
  EXPECT_FALSE(logged("exit: Boss Room already running", b));
}

TEST_F(BossRoom, AKilledInstancesSocketDoesNotBlockTheNext) {
  const pid_t first = room({}, dir_.path());
  others_.push_back(first);
  ASSERT_TRUE(wait_for([&] { return marker_text(dir_.path()) == "window"; }));
  ::kill(first, SIGKILL);
  EXPECT_EQ(wait_exit_of(first), 128 + SIGKILL);
  bool left = false;
  // Makes sure the situation to be tested really exists: without a leftover socket the next start
  // would prove nothing.
  for (const auto& e : fs::directory_iterator(run_dir()))
    left = left || e.path().filename().string().starts_with("KorvanBossRoomShow-");
  ASSERT_TRUE(left) << "the killed instance left no socket";
  // The killed process couldn't remove its marker. With it gone, the marker seen below must come
  // from the next instance.
  fs::remove(marker());

  const pid_t next = room({"--tray"}, dir_.path(), "out2");
  others_.push_back(next);
  ASSERT_TRUE(wait_for([&] { return marker_text(dir_.path()) == "tray"; }));
  // Proves that the new instance doesn't merely run but also listens: a third start has to reach
  // it and bring its window up from the tray.
  const pid_t third = room({}, dir_.path(), "out3");
  EXPECT_EQ(wait_exit_of(third), 0);
  EXPECT_TRUE(wait_for([&] { return marker_text(dir_.path()) == "window" && shown(kBossRoom); }));
}

TEST_F(BossRoom, AResumeBringsBackWhatTheMarkerSays) {
  struct Case {
    std::optional<std::string> marker;
    bool window;
    std::string line;
  };
  // White space around the word is ignored, also beyond ASCII, but upper and lower case count:
  // "Window" isn't "window" and brings back only the tray icon. Without a marker the process ends.
  const Case cases[] = {
      {"window\n", true, "resume: Boss Room window back"},
      {"Window", false, "resume: Boss Room back as tray icon"},
      {"\xc2\xa0 window\t\xe3\x80\x80", true, "resume: Boss Room window back"},
      {std::nullopt, false, "exit: resume: the Boss Room was not open before the update"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A folder for each case keeps the markers and logs apart; the log checks would otherwise find
    // lines of earlier cases.
    const fs::path folder = dir_.path() / std::to_string(++n);
    fs::create_directories(folder / "client");
    if (c.marker) std::ofstream(marker(folder)) << *c.marker;
    // `--tray` is given in each case, so a window that appears shows that the marker outweighs the
    // flag.
    const pid_t p = room({"--tray", "--resume"}, folder, "out" + std::to_string(n));
    others_.push_back(p);
    if (!c.marker) {
      EXPECT_EQ(wait_exit_of(p), 0);
      EXPECT_EQ(log_of(folder).back(), c.line);
      continue;
    }
    EXPECT_TRUE(wait_for([&] { return marker_text(folder) == (c.window ? "window" : "tray"); }));
    EXPECT_TRUE(logged(c.line, folder));
    if (c.window)
      EXPECT_TRUE(wait_for([&] { return shown(kBossRoom); }));
    else
      EXPECT_FALSE(shown(kBossRoom));
    ::kill(p, SIGKILL);
    // Waits until the process is gone, because shown() goes by title and the next case would see
    // this one's window.
    wait_exit_of(p);
  }
}

// Closed by the updater while hidden: the marker stays, and the start after
// the update brings back only the tray.
TEST_F(BossRoom, AnUpdateKeepsTheMarkerForTheResume) {
  const fs::path update = dir_.path() / "machine" / "update";
  fs::create_directories(update);
  // Has to be there before the process starts: the update watcher ends at once if it finds no
  // updater.ok.
  std::ofstream(update / "updater.ok").close();
  ::setenv("KORVAN_MACHINE_DIR", (dir_.path() / "machine").c_str(), 1);
  const pid_t first = room({"--tray"}, dir_.path());
  others_.push_back(first);
  ASSERT_TRUE(wait_for([&] { return marker_text(dir_.path()) == "tray"; }));
  // The process runs on the real clock and accepts only a fresh close, so the time must be the
  // current one.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Written under another name and then renamed, which replaces the file in one step, so the
  // watcher can't read half a status.
  std::ofstream(update / "status.json.tmp") << R"({"state": "closing", "at": )" << now << "}";
  fs::rename(update / "status.json.tmp", update / "status.json");
  EXPECT_EQ(wait_exit_of(first), 0);
  EXPECT_EQ(log_of(dir_.path()).back(), "exit: Boss Room closed for an update");
  // Here lies the difference from a close by the user, which removes the marker.
  EXPECT_EQ(marker_text(dir_.path()), "tray");

  // A close this fresh would still count as an update in progress, and the resumed process would
  // wait for it.
  fs::remove(update / "status.json");
  const pid_t resumed = room({"--tray", "--resume"}, dir_.path(), "out2");
  others_.push_back(resumed);
  EXPECT_TRUE(wait_for([&] { return logged("resume: Boss Room back as tray icon", dir_.path()); }));
  EXPECT_EQ(marker_text(dir_.path()), "tray");
  EXPECT_FALSE(shown(kBossRoom));
}

TEST_F(BossRoom, ClosingWithoutATrayEndsAndDropsTheMarker) {
  app_ = room_on_bus({}, false);
  // Window and marker are both awaited, so the close below meets a process that has finished
  // starting.
  ASSERT_TRUE(wait_for([&] { return shown(kBossRoom) && marker_text(dir_.path()) == "window"; }));
  // A session bus without anything that shows tray icons, as on Debian's
  // GNOME: the reason names what to install, on stderr and in app.log.
  const std::string why =
      "tray icon not available: this desktop shows no tray icons; on GNOME install "
      "gnome-shell-extension-appindicator, then log out and in again";
  EXPECT_NE(korvan::test::read(dir_.path() / "out").find(why + "\n"), std::string::npos);
  EXPECT_TRUE(logged(why, dir_.path()));
  helper(std::string("close '") + kBossRoom + "'");
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_EQ(log().back(), "exit: Boss Room window closed");
  // With no tray to hide in, closing the window ends the program, and the next resume must not
  // bring it back.
  EXPECT_EQ(marker_text(dir_.path()), "<none>");
}

// The tray's menu in the settings' language, and what its items do.
TEST_F(BossRoom, TheTrayIconRegistersHidesTheWindowAndEndsTheProcess) {
  struct Case {
    std::string language;
    std::string open, exit;
  };
  // "nl" has its own labels; "de" gets the English ones.
  const Case cases[] = {
      {"nl", "Boss Room openen", "Afsluiten"},
      {"de", "Open Boss Room", "Exit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    fs::create_directories(data());
    // Written before the start, so the program finds the language when it builds the menu.
    std::ofstream(data() / "instellingen.json") << R"({"language": ")" << c.language << R"("})";
    // Both cases share one data folder. Reports left by the first would end the waits of the
    // second before its process is ready.
    fs::remove(tray_file());
    fs::remove(data() / "test-ready.out");
    fs::remove(data() / "test-step");  // the last case's step is no step of this one
    app_ = room_on_bus({}, true);
    ASSERT_TRUE(wait_for([&] { return fs::exists(tray_file()); })) << "no item registered";
    const auto layout = json::parse(korvan::test::read(tray_file())).value_or(Value());
    ASSERT_TRUE(layout.is_object()) << korvan::test::read(tray_file());
    EXPECT_EQ(layout.find("title")->as_string(), "Korvan Boss Room");
    // The order counts too: the open item comes first, and a middle click relies on that below.
    EXPECT_EQ(json::compact(*layout.find("labels")), "[\"" + c.open + "\",\"" + c.exit + "\"]");
    // The program's own picture.
    EXPECT_TRUE(korvan::test::read(layout.find("icon")->as_string()).starts_with("\x89PNG\r\n"))
        << json::compact(layout);
    ASSERT_TRUE(wait_for([&] { return shown(kBossRoom); }));

    // With a tray the close button hides, and the party window stays; the
    // open item shows again.
    ASSERT_TRUE(wait_for([&] { return fs::exists(data() / "test-ready.out"); })) << "the page never loaded";
    call(R"({"cmd": "party_open"})");
    ASSERT_TRUE(wait_for([&] { return shown(kParty); }));
    helper(std::string("close '") + kBossRoom + "'");
    // Hiding is told from ending by the marker: it changes to "tray" here but would disappear if
    // the process ended.
    EXPECT_TRUE(wait_for([&] { return !shown(kBossRoom) && marker_text(dir_.path()) == "tray"; }));
    EXPECT_TRUE(shown(kParty));
    std::ofstream(tray_file().string() + ".click") << c.open;
    EXPECT_TRUE(wait_for([&] { return shown(kBossRoom) && marker_text(dir_.path()) == "window"; }));
    // A middle click on the icon opens as the first item does.
    helper(std::string("close '") + kBossRoom + "'");
    EXPECT_TRUE(wait_for([&] { return !shown(kBossRoom) && marker_text(dir_.path()) == "tray"; }));
    std::ofstream(tray_file().string() + ".click") << "secondary";
    EXPECT_TRUE(wait_for([&] { return shown(kBossRoom) && marker_text(dir_.path()) == "window"; }));

    std::ofstream(tray_file().string() + ".click") << c.exit;
    // The exit status passes through the wrappers of room_on_bus, so 0 speaks for the whole chain.
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_EQ(log().back(), "exit: Boss Room: exit from the tray");
    EXPECT_EQ(marker_text(dir_.path()), "<none>");
  }
}

TEST_F(BossRoom, ThePartyWindowOpensOnItsQueryIsReusedTogglesFullScreenAndCloses) {
  others_.push_back(room({}, dir_.path()));
  // The report shows that the page has loaded; only then can call() be answered.
  ASSERT_TRUE(wait_for([&] { return fs::exists(data() / "test-ready.out"); })) << "the page never loaded";
  ASSERT_TRUE(wait_for([&] { return shown(kBossRoom); }));
  const Value ready = json::parse(korvan::test::read(data() / "test-ready.out")).value_or(Value());
  EXPECT_EQ(ready.find("href")->as_string(), "korvan://localhost/?view=bossroom");
  const auto boss_info = x(std::string("xwininfo -name '") + kBossRoom + "'");
  EXPECT_NE(boss_info.find("Width: 1180"), std::string::npos) << boss_info;
  EXPECT_NE(x(std::string("xprop -name '") + kBossRoom + "' WM_NORMAL_HINTS").find("minimum size: 860 by 560"),
            std::string::npos);

  // PartyFullscreen without a party window does nothing.
  call(R"({"cmd": "party_fullscreen"})");
  struct Case {
    std::string fields, href;
  };
  // The server name is percent-encoded, with the colon kept: "[::1]:33700/x" becomes
  // "%5B::1%5D:33700%2Fx". An empty name still adds "&server=", while an absent one adds nothing.
  const Case cases[] = {
      {R"({"cmd": "party_open"})", "korvan://localhost/?view=party"},
      {R"({"cmd": "party_open", "server": "a b"})", "korvan://localhost/?view=party&server=a%20b"},
      {R"({"cmd": "party_open", "server": ""})", "korvan://localhost/?view=party&server="},
      {R"({"cmd": "party_open", "server": "[::1]:33700/x"})", "korvan://localhost/?view=party&server=%5B::1%5D:33700%2Fx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // Without this, party_href() would read the report of the case before.
    fs::remove(data() / "test-party-ready.out");
    call(c.fields);
    EXPECT_EQ(party_href(), c.href);
    EXPECT_TRUE(wait_for([&] { return shown(kParty); }));
    // The window of the first case is used again for the others; a second one, even unmapped,
    // would be counted.
    EXPECT_EQ(windows(kParty), 1);
  }
  const auto party_info = x(std::string("xwininfo -name '") + kParty + "'");
  EXPECT_NE(party_info.find("Width: 960"), std::string::npos) << party_info;
  EXPECT_NE(x(std::string("xprop -name '") + kParty + "' WM_NORMAL_HINTS").find("minimum size: 420 by 420"),
            std::string::npos);

  // Full screen asked of the window manager, and back.
  const pid_t wm = spawn({kPython, KORVAN_WINDOW_SCRIPTS "/xhelper.py", "wmstate"},
                         {"DISPLAY=" + display_, "PATH=/usr/bin:/bin"}, dir_.path() / "wm.log");
  others_.push_back(wm);
  // The helper must be ready before the first request, which would otherwise find no window
  // manager to carry it out.
  ASSERT_TRUE(wait_for([&] { return korvan::test::read(dir_.path() / "wm.log").find("ready") != std::string::npos; }));
  const auto state = [&] { return x(std::string("xprop -name '") + kParty + "' _NET_WM_STATE"); };
  call(R"({"cmd": "party_fullscreen"})");
  EXPECT_TRUE(wait_for([&] { return state().find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; })) << state();
  call(R"({"cmd": "party_fullscreen"})");
  EXPECT_TRUE(wait_for([&] { return state().find("_NET_WM_STATE_FULLSCREEN") == std::string::npos; })) << state();
  // The whole log is compared, so each toggle must have sent exactly one request, first on and
  // then off.
  EXPECT_EQ(korvan::test::read(dir_.path() / "wm.log"), "ready\nfullscreen 1\nfullscreen 0\n");

  // Closed by the page, then by its own close button; a delivery to it
  // afterwards goes nowhere and the Boss Room answers on.
  call(R"({"cmd": "party_close"})");
  EXPECT_TRUE(wait_for([&] { return windows(kParty) == 0; }));
  call(R"({"cmd": "deliver", "window": 1, "json": "{\"type\":\"x\"}"})");
  // The report of the last case would otherwise pass for that of the reopened window.
  fs::remove(data() / "test-party-ready.out");
  call(R"({"cmd": "party_open", "server": "b"})");
  EXPECT_EQ(party_href(), "korvan://localhost/?view=party&server=b");
  ASSERT_TRUE(wait_for([&] { return shown(kParty); }));
  helper(std::string("close '") + kParty + "'");
  EXPECT_TRUE(wait_for([&] { return windows(kParty) == 0; }));
  call(R"({"cmd": "deliver", "window": 1, "json": "{\"type\":\"x\"}"})");
  EXPECT_TRUE(shown(kBossRoom));
  // Closing the party window leaves the Boss Room's own marker alone.
  EXPECT_EQ(marker_text(dir_.path()), "window");
}

}  // namespace
}  // namespace korvan::app
