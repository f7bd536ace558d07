// The real window under Xvfb, on the fixture page: one program run per test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "korvan/base/json.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "window_fixture.hpp"

// Drives the started program from outside and judges it by what can be seen there. Steps go to the
// page as files in the data folder and their reports come back as files, while xwininfo, xprop and
// the helper script look at the window itself. Tests that follow the program to its end call
// wait_exit before they read the last log line and look for the marker file "open". The update
// tests add a folder of their own, through which a status reaches the program.
extern char** environ;

namespace korvan::app {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;
using namespace xtest;

// Gives null when v is no object, so a report of the wrong kind is not searched.
const Value* member(const Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

// The parts share one run, so their order counts: each focus change starts from the state the part
// before left, and the close must come last because nothing can be asked of the program after it.
TEST_F(Window, OpensOnThePageAnswersCallsDeliversEventsAndCloses) {
  start_app();

  // Size, minimum size and icon.
  const auto info = x("xwininfo -name Korvan");
  EXPECT_NE(info.find("Width: 1180"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 760"), std::string::npos) << info;
  const auto hints = x("xprop -name Korvan WM_NORMAL_HINTS _NET_WM_ICON");
  EXPECT_NE(hints.find("minimum size: 820 by 540"), std::string::npos) << hints;
  // xprop writes "not found" for a property the window lacks, so the phrase must be absent. The
  // size check before it proves that xprop did reach the window. The message is cut to 300
  // characters because a printed icon is very long.
  EXPECT_EQ(hints.find("_NET_WM_ICON:  not found"), std::string::npos) << hints.substr(0, 300);

  // The page paints its own colour (the fixture's #3366cc).
  fs::create_directories(KORVAN_ARTIFACTS);
  std::string centre;
  // The result of the wait is dropped on purpose: centre keeps the last answer, and the check
  // below prints it if the colour never came.
  wait_for([&] {
    centre = helper("shot Korvan " KORVAN_ARTIFACTS "/window.png");
    return centre.starts_with("3366cc");
  }, 30s);
  EXPECT_TRUE(centre.starts_with("3366cc")) << centre;

  // One reply per call, with the call's id as sent; the event posted by
  // another thread during call 7 comes after its reply.
  const Value calls = step("calls#1");
  ASSERT_TRUE(calls.is_array()) << "no transcript";
  // The ids are kept as JSON text, so the number 7, the string "x" (with its quotes) and null stay
  // distinct.
  std::vector<std::string> ids;
  // Positions in the transcript, compared after the loop; unset means the message never came.
  std::optional<std::size_t> reply7, during;
  for (std::size_t i = 0; i < calls.as_array().size(); ++i) {
    const Value& m = calls.as_array()[i];
    const std::string type = member(m, "type")->as_string();
    if (type == "during") during = i;
    if (type != "reply") continue;
    const Value& id = *member(m, "id");
    ids.push_back(json::compact(id));
    if (json::compact(id) == "7") {
      reply7 = i;
      // Comparing the whole message as text also catches a member too many.
      EXPECT_EQ(json::compact(m), R"({"data":{"answer":"devices"},"id":7,"ok":true,"type":"reply"})");
    }
    if (json::compact(id) == "\"x\"") {
      EXPECT_TRUE(member(m, "error")->as_string().starts_with("unknown request: unknown variant `nope`"));
    }
    if (json::compact(id) == "8") {
      EXPECT_TRUE(member(m, "error")->as_string().starts_with("unknown request: missing field"));
    }
  }
  // Fixes both number and order of the replies: a call answered twice or not at all changes the
  // list.
  EXPECT_EQ(ids, (std::vector<std::string>{"7", "\"x\"", "null", "null", "8"}));
  // Both must be set before they are dereferenced in the next check.
  ASSERT_TRUE(reply7 && during);
  EXPECT_GT(*during, *reply7);
  // Two replies carry the id null and cannot be told apart by it, so their error texts are
  // compared in order.
  std::vector<std::string> null_errors;
  for (const auto& m : calls.as_array())
    if (member(m, "type")->as_string() == "reply" && member(m, "id")->is_null())
      null_errors.push_back(member(m, "error")->as_string());
  EXPECT_EQ(null_errors, (std::vector<std::string>{
                             "not available in this build",
                             "unknown request: invalid type: null, expected internally tagged enum Request"}));

  // The scheme through the page's own fetch.
  const Value fetched = step("fetch#1");
  ASSERT_TRUE(fetched.is_array());
  const std::string csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src "
      "'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  // Path as the page asked for it, with status and content type; the type of a 404 is not
  // compared. Names are case-sensitive, a doubled slash still finds the file, and an escaped blank
  // at the end does not.
  const std::map<std::string, std::pair<int, std::string>> expected = {
      {"", {200, "text/html; charset=utf-8"}},
      {"?view=bossroom", {200, "text/html; charset=utf-8"}},
      {"//index.html", {200, "text/html; charset=utf-8"}},
      {"Index.html", {404, ""}},
      {"index.html%20", {404, ""}},
      {"core.wasm", {200, "application/octet-stream"}},
      {"manifest.webmanifest", {200, "application/octet-stream"}},
      {"THIRD-PARTY-NOTICES.txt", {200, "text/plain; charset=utf-8"}},
      {"style.css", {200, "text/css; charset=utf-8"}},
      {"nope/x.js", {404, ""}},
  };
  // The page's list and this table must change together: at() below throws for a path that is not
  // in the table.
  ASSERT_EQ(fetched.as_array().size(), expected.size());
  for (const auto& f : fetched.as_array()) {
    const std::string path = member(f, "path")->as_string();
    SCOPED_TRACE(path);
    const auto& [status, type] = expected.at(path);
    EXPECT_EQ(member(f, "status")->number(), status);
    // Checked ahead of the split by status, so error answers must carry both headers too. A header
    // that is no string in the report counts as empty and fails the comparison.
    EXPECT_EQ(member(f, "csp")->is_string() ? member(f, "csp")->as_string() : "", csp);
    EXPECT_EQ(member(f, "nosniff")->is_string() ? member(f, "nosniff")->as_string() : "", "nosniff");
    if (status == 404) {
      EXPECT_EQ(member(f, "body")->as_string(), "not found");
    } else {
      EXPECT_EQ(member(f, "type")->as_string(), type);
    }
  }

  // Attention: no hint while focused; set while another window has the
  // focus; cleared when the window gets it back.
  helper("focus Korvan");
  std::this_thread::sleep_for(1s);  // for the toolkit to take the focus event
  ASSERT_TRUE(step("attention#1").is_bool());
  EXPECT_FALSE(urgent());
  // Started with spawn instead of helper(), which would block until the script ends: this one has
  // to hold the focus while the next step runs.
  const pid_t other = spawn({kPython, KORVAN_WINDOW_SCRIPTS "/xhelper.py", "unfocus", "60"},
                            {"DISPLAY=" + display_, "PATH=/usr/bin:/bin"}, dir_.path() / "helper.log");
  ASSERT_TRUE(wait_for([&] { return korvan::test::read(dir_.path() / "helper.log").find("ready") != std::string::npos; }));
  std::this_thread::sleep_for(1s);
  // Both attention steps report to test-attention.out, since step() cuts the name at "#". It
  // removes the old report first, so the answer to #1 cannot be read again here.
  ASSERT_TRUE(step("attention#2").is_bool());
  EXPECT_TRUE(wait_for([&] { return urgent(); }, 10s)) << x("xprop -name Korvan WM_HINTS");
  helper("focus Korvan");
  EXPECT_TRUE(wait_for([&] { return !urgent(); }, 10s));
  ::kill(other, SIGTERM);
  ::waitpid(other, nullptr, 0);

  // A foreign address is not navigated to; a new window goes to the browser.
  const Value nav = step("navigate#1");
  ASSERT_TRUE(nav.is_object());
  EXPECT_EQ(member(nav, "href")->as_string(), "korvan://localhost/");
  EXPECT_TRUE(wait_for([&] { return fs::exists(dir_.path() / "opened"); }, 10s));
  std::this_thread::sleep_for(300ms);  // a second opening would come within it
  // The xdg-open that SetUp puts first on PATH appends one line per argument, so equality with a
  // single line means one opening with one address.
  EXPECT_EQ(korvan::test::read(dir_.path() / "opened"), "https://127.0.0.1:9/opened?a=1\n");

  // The window manager's close: the log says so and the marker goes.
  EXPECT_TRUE(fs::exists(data() / "open"));
  helper("close Korvan");
  // wait_exit also resets app_, which keeps TearDown from signalling a process that has already
  // been reaped.
  EXPECT_EQ(wait_exit(), 0);
  const auto lines = log();
  ASSERT_FALSE(lines.empty());
  // log() cuts each line behind " UTC ", so the text compares without its time.
  EXPECT_EQ(lines.back(), "exit: window closed");
  EXPECT_FALSE(fs::exists(data() / "open"));
}

// Its first sight is the page's colour: not the toolkit's grey, not the dark
// ground of another theme before the page has painted.
TEST_F(Window, FirstShowsInThePagesOwnColour) {
  // Without the wait for the page's ready file: by then the page has loaded, and the first sight
  // would be missed.
  start_app(false);
  ASSERT_TRUE(wait_for([&] { return viewable(); }));
  fs::create_directories(KORVAN_ARTIFACTS);
  // A single shot without polling, since a retry would hide a wrong first colour.
  const std::string first = helper("shot Korvan " KORVAN_ARTIFACTS "/first-sight.png");
  EXPECT_TRUE(first.starts_with("3366cc")) << first;
}

TEST_F(Window, AClosingForAnUpdateKeepsTheMarker) {
  start_app();
  // start_app has waited for this file, so it exists by now.
  const Value ready = json::parse(korvan::test::read(data() / "test-ready.out")).value_or(Value());
  EXPECT_EQ(member(ready, "href")->as_string(), "korvan://localhost/");
  EXPECT_EQ(member(ready, "ipc")->as_string(), "object");
  // Written directly, because step() would go on to wait for a report; here only the program's end
  // is awaited.
  std::ofstream(data() / "test-step") << "update#1";
  EXPECT_EQ(wait_exit(), 0);
  const auto lines = log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "exit: closed for an update");
  // Unlike the close by the window manager, which removes the marker.
  EXPECT_TRUE(fs::exists(data() / "open"));
}

// The updater's folder for the program started next, with this status.
class WindowInAnUpdate : public Window {
 protected:
  // The variable must be set before start_app, as app_env copies the environment at that moment
  // and lets this name through.
  void SetUp() override {
    Window::SetUp();
    ::setenv("KORVAN_MACHINE_DIR", (dir_.path() / "machine").c_str(), 1);
    fs::create_directories(update_dir());
  }
  // The variable belongs to the test process and would otherwise reach the programs of later
  // tests.
  void TearDown() override {
    ::unsetenv("KORVAN_MACHINE_DIR");
    Window::TearDown();
  }
  fs::path update_dir() const { return dir_.path() / "machine" / "update"; }
  // Written under another name and then renamed, so a reader finds either the old status or the
  // whole new one. The stream is a temporary and closes at the end of its statement, before the
  // rename.
  void status(const std::string& state) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    std::ofstream(update_dir() / "status.json.tmp") << "{\"state\": \"" << state << "\", \"at\": " << now << "}";
    fs::rename(update_dir() / "status.json.tmp", update_dir() / "status.json");
  }
};

TEST_F(WindowInAnUpdate, AFreshCloseShowsTheNoticeAndNoWindow) {
  // In place before the start, so the program meets the closing state as it comes up.
  status("closing");
  start_app(false);
  // The notice bears the same title as the client window, so this wait accepts either; the width
  // below tells them apart.
  ASSERT_TRUE(wait_for([&] { return viewable(); }));
  fs::create_directories(KORVAN_ARTIFACTS);
  (void)helper("shot Korvan " KORVAN_ARTIFACTS "/update-notice.png");
  // The box, not the client window: that one is 1180 wide.
  const auto info = x("xwininfo -name Korvan");
  EXPECT_EQ(info.find("Width: 1180"), std::string::npos) << info;
  (void)helper("close Korvan");
  EXPECT_EQ(wait_exit(), 0);
  const auto lines = log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "exit: update in progress, notice shown");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "window opening"), 0);
  EXPECT_FALSE(fs::exists(data() / "open"));
}

TEST_F(WindowInAnUpdate, ARunningWindowClosesWhenTheUpdaterCloses) {
  // This file exists before the start, but the status follows only once the page is up, so that
  // the closing meets a running window.
  std::ofstream(update_dir() / "updater.ok").close();
  start_app();
  status("closing");
  // Nothing here asks the window to close, so the end has to come from the status.
  EXPECT_EQ(wait_exit(), 0);
  const auto lines = log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "exit: closed for an update");
  EXPECT_TRUE(fs::exists(data() / "open"));
}

}  // namespace
}  // namespace korvan::app
