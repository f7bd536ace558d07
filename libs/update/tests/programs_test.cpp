// The programs' side of the update folder, in a machine folder of the test's
// own, with a stand-in systemctl first on PATH and the feed on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "korvan/base/clock.hpp"
#include "korvan/testing/scripted_http.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/update/programs.hpp"

namespace korvan::update {
namespace {

namespace fs = std::filesystem;

// Each test gets fresh temporary directories and its own clock, since the framework builds a new
// fixture object per test. The functions under test take no folder argument here; they find
// folder_ through KORVAN_MACHINE_DIR, so SetUp must run before any of them. The clock stands at
// Unix second 1750000000, which makes ages and stamps exact.
class UpdatePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORVAN_MACHINE_DIR", machine_.path().c_str(), 1);
    if (const char* p = std::getenv("PATH")) path_ = p;
    ::setenv("PATH", (bin_.path().string() + ":" + path_).c_str(), 1);
    clock_->set_wall_ms(1'750'000'000'000);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    ::unsetenv("KORVAN_MACHINE_DIR");
  }
  // A systemctl that writes its arguments, one a line, and exits with `code`.
  void fake_systemctl(int code) {
    const fs::path tool = bin_.path() / "systemctl";
    // printf repeats its format for each argument, giving one line apiece, and the quoted "$@"
    // keeps an argument with spaces whole. The redirection truncates, so the file holds the
    // arguments of the last run alone.
    test::write(tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + ran_.string() + "'\nexit " + std::to_string(code) +
                          "\n");
    ::chmod(tool.c_str(), 0755);
  }
  // Presence of this marker is what moves request_update from refusing to accepting, and turns
  // "installed" true in the state.
  void install() {
    fs::create_directories(folder_);
    test::write(folder_ / file::installed, "1750000000");
  }
  std::string text_of(std::string_view name) const { return test::read(folder_ / name); }
  std::string state() { return json::compact(read_update_state("1.6.0", *clock_)); }

  // The declaration order matters: folder_ and ran_ are initialised from the paths of machine_ and
  // bin_, so the directories must come first.
  test::TempDir machine_, bin_;
  fs::path folder_ = machine_.path() / "update";
  fs::path ran_ = bin_.path() / "ran";
  std::string path_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(UpdatePrograms, RequestNeedsTheUpdaterAndStartsItsUnit) {
  // A working systemctl is in place before the updater is installed, so the absent output file
  // below proves that the refusal came before any attempt to start the unit.
  fake_systemctl(0);
  auto refused = request_update(true, *clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::refused);
  EXPECT_EQ(refused.error().text(), "this installation cannot update by itself; install the new version once with the Debian package");
  EXPECT_FALSE(fs::exists(folder_ / file::request));
  EXPECT_FALSE(fs::exists(ran_)) << "nothing runs without an updater";

  install();
  struct Case {
    int exit_code;
    bool force;
    bool started;
  } cases[] = {{1, true, false}, {0, false, true}};
  // A failed start is not an error: exit code 1 gives a result holding false, exit code 0 one
  // holding true. The old request is removed each round so that the record read back is the one
  // this round wrote.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit_code);
    fs::remove(folder_ / file::request);
    fake_systemctl(c.exit_code);
    auto r = request_update(c.force, *clock_);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.started);
    // Started or not, the request stays for the updater's own schedule.
    EXPECT_EQ(read_request(folder_), (Request{c.force, 1'750'000'000}));
    EXPECT_EQ(test::read(ran_), "--no-ask-password\n--no-block\nstart\nkorvan-updater.service\n");
  }
  fs::remove(bin_.path() / "systemctl");
  auto missing = request_update(true, *clock_);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing) << "no systemctl at all is only not started";
}

TEST_F(UpdatePrograms, SettingsKeepWhatIsStored) {
  // Choice::keep resolves to the stored value, or to on where nothing usable is stored. With
  // auto_app stored as 0 the whole record is unusable, so keep gives true for the app while the
  // explicit off still applies to the server.
  struct Case {
    const char* what;
    std::optional<std::string> before;
    Choice app, server;
    Settings after;
  } cases[] = {
      {"no file, keep both", std::nullopt, Choice::keep, Choice::keep, {true, true}},
      {"off and keep", "{\"auto_app\": true, \"auto_server\": false}", Choice::off, Choice::keep, {false, false}},
      {"keep and on", "{\"auto_app\": false, \"auto_server\": false}", Choice::keep, Choice::on, {false, true}},
      {"a missing key counts as on", "{\"auto_app\": false}", Choice::keep, Choice::keep, {false, true}},
      {"unreadable counts as both on", "{\"auto_app\": 0}", Choice::keep, Choice::off, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the folder, not just the file, makes the first case also show that
    // set_update_settings creates the folder.
    fs::remove_all(folder_);
    if (c.before) {
      fs::create_directories(folder_);
      test::write(folder_ / file::settings, *c.before);
    }
    auto r = set_update_settings(c.app, c.server);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.after);
    // Both keys are written out even when both choices are keep, so the defaults become a stored
    // record.
    EXPECT_EQ(text_of(file::settings), record_text(c.after));
  }
  // A folder that cannot be made is the system's text.
  fs::remove_all(folder_);
  // A plain file at the folder's path blocks its creation even for root, whom permission bits
  // would not stop.
  test::write(folder_, "a file where the folder goes");
  auto blocked = set_update_settings(Choice::on, Choice::on);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().text().find("os error"), std::string::npos) << blocked.error().text();
}

TEST_F(UpdatePrograms, StateOfTheFolder) {
  // The comparison is on compact text, so it fixes key order and the use of null as well as the
  // values.
  EXPECT_EQ(state(),
            R"({"current":"1.6.0","installed":false,"pending":false,"settings":{"auto_app":true,"auto_server":true},)"
            R"("status":{"state":"","version":null,"detail":"","at":0,"last_check":0,"done":0,"total":0},)"
            R"("last_check_ago_s":null,"in_call":false})");
  EXPECT_FALSE(fs::exists(folder_)) << "reading creates nothing";

  install();
  ASSERT_TRUE(write_request(folder_, false, *clock_));
  test::write(folder_ / file::settings, R"({"auto_app": false, "auto_server": true})");
  // last_check is 1749999970 and the clock reads 1750000000, hence the age of 30 seconds expected
  // below.
  Status s{RunState::downloading, "1.7.0", "", 1'749'999'000, 1'749'999'970, 5, 10};
  ASSERT_TRUE(write_status(folder_, s));
  EXPECT_EQ(state(),
            R"({"current":"1.6.0","installed":true,"pending":true,"settings":{"auto_app":false,"auto_server":true},)"
            R"("status":{"state":"downloading","version":"1.7.0","detail":"","at":1749999000,"last_check":1749999970,)"
            R"("done":5,"total":10},"last_check_ago_s":30,"in_call":false})");

  // This check lies 100 seconds ahead of the clock. The age must stop at 0; a plain unsigned
  // subtraction would wrap to a huge number.
  s.last_check = 1'750'000'100;
  ASSERT_TRUE(write_status(folder_, s));
  EXPECT_EQ(read_update_state("1.6.0", *clock_).find("last_check_ago_s")->as_u64(), 0u) << "a check from the future";
}

TEST_F(UpdatePrograms, CallMarkHoldsForUnderTwoMinutes) {
  struct Case {
    std::int64_t ago_s;
    bool in_call;
  } cases[] = {{0, true}, {119, true}, {120, false}, {-50, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ago_s);
    // The clock goes back to the base before marking, so each mark carries 1750000000, and then
    // moves by ago_s. For -50 the reader's clock is 50 seconds behind the mark, which still counts
    // as a call.
    clock_->set_wall_ms(1'750'000'000'000);
    ASSERT_TRUE(in_call_mark(folder_, *clock_));
    EXPECT_EQ(text_of(file::in_call), "{\n  \"at\": 1750000000\n}");
    clock_->set_wall_ms((1'750'000'000 + c.ago_s) * 1000);
    EXPECT_EQ(read_update_state("1.6.0", *clock_).find("in_call")->as_bool(), c.in_call);
  }
  in_call_clear(folder_);
  EXPECT_FALSE(fs::exists(folder_ / file::in_call));
  in_call_clear(folder_);  // already gone
  EXPECT_FALSE(read_update_state("1.6.0", *clock_).find("in_call")->as_bool());
}

class UpdateFeedCheck : public UpdatePrograms {
 protected:
  static void SetUpTestSuite() {
    // The certificates are made once and shared by the suite. A pointer lets TearDownTestSuite
    // remove the directory at a known moment instead of at program exit.
    certs_ = new test::TempDir();
    ASSERT_TRUE(test::make_test_certificates(certs_->path()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    UpdatePrograms::SetUp();
    seams_.http.trust_bundle = (certs_->path() / "ca.pem").string();
    // Whatever name is asked for resolves to loopback, so no DNS lookup takes part and the client
    // still sees the host name it was given.
    seams_.http.resolve = [](const std::string&, std::uint16_t) -> expected<std::vector<asio::ip::address>, http::Error> {
      return std::vector{asio::ip::make_address("127.0.0.1")};
    };
  }
  void TearDown() override {
    server_.stop();
    ::unsetenv("KORVAN_UPDATE_HOST");
    UpdatePrograms::TearDown();
  }
  static test::TempDir* certs_;
  // Reading certs_ here is valid because SetUpTestSuite runs before the first fixture object is
  // constructed.
  test::ScriptedHttp server_{certs_->path()};
  Seams seams_;
};
test::TempDir* UpdateFeedCheck::certs_ = nullptr;

// Content-Length is counted from the body, so an empty body announces 0 and the client need not
// wait for more.
std::string reply(std::string_view status, const std::string& body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(UpdateFeedCheck, EachAnswerHasItsForm) {
  const auto release = [](const std::string& version, const std::string& host) {
    return "{\"version\": \"" + version + "\", \"msi\": {\"name\": \"a.deb\", \"size\": 5, \"sha256\": \"" +
           std::string(64, 'c') + "\", \"url\": \"https://" + host + "/x/a.deb\"}}";
  };
  // An empty version sends an empty body, a leading "!" sends the rest as it stands, and anything
  // else is wrapped in a release. A pre-release sorts below its release, so 1.6.0-beta.1 is not
  // newer than 1.6.0. A 404 is reported as a note with a null latest, while a 500 is an error.
  struct Case {
    const char* what;
    std::string status;
    std::string version;  // a release of this version, or this body
    std::string want;
  } cases[] = {
      {"newer", "200 OK", "1.7.0", R"({"current":"1.6.0","latest":"1.7.0","newer":true})"},
      {"the same", "200 OK", "1.6.0", R"({"current":"1.6.0","latest":"1.6.0","newer":false})"},
      {"a pre-release of it", "200 OK", "1.6.0-beta.1", R"({"current":"1.6.0","latest":"1.6.0-beta.1","newer":false})"},
      {"404", "404 Not Found", "", R"({"current":"1.6.0","latest":null,"newer":false,"note":"no_source"})"},
      {"500", "500 Internal Server Error", "", R"({"current":"1.6.0","error":"bad_answer","detail":"HTTP 500"})"},
      {"a 200 that is no release", "200 OK", "!{\"version\": \"1.7.0\"}",
       R"({"current":"1.6.0","error":"bad_answer","detail":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The port is chosen before the server starts because the release body and KORVAN_UPDATE_HOST
    // must both name it.
    const auto port = test::free_port();
    const std::string host = "localhost:" + std::to_string(port);
    std::string body = c.version.empty() ? "" : c.version[0] == '!' ? c.version.substr(1) : release(c.version, host);
    ASSERT_NE(server_.serve({{reply(c.status, body)}}, true, "127.0.0.1", "leaf", "", port), 0);
    ::setenv("KORVAN_UPDATE_HOST", host.c_str(), 1);
    EXPECT_EQ(json::compact(check_feed("1.6.0", seams_)), c.want);
    const auto reqs = server_.requests();
    // One request per check, also after a 500: check_feed does not retry.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].substr(0, reqs[0].find("\r\n")), "GET /wp-json/orvelnet/v1/updates/korvan?version=1.6.0 HTTP/1.1");
    EXPECT_NE(reqs[0].find("\r\nUser-Agent: Korvan-updater/1.6.0\r\n"), std::string::npos);
    server_.stop();
  }
}

TEST_F(UpdateFeedCheck, AnUnreachableFeedIsOffline) {
  // Nothing listens on this port, so the connection itself fails.
  const std::string host = "localhost:" + std::to_string(test::free_port());
  ::setenv("KORVAN_UPDATE_HOST", host.c_str(), 1);
  auto out = check_feed("1.6.0", seams_);
  EXPECT_EQ(out.find("error")->as_string(), "offline");
  // The detail's wording depends on the system, so only its presence is checked. "latest" is left
  // out altogether here, unlike the null it has after a 404.
  EXPECT_FALSE(out.find("detail")->as_string().empty());
  EXPECT_EQ(out.find("latest"), nullptr);
}

}  // namespace
}  // namespace korvan::update
