// The task run and the update run over a stand-in platform, against an
// HTTPS feed on loopback serving a real Debian package signed by openssl,
// installed by a real dpkg into a temporary root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include "korvan/base/encoding.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/testing/as_user.hpp"
#include "korvan/testing/release_key.hpp"
#include "korvan/testing/scripted_http.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/update/error.hpp"
#include "korvan/update/folder.hpp"
#include "korvan/update/release.hpp"
#include "run.hpp"
#include "system.hpp"

namespace korvan::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update::Request;
using update::Settings;
using update::Status;

// Calls the updater's functions inside the test process, with FakePlatform in place of the system
// and a scripted HTTPS server as the feed. A typical test puts programs, settings, requests or
// call marks into the folders, starts the server with serve, calls run_staged and stops the
// server; then it compares the states that passed through FakePlatform::write_status with the
// records and files left on disk. The certificates, the package and its signature are made once
// for the suite, while folders, clock and platform are new for each test. Time is the manual
// clock's, so long waits cost nothing.
constexpr std::string_view kNewer = "1.7.0";
// The name appears in the feed, in the signed message and as the downloaded file's name, so these
// have to stay the same; the control file in SetUpTestSuite repeats the version by hand.
constexpr std::string_view kPackage = "korvan-test_1.7.0_all.deb";

// True on exit code 0 alone. The output is thrown away, so a failing command shows just as a false
// result.
bool shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// dpkg into its own root, as the installer of the tests.
std::vector<std::string> dpkg_in(const fs::path& root) {
  // dpkg won't work in a root that lacks its database, so the folders and an empty status file are
  // made first. An existing status file stays, which keeps the record of packages installed
  // earlier in the same root.
  fs::create_directories(root / "var/lib/dpkg/updates");
  fs::create_directories(root / "var/lib/dpkg/info");
  if (!fs::exists(root / "var/lib/dpkg/status")) test::write(root / "var/lib/dpkg/status", "");
  std::vector<std::string> dpkg{"dpkg", "--root=" + root.string(), "--log=" + (root / "dpkg.log").string()};
  // dpkg refuses to install for an ordinary user unless told otherwise; with this the tests also
  // run without root.
  if (::geteuid() != 0) dpkg.push_back("--force-not-root");
  return dpkg;
}

// Answers the updater's questions from plain fields and writes down what it was told to do. Two
// things are real: install_package runs dpkg through install_with, and write_status passes the
// record on to disk, so tests can check both the order of calls and the files.
class FakePlatform final : public Platform {
 public:
  // Shared with the code under test through clock(), so a change a test makes here is seen there
  // at once.
  std::shared_ptr<ManualClock> manual = std::make_shared<ManualClock>();
  update::Seams given;
  std::vector<std::string> dpkg;
  fs::path own;
  bool service = false;
  std::uint64_t people = 0;
  std::vector<std::string> users;
  int app_answers = 0;  // calls of app_users that still find the program; -1: always

  // The order of states without repeats in a row: three "downloading" records one after another
  // give one entry, but a state that came back later would be listed again.
  std::vector<std::string> states;
  std::map<std::string, Status> last_of;  // the last record written in each state
  std::chrono::milliseconds slept{0};
  std::vector<std::string> announced;
  std::vector<std::string> restarted;
  // Stays empty until start_staged is called, so a test can tell "not due" from "started" and also
  // check the folder.
  std::optional<fs::path> staged_for;
  bool package_was_there = false;

  std::shared_ptr<Clock> clock() override { return manual; }
  // Returns at once and moves the clock by the same amount, so deadlines measured on the clock
  // still pass. The sum in slept lets a test check the exact wait, such as 60 s after an
  // announcement.
  void sleep(std::chrono::milliseconds d) override {
    slept += d;
    manual->advance(d);
  }
  expected<fs::path, std::string> own_path() override { return own; }
  // Starts nothing; it reports success so that updater_run goes on as it would after a real start.
  expected<void, std::string> start_staged(const fs::path& install_folder) override {
    staged_for = install_folder;
    return {};
  }
  bool server_service_running() override { return service; }
  std::uint64_t count_users(const fs::path&) override { return people; }
  // Adds to a list instead of overwriting, so a second announcement of the same update would fail
  // the comparison in StateSequences.
  void announce(const fs::path&, std::string_view version) override { announced.emplace_back(version); }
  // With app_answers 3, three calls name the users and the fourth finds nobody, which looks like a
  // program that closes after a while. A value of -1 is never counted down, so the program stays
  // open.
  std::vector<std::string> app_users(const fs::path&) override {
    if (app_answers == 0) return {};
    if (app_answers > 0) --app_answers;
    return users;
  }
  Installed install_package(const fs::path& package) override {
    // Looked at before the install, because install_with deletes the package whatever comes of it
    // and afterwards there would be nothing to see.
    package_was_there = fs::exists(package);
    return install_with(dpkg, package);
  }
  void restart_app(const std::vector<std::string>& u) override { restarted = u; }
  update::Seams seams() override { return given; }
  int failing_writes = 0;  // status writes that fail before the rest go through
  int writes = 0;
  expected<void, update::Error> write_status(const fs::path& folder, const Status& s) override {
    // Counts attempts, failed ones included; ConfirmingTheStatusRetries compares this number.
    ++writes;
    // A failing write returns before the state is noted or the disk touched, so states and last_of
    // hold just records that were passed on.
    if (failing_writes > 0) {
      --failing_writes;
      return unexpected(update::Error{update::Error::Kind::io, "full"});
    }
    // Progress rewrites the same state; the order of states is what counts.
    const std::string state(update::state_text(s.state));
    if (states.empty() || states.back() != state) states.push_back(state);
    // Overwritten by each later record of the same state, so for "downloading" it holds the end of
    // the progress.
    last_of[state] = s;
    return update::write_status(folder, s);
  }
};

// Suite-wide files sit behind static pointers and are made once, since keys, certificates and a
// package take several outside programs to build. What a run changes sits in ordinary members and
// starts fresh with each test.
class UpdaterRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new test::TempDir();
    const fs::path d = files_->path();
    ASSERT_TRUE(test::make_test_certificates(d));
    fs::create_directories(d / "pkg/DEBIAN");
    fs::create_directories(d / "pkg/opt/korvan-test");
    // A smallest possible package: one control file and one data file. "Architecture: all" lets it
    // install on whatever machine runs the tests.
    test::write(d / "pkg/DEBIAN/control",
                "Package: korvan-test\nVersion: 1.7.0\nArchitecture: all\nMaintainer: Korvan Tests <tests@localhost>\n"
                "Description: a package for the updater's tests\n");
    test::write(d / "pkg/opt/korvan-test/hello", "installed\n");
    // The owner option records the files as root's without the build running as root.
    ASSERT_TRUE(shell("dpkg-deb --root-owner-group --build " + (d / "pkg").string() + " " +
                      (d / kPackage).string()));
    package_ = new std::string(test::read(d / kPackage));
    hash_ = new std::string(to_hex(crypto::sha256(as_bytes(*package_))));
    // The release key and its signature, made by openssl.
    const std::string k = d.string();
    // The same bytes the updater has to rebuild from the feed: label, zero byte, then version,
    // package name and hash. A change in any of them would make the signature fail.
    test::write(d / "message", std::string("korvan-update-v1") + '\0' +
                                   update::release_message(kNewer, kPackage, *hash_));
    // The three commands are joined with "&&", so the signature is made with the key just written,
    // and a failure in any step fails the setup.
    ASSERT_TRUE(shell("openssl genpkey -algorithm ed25519 -out " + k + "/release.pem && openssl pkey -in " + k +
                      "/release.pem -pubout -outform DER -out " + k + "/release.der && openssl pkeyutl -sign -inkey " +
                      k + "/release.pem -rawin -in " + k + "/message -out " + k + "/message.sig"));
    const std::string der = test::read(d / "release.der");
    // In the DER form of an Ed25519 public key the raw key comes last, so the final 32 bytes are
    // cut out.
    key_ = new std::string(der.substr(der.size() - 32));
    // Turned into base64 text, the form in which the feed serves a signature and "sign" writes it.
    signature_ = new std::string(to_base64(as_bytes(test::read(d / "message.sig"))));
  }
  static void TearDownTestSuite() {
    delete files_;
    delete package_;
    delete hash_;
    delete key_;
    delete signature_;
  }
  void SetUp() override {
    ::setenv("KORVAN_MACHINE_DIR", (dir_.path() / "machine").c_str(), 1);
    fs::create_directories(install_);
    // The server's certificate comes from the tests' own authority, which the system doesn't know,
    // so the client has to be given it.
    platform_.given.http.trust_bundle = (files_->path() / "ca.pem").string();
    // Gives loopback for whatever name is asked, so no lookup leaves the machine.
    platform_.given.http.resolve = [](const std::string&,
                                      std::uint16_t) -> expected<std::vector<asio::ip::address>, http::Error> {
      return std::vector{asio::ip::make_address("127.0.0.1")};
    };
    // The key openssl made above, so packages are checked against a signature the updater's own
    // code had no part in.
    platform_.given.release_key = *identity::parse_public_key(as_bytes(*key_));
    platform_.dpkg = dpkg_in(dir_.path() / "root");
    // The file need not exist: updater_run takes the install folder from the path alone, and
    // TaskRunStartsTheCopyWhenDue expects install_ back.
    platform_.own = install_ / "korvan-updater";
    // In milliseconds; as seconds this is 1,800,000,000, the value TaskRunStartsTheCopyWhenDue
    // calls now and subtracts its ages from.
    platform_.manual->set_wall_ms(1'800'000'000'000);
  }
  void TearDown() override {
    server_.stop();
    ::unsetenv("KORVAN_UPDATE_HOST");
    ::unsetenv("KORVAN_MACHINE_DIR");
  }

  static std::string ok(const std::string& body) {
    // The length is counted from the string, zero bytes included, so the binary package goes
    // through whole.
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The feed offers `version`; with `download` the package and its signature
  // (the openssl one unless given) follow.
  void serve(std::string_view version, bool download, std::optional<std::string> signature = {}) {
    // The port is picked before the server starts, because the feed's text has to contain the full
    // address of the package on that same server.
    const auto port = test::free_port();
    const std::string host = "localhost:" + std::to_string(port);
    ::setenv("KORVAN_UPDATE_HOST", host.c_str(), 1);
    const std::string feed = "{\"version\": \"" + std::string(version) + "\", \"notes\": \"\", \"msi\": {\"name\": \"" +
                             std::string(kPackage) + "\", \"size\": " + std::to_string(package_->size()) +
                             ", \"sha256\": \"" + *hash_ + "\", \"url\": \"https://" + host + "/files/" +
                             std::string(kPackage) + "\"}}";
    // Replies are queued in the order the updater asks: feed, package, signature. A run that
    // should stop after the feed gets one reply, so an unexpected download would find nothing to
    // fetch.
    std::vector<test::ScriptedHttp::Reply> replies{{ok(feed)}};
    if (download) {
      replies.push_back({ok(*package_)});
      replies.push_back({ok(signature.value_or(*signature_))});
    }
    // The server takes the port chosen above, and 0 means that it did not start.
    ASSERT_NE(server_.serve(replies, true, "127.0.0.1", "leaf", "", port), 0);
  }
  // The content doesn't matter; a file of that name in the install folder is what makes the
  // program count as installed.
  void program(std::string_view name) { test::write(install_ / name, "#!/bin/sh\n"); }
  fs::path folder() const { return update::update_dir(); }
  bool installed() const { return fs::exists(dir_.path() / "root/opt/korvan-test/hello"); }

  static test::TempDir* files_;
  static std::string* package_;
  static std::string* hash_;
  static std::string* key_;
  static std::string* signature_;
  test::TempDir dir_;
  // Built from dir_, so it has to be declared after it.
  fs::path install_ = dir_.path() / "install";
  // Reads files_ while the fixture is being built. That works because gtest calls SetUpTestSuite
  // before it makes the first fixture.
  test::ScriptedHttp server_{files_->path()};
  FakePlatform platform_;
};
test::TempDir* UpdaterRun::files_ = nullptr;
std::string* UpdaterRun::package_ = nullptr;
std::string* UpdaterRun::hash_ = nullptr;
std::string* UpdaterRun::key_ = nullptr;
std::string* UpdaterRun::signature_ = nullptr;

// What an update run finds and what it leaves behind.
struct RunCase {
  std::string what;
  // The defaults describe the plainest run: a newer version offered, nothing asked, no settings,
  // no program installed and nobody in a call. A case names just what differs from that.
  std::string_view offered = kNewer;
  std::optional<Request> request = {};
  std::optional<Settings> settings = {};
  std::vector<std::string_view> programs = {};
  bool in_call = false;
  bool service = false;
  std::uint64_t people = 0;
  int app_answers = 0;
  bool failing_dpkg = false;

  // From here on the fields are what the run should leave behind; those above are what it finds.
  std::vector<std::string> states = {};
  // Just the presence of a request and its force flag are compared, so the time given in the cases
  // plays no part.
  std::optional<Request> left = {};
  std::chrono::milliseconds slept{0};
  bool restart = false;
};

TEST_F(UpdaterRun, StateSequences) {
  const std::string_view app = kAppProgram, server = kServerProgram;
  // The states shared by the cases that download; then puts a case's own ending behind them.
  const std::vector<std::string> through = {"checking", "downloading", "verified"};
  const auto then = [&](std::vector<std::string> rest) {
    auto all = through;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const Request asked{false, 1}, forced{true, 1};
  // The cases pin who wins over whom. A request passes the switches, but only a forced one passes
  // a call. A run held up by a call leaves an unforced request even if it was automatic, while a
  // desktop program that stays open leaves one only if somebody had asked, with the force flag
  // kept.
  const std::vector<RunCase> cases = {
      {.what = "the same version", .offered = kBuildVersion, .states = {"checking", "up_to_date"}},
      {.what = "the same version, forced", .offered = kBuildVersion, .request = forced,
       .states = {"checking", "up_to_date"}},
      {.what = "the desktop's switch off, the server's on", .settings = Settings{false, true}, .programs = {app, server},
       .states = {"checking", "available"}},
      {.what = "the server's switch off", .settings = Settings{true, false}, .programs = {app, server},
       .states = {"checking", "available"}},
      {.what = "a switch off for a program not installed", .settings = Settings{false, true}, .programs = {server},
       .states = then({"installing", "done"})},
      {.what = "a request while someone is in a call", .request = asked, .in_call = true,
       .states = {"checking", "waiting"}, .left = Request{false, 0}},
      {.what = "an automatic run while someone is in a call", .in_call = true, .states = {"checking", "waiting"},
       .left = Request{false, 0}},
      {.what = "a forced request installs during a call", .request = forced, .in_call = true,
       .states = then({"installing", "done"})},
      {.what = "a request passes the switches", .request = asked, .settings = Settings{false, false},
       .programs = {app, server}, .states = then({"installing", "done"})},
      {.what = "the service stopped", .programs = {server}, .service = false, .people = 3,
       .states = then({"installing", "done"})},
      {.what = "nobody on", .programs = {server}, .service = true, .people = 0,
       .states = then({"installing", "done"})},
      {.what = "people on", .programs = {server}, .service = true, .people = 2,
       .states = then({"announced", "installing", "done"}), .slept = 60s},
      {.what = "the desktop closes", .programs = {app}, .app_answers = 3,
       .states = then({"closing", "installing", "done"}), .slept = 1000ms, .restart = true},
      {.what = "the desktop stays, forced", .request = forced, .programs = {app}, .app_answers = -1,
       .states = then({"closing", "app_open"}), .left = Request{true, 0}, .slept = 30s},
      {.what = "the desktop stays, asked", .request = asked, .programs = {app}, .app_answers = -1,
       .states = then({"closing", "app_open"}), .left = Request{false, 0}, .slept = 30s},
      {.what = "the desktop stays, automatic", .programs = {app}, .app_answers = -1,
       .states = then({"closing", "app_open"}), .slept = 30s},
      {.what = "dpkg fails", .programs = {app}, .app_answers = 1, .failing_dpkg = true,
       .states = then({"closing", "installing", "failed"}), .restart = true},
  };
  const fs::path fake_dpkg = dir_.path() / "dpkg-fails";
  // Stands in for a dpkg that refuses the package. Its exit code 1 is what comes back as the
  // detail "dpkg 1" further down.
  test::write(fake_dpkg, "#!/bin/sh\nexit 1\n");
  ::chmod(fake_dpkg.c_str(), 0755);
  const auto real_dpkg = platform_.dpkg;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All three folders go, so no request, status, program or installed file of the case before
    // can decide this one. The programs and records are written after this for the same reason.
    fs::remove_all(dir_.path() / "machine");
    fs::remove_all(install_);
    fs::remove_all(dir_.path() / "root");
    fs::create_directories(install_);
    for (auto p : c.programs) program(p);
    if (c.request) {
      // The manual clock is handed in so that the request's time fits the time the run will read.
      ASSERT_TRUE(update::write_request(folder(), c.request->force, *platform_.manual));
    }
    if (c.settings) {
      ASSERT_TRUE(update::write_json(folder(), update::file::settings, *c.settings));
    }
    // Half a minute old by the manual clock, which the run still takes as a call going on.
    const update::InCall mark{platform_.manual->unix_seconds() - 30};
    if (c.in_call) {
      ASSERT_TRUE(update::write_json(folder(), update::file::in_call, mark));
    }
    platform_.states.clear();
    platform_.last_of.clear();
    platform_.slept = 0ms;
    platform_.announced.clear();
    platform_.restarted.clear();
    platform_.service = c.service;
    platform_.people = c.people;
    platform_.users = {"alice", "bob"};
    platform_.app_answers = c.app_answers;
    // dpkg_in is called again here because the root and the database in it were removed above.
    platform_.dpkg = c.failing_dpkg ? std::vector<std::string>{fake_dpkg.string()} : dpkg_in(dir_.path() / "root");
    // Cases that end without a download have exactly two states, such as "checking" and
    // "available"; longer ones need the package and its signature served.
    const bool downloads = c.states.size() > 2;
    serve(c.offered, downloads);

    // Taken before the run because sleeping moves the clock: with people on, the run ends at least
    // 60 s later, yet last_check has to be the start.
    const std::uint64_t started = platform_.manual->unix_seconds();
    run_staged(kBuildVersion, install_, platform_);
    // Has to stop before the next case calls serve on the same object with another port.
    server_.stop();

    EXPECT_EQ(platform_.states, c.states);
    const Status status = update::read_status(folder());
    EXPECT_EQ(update::state_text(status.state), c.states.back());
    EXPECT_EQ(status.version, std::optional<std::string>(std::string(c.offered)));
    EXPECT_EQ(status.last_check, started);
    EXPECT_EQ(platform_.slept, c.slept);
    const auto left = update::read_request(folder());
    EXPECT_EQ(left.has_value(), c.left.has_value());
    if (left && c.left) {
      EXPECT_EQ(left->force, c.left->force);
    }
    const bool announced = std::find(c.states.begin(), c.states.end(), "announced") != c.states.end();
    EXPECT_EQ(platform_.announced, announced ? std::vector<std::string>{std::string(kNewer)}
                                             : std::vector<std::string>{});
    // The desktop program is started again after a failed install too, since it was closed for it;
    // a program that never closed isn't started.
    EXPECT_EQ(platform_.restarted, c.restart ? platform_.users : std::vector<std::string>{});
    // Looks for the package's own file in the root, so "done" has to be true on disk and not just
    // in the record.
    EXPECT_EQ(installed(), c.states.back() == "done");
    if (c.states.back() == "failed") {
      EXPECT_EQ(status.detail, "dpkg 1");
    }
    if (c.states.back() == "done") {
      EXPECT_TRUE(platform_.package_was_there);
      // The final record keeps the full byte count, so progress doesn't fall back to zero when the
      // install is over.
      EXPECT_EQ(status.done, package_->size());
    }
    // The package never stays behind.
    EXPECT_FALSE(fs::exists(update::updates_dir() / kPackage));
  }
}

// A user's forced request passes over that user's own call, never over
// another user's: then the run waits and leaves root's unforced request.
TEST_F(UpdaterRun, AUsersForceHoldsOverItsOwnCallOnly) {
  if (!test::running_as_root()) GTEST_SKIP() << "needs root to be a second user";
  // The users' own requests go through an updater that trusts a key.
  test::TrustTestsReleaseKey trust;
  // The request always comes from user 1001, so a mark of 1002 belongs to somebody else. With both
  // in a call the other user's mark decides.
  const struct {
    const char* what;
    std::vector<unsigned> in_call;
    std::vector<std::string> states;
  } cases[] = {
      {"another user in a call", {1002}, {"checking", "waiting"}},
      {"both in a call", {1001, 1002}, {"checking", "waiting"}},
      {"only its own call", {1001}, {"checking", "downloading", "verified", "installing", "done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path() / "machine");
    fs::remove_all(dir_.path() / "root");
    platform_.dpkg = dpkg_in(dir_.path() / "root");
    platform_.states.clear();
    const fs::path users = folder() / "users";
    // The next line opens this folder to all users with the sticky bit, as in /tmp: each user can
    // make a folder of their own but not remove another's.
    fs::create_directories(users);
    ::chmod(users.c_str(), 01777);
    const auto at = std::to_string(platform_.manual->unix_seconds() - 30);
    for (const unsigned uid : c.in_call) {
      const auto mine = users / std::to_string(uid);
      // The mark is written as the user it speaks for, so folder and file have the owner they
      // would have in real use.
      ASSERT_EQ(test::as_user(uid, "mkdir '" + mine.string() + "' && printf '{\"at\": " + at + "}' > '" +
                                       mine.string() + "/in-call.json'"),
                0);
    }
    ASSERT_EQ(test::as_user(1001, std::string(KORVAN_UPDATER_PROGRAM) + " request --force"), 0);
    serve(kNewer, c.states.size() > 2);
    run_staged(kBuildVersion, install_, platform_);
    server_.stop();
    EXPECT_EQ(platform_.states, c.states);
    // The user's own request is used up in either outcome; what is left after waiting is the one
    // in the main folder.
    EXPECT_FALSE(fs::exists(users / "1001" / "request.json"));
    const auto left = update::read_request(folder());
    EXPECT_EQ(left.has_value(), c.states.back() == "waiting");
    if (left) {
      // The force was meant for the user's own call alone, so it must not carry over into the
      // request that waits.
      EXPECT_FALSE(left->force);
    }
  }
}

TEST_F(UpdaterRun, AnnouncementNamesThePeople) {
  program(kServerProgram);
  platform_.service = true;
  platform_.people = 4;
  serve(kNewer, true);
  run_staged(kBuildVersion, install_, platform_);
  server_.stop();
  // Stops the test if the order is wrong, because the lookups below would otherwise make empty
  // records for states that never came.
  ASSERT_EQ(platform_.states, (std::vector<std::string>{"checking", "downloading", "verified", "announced",
                                                        "installing", "done"}));
  // The number of people travels in the detail as text, so 4 people give "4".
  EXPECT_EQ(platform_.last_of["announced"].detail, "4");
  // While "checking" is written the feed hasn't answered, so there is no version to name yet; the
  // later states have it.
  EXPECT_EQ(platform_.last_of["checking"].version, std::nullopt);
  for (const char* state : {"downloading", "verified", "announced", "installing", "done"})
    EXPECT_EQ(platform_.last_of[state].version, std::optional<std::string>("1.7.0")) << state;
  // The total is known from the feed's size field and matches the real package.
  EXPECT_EQ(platform_.last_of["downloading"].total, package_->size());
  EXPECT_TRUE(installed());
}

// A package signed by the publisher's "sign" with the key that keygen made
// installs, checked with the program's trusted key alone (here the tests'
// key, handed over at run time as no build carries it).
TEST_F(UpdaterRun, APackageSignedWithTheBuiltInKeyInstalls) {
  test::TrustTestsReleaseKey trust;
  const fs::path data = dir_.path() / "publisher";
  fs::copy(fs::path(KORVAN_TESTING_DATA) / "release-key", data, fs::copy_options::recursive);
  // The file has to carry the package's own name, since sign puts the name into the message and
  // the updater checks it against the feed's.
  const fs::path pkg = dir_.path() / "out" / kPackage;
  fs::create_directories(pkg.parent_path());
  test::write(pkg, *package_);
  auto ran = run_program({KORVAN_UPDATER_PROGRAM, "sign", pkg.string(), std::string(kNewer)},
                         {{"XDG_DATA_HOME", data.string()}});
  ASSERT_TRUE(ran && ran->code == 0) << (ran ? ran->err : ran.error());
  // Takes away the openssl key set in SetUp. With it still there the signature made by "sign"
  // would be checked against the wrong key.
  platform_.given.release_key.reset();
  serve(kNewer, true, test::read(pkg.string() + ".sig"));
  run_staged(kBuildVersion, install_, platform_);
  server_.stop();
  EXPECT_EQ(platform_.states, (std::vector<std::string>{"checking", "downloading", "verified", "installing", "done"}));
  EXPECT_TRUE(installed());
}

TEST_F(UpdaterRun, TaskRunStartsTheCopyWhenDue) {
  constexpr std::uint64_t now = 1'800'000'000;
  struct Case {
    std::string what;
    std::optional<std::uint64_t> last_check;
    std::optional<Settings> settings;
    bool request = false;
    bool due;
  } cases[] = {
      {"never checked", std::nullopt, std::nullopt, false, true},
      {"checked 21,600 s ago", now - 21600, std::nullopt, false, true},
      {"checked 21,599 s ago", now - 21599, std::nullopt, false, false},
      {"checked in the future", now + 100, std::nullopt, false, false},
      {"both switches off", now - 50000, Settings{false, false}, false, false},
      {"one switch on", now - 50000, Settings{false, true}, false, true},
      {"a request, just checked", now - 10, Settings{false, false}, true, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_.path() / "machine");
    if (c.last_check) {
      // The first time in the record is 1 in each case, so a rule that went by it instead of
      // last_check would call the recent checks due.
      ASSERT_TRUE(update::write_status(folder(), Status{update::RunState::up_to_date, "1.6.0", "", 1, *c.last_check}));
    }
    if (c.settings) {
      ASSERT_TRUE(update::write_json(folder(), update::file::settings, *c.settings));
    }
    if (c.request) {
      ASSERT_TRUE(update::write_request(folder(), false, *platform_.manual));
    }
    const std::string status_before = test::read(folder() / update::file::status);
    platform_.staged_for.reset();
    ASSERT_TRUE(updater_run(platform_)) << c.what;
    EXPECT_EQ(platform_.staged_for.has_value(), c.due) << c.what;
    if (platform_.staged_for) {
      EXPECT_EQ(*platform_.staged_for, install_) << c.what;
    }
    // The task run leaves the records alone.
    EXPECT_EQ(test::read(folder() / update::file::status), status_before) << c.what;
    EXPECT_EQ(update::request_pending(folder()), c.request) << c.what;
  }
  // A clock that reads 1970 never makes a run due.
  fs::remove_all(dir_.path() / "machine");
  platform_.manual->set_wall_ms(0);
  // The folder was emptied just above, so there is no last check, as in the first case, which was
  // due. The clock at 0 is the one difference.
  platform_.staged_for.reset();
  ASSERT_TRUE(updater_run(platform_));
  EXPECT_FALSE(platform_.staged_for);

  // A bare file name has no folder part, so there is nothing to hand to the staged copy and the
  // run has to fail.
  platform_.own = "korvan-updater";
  auto r = updater_run(platform_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no folder");
}

TEST_F(UpdaterRun, ConfirmingTheStatusRetries) {
  struct Case {
    int failing;
    bool confirmed;
    int writes;
    std::chrono::milliseconds slept;
  } cases[] = {{0, true, 1, 0ms}, {3, true, 4, 600ms}, {9, true, 10, 1800ms}, {10, false, 10, 1800ms}};
  for (const auto& c : cases) {
    platform_.failing_writes = c.failing;
    platform_.writes = 0;
    platform_.slept = 0ms;
    // Without this the "done" of an earlier case would still be on disk when the last case, in
    // which no write succeeds, expects an empty state.
    fs::remove_all(dir_.path() / "machine");
    EXPECT_EQ(confirm_status(folder(), Status{update::RunState::done, "1.7.0", "", 1, 1, 0, 0}, platform_), c.confirmed) << c.failing;
    EXPECT_EQ(platform_.writes, c.writes) << c.failing;
    EXPECT_EQ(platform_.slept, c.slept) << c.failing;
    EXPECT_EQ(update::state_text(update::read_status(folder()).state), c.confirmed ? "done" : "") << c.failing;
  }
}

TEST_F(UpdaterRun, StagingKeepsARunningCopy) {
  const fs::path updates = dir_.path() / "machine" / "updates";
  const fs::path program = dir_.path() / "program";
  test::write(program, "first");
  auto staged = stage_copy(program, updates);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, updates / "korvan-updater");
  EXPECT_EQ(test::mode_of(*staged) & 07777, 0700u);
  EXPECT_EQ(test::mode_of(updates) & 07777, 0700u);
  // The copy that runs holds its file open; staging again leaves it whole.
  const int running = ::open(staged->c_str(), O_RDONLY);
  ASSERT_GE(running, 0);
  test::write(program, "second");
  // The second staging has to put a new file in place under the same name; writing into the old
  // one would change the program under a running copy.
  ASSERT_TRUE(stage_copy(program, updates));
  char buf[16] = {};
  // Five bytes are the length of "first"; the open file would give six if it had been overwritten
  // with "second". The buffer starts zeroed, so the text ends properly.
  EXPECT_EQ(::pread(running, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf), "first");
  ::close(running);
  EXPECT_EQ(test::read(*staged), "second");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(updates)) names.push_back(e.path().filename().string());
  // The folder holds the copy alone, so no helper file of either staging stays behind.
  EXPECT_EQ(names, std::vector<std::string>{"korvan-updater"});
}

TEST_F(UpdaterRun, DpkgInstallsIntoItsRoot) {
  const fs::path root = dir_.path() / "root";
  // Writes the package anew for each case, because install_with removes the file it was given.
  const auto copy = [&](const std::string& name, const std::string& bytes) {
    const fs::path p = dir_.path() / name;
    test::write(p, bytes);
    return p;
  };
  struct Case {
    std::string what;
    std::vector<std::string> dpkg;
    std::string bytes;
    std::string_view state;
    std::string detail;
  } cases[] = {
      {"a good package", dpkg_in(root), *package_, "done", ""},
      {"a damaged package", dpkg_in(root), package_->substr(0, 100), "failed", "dpkg 1"},
      {"no dpkg", {(dir_.path() / "no-dpkg").string()}, *package_, "failed", update::os_text(ENOENT)},
  };
  for (const auto& c : cases) {
    // The first case installs the file, so it has to go before the failing cases check that it
    // isn't there.
    fs::remove_all(root / "opt");
    const fs::path p = copy(std::string(kPackage), c.bytes);
    const auto got = install_with(c.dpkg, p);
    EXPECT_EQ(update::state_text(got.state), c.state) << c.what;
    EXPECT_EQ(got.detail, c.detail) << c.what;
    EXPECT_EQ(fs::exists(root / "opt/korvan-test/hello"), c.state == "done") << c.what;
    // The package is deleted after success, after a failed install and even when dpkg could not be
    // started.
    EXPECT_FALSE(fs::exists(p)) << c.what;
  }
}

}  // namespace
}  // namespace korvan::updater
