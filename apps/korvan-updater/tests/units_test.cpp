// install and remove into a temporary unit root with a stand-in systemctl
// that logs its calls, the units checked by systemd-analyze and the rule by
// node.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "korvan/testing/as_user.hpp"
#include "korvan/testing/release_key.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/update/folder.hpp"
#include "korvan/update/programs.hpp"
#include "run.hpp"
#include "system.hpp"
#include "units.hpp"

namespace korvan::updater {
namespace {

namespace fs = std::filesystem;

// Permissions with the sticky bit.
unsigned full_mode(const fs::path& p) {
  // Zeroed first, so a path that lstat cannot read gives mode 0 and fails the comparisons below
  // instead of giving leftover bytes. lstat describes a link itself, never what it points at.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // Drops the file type bits and keeps setuid, setgid and sticky: a sticky open folder with
  // st_mode 041777 gives 01777.
  return st.st_mode & 07777;
}

class UpdaterUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path r = root_.path();
    places_.system_units = r / "etc/systemd/system";
    places_.user_units = r / "etc/systemd/user";
    places_.polkit_rules = r / "etc/polkit-1/rules.d";
    places_.update_folder = r / "var/lib/korvan/update";
    places_.updates_folder = r / "var/lib/korvan/updates";
    places_.systemctl = (r / "systemctl").string();
    // Logs each call with whether updater.ok was there yet; a call whose
    // words hold the text of "fail" fails with "fail"'s second line.
    test::write(r / "systemctl",
                "#!/bin/sh\n"
                "ok=no; [ -e '" + (places_.update_folder / "updater.ok").string() + "' ] && ok=yes\n"
                "echo \"$* ok=$ok\" >> '" + log_.string() + "'\n"
                "if [ -e '" + (r / "fail").string() + "' ] && echo \"$*\" | grep -q \"$(head -1 '" +
                    (r / "fail").string() + "')\"; then\n"
                "  printf '%s\\n' \"$(tail -1 '" + (r / "fail").string() + "')\" >&2; exit 1\n"
                "fi\n");
    ::chmod((r / "systemctl").c_str(), 0755);
    // Milliseconds, while updater.ok holds seconds: this value is read back as "1800000000".
    clock_->set_wall_ms(1'800'000'000'000);
  }
  // An install folder with the updater and, when asked, the desktop program.
  fs::path folder(const std::string& name, bool app) {
    // The name may hold slashes, as "opt/korvan" does; create_directories makes the parents too.
    const fs::path f = root_.path() / name;
    fs::create_directories(f);
    std::vector<std::string_view> programs{kUpdaterProgram};
    if (app) programs.push_back(kAppProgram);
    for (auto p : programs) {
      // A script of one line is enough, since the units are only checked here and never started.
      // It has to be executable, because systemd-analyze verify complains about a command that is
      // not.
      test::write(f / p, "#!/bin/sh\n");
      ::chmod((f / p).c_str(), 0755);
    }
    return f;
  }
  // Reading also deletes the log, so each use returns only the calls made since the last one.
  // Tests call it once just to drop the lines of an earlier install.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(test::read(log_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    fs::remove(log_);
    return out;
  }
  // True only when systemd-analyze exits with 0; its output is thrown away, so a failure shows
  // just the case's name. The paths go into a shell command within single quotes, which lets
  // spaces, & and % through but would break on an apostrophe.
  static bool verified(const std::vector<fs::path>& units, bool user, const fs::path& runtime) {
    std::string cmd = "XDG_RUNTIME_DIR='" + runtime.string() + "' systemd-analyze" + (user ? " --user" : "") +
                      " verify";
    for (const auto& u : units) cmd += " '" + u.string() + "'";
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  // Whatever install wrote to its stream is handed over on success as well as on failure, since
  // install can succeed and still have something to tell.
  expected<void, std::string> install_from(const fs::path& f, std::string* err = nullptr) {
    std::ostringstream e;
    auto r = install(f, places_, *clock_, e);
    if (err) *err = e.str();
    return r;
  }

  // Has to stay ahead of log_, whose initializer asks it for the path; members are built in the
  // order they are declared.
  test::TempDir root_;
  fs::path log_ = root_.path() / "calls.log";
  UnitPlaces places_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(UpdaterUnits, UnitsPassSystemd) {
  const fs::path runtime = root_.path() / "runtime";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  // The second name tests escaping: a space splits words in a unit's command line and % starts a
  // specifier, so both must be written specially to reach the program unchanged. The third has no
  // desktop program.
  struct Case {
    std::string name;
    bool app;
  } cases[] = {{"opt/korvan", true}, {"Tools & More %1", true}, {"server only", false}};
  for (const auto& c : cases) {
    const fs::path f = folder(c.name, c.app);
    // All cases install into the same places, each over the units of the one before.
    ASSERT_TRUE(install_from(f)) << c.name;
    const fs::path service = places_.system_units / "korvan-updater.service";
    const fs::path start = places_.user_units / "korvan-start.service";
    EXPECT_TRUE(verified({service, places_.system_units / "korvan-updater.timer"}, false, runtime)) << c.name;
    // For "server only" this also shows that install deletes the start unit the two earlier cases
    // left, not merely that it writes none.
    EXPECT_EQ(fs::exists(start), c.app) << c.name;
    if (c.app) {
      EXPECT_TRUE(verified({start}, true, runtime)) << c.name;
    }
    const std::string text = test::read(service);
    // The newline at the end of each text pins the whole value, so "TimeoutStartSec=1h 30min"
    // would not match. A oneshot service counts as starting until its program exits, so the start
    // timeout bounds the whole run; KillMode=process has systemd kill only the main process when
    // it stops the unit.
    for (const char* line : {"Type=oneshot\n", "KillMode=process\n", "TimeoutStartSec=1h\n"})
      EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(test::read(places_.system_units / "korvan-updater.timer").find("OnUnitActiveSec=5min\n"),
              std::string::npos);
  }

  // Paths that systemd would not run a program from are refused.
  for (const char* name : {"back\\slash", "say \"hi\"", "it's", "line\nend"}) {
    const fs::path f = folder(std::string("refused/") + name, true);
    auto r = install_from(f);
    ASSERT_FALSE(r) << name;
    // rfind with position 0 can match only at the very start, so this tests for a prefix; the
    // folder's name may follow it.
    EXPECT_EQ(r.error().rfind("systemd cannot run a program in ", 0), 0u) << r.error();
  }
}

TEST_F(UpdaterUnits, MarkerComesLast) {
  const fs::path f = folder("opt/korvan", true);
  ASSERT_TRUE(install_from(f));
  // Both lines end in ok=no, so updater.ok did not exist during either systemctl call and was
  // written after them. The list also fixes the order: reload first, so systemd knows the new
  // timer before it is enabled.
  EXPECT_EQ(calls(), (std::vector<std::string>{"daemon-reload ok=no", "enable --now korvan-updater.timer ok=no"}));
  const fs::path ok = places_.update_folder / "updater.ok";
  EXPECT_EQ(test::read(ok), "1800000000");
  EXPECT_EQ(full_mode(places_.update_folder), 0755u);
  // Everyone may create an entry here, but the sticky bit lets only an entry's owner, the folder's
  // owner or root rename or delete it. The parent at 0755 lets nobody but its owner add or rename
  // anything.
  EXPECT_EQ(full_mode(places_.update_folder / "users"), 01777u);

  // Again, from a folder without the desktop program: both replaced.
  clock_->set_wall_ms(1'800'000'100'000);
  // The clock moved on by 100,000 ms, so the marker must grow by 100 seconds, from 1800000000 to
  // 1800000100.
  const fs::path other = folder("srv/korvan", false);
  ASSERT_TRUE(install_from(other));
  EXPECT_EQ(test::read(ok), "1800000100");
  EXPECT_NE(test::read(places_.system_units / "korvan-updater.service").find(other.string()), std::string::npos);
  EXPECT_FALSE(fs::exists(places_.user_units / "korvan-start.service"));
  calls();

  struct Case {
    std::string step, says, text;
  } cases[] = {
      {"enable", "  Failed to enable unit: no bus  ", "systemctl korvan-updater.timer: Failed to enable unit: no bus"},
      {"daemon-reload", "Access denied", "systemctl daemon-reload: Access denied"},
  };
  for (const auto& c : cases) {
    // The marker of the successful installs above has to go first, or the check that a failed
    // install leaves none would find the old one.
    fs::remove(ok);
    test::write(root_.path() / "fail", c.step + "\n" + c.says + "\n");
    auto r = install_from(f);
    ASSERT_FALSE(r) << c.step;
    EXPECT_EQ(r.error(), c.text);
    EXPECT_FALSE(fs::exists(ok)) << c.step;
  }
}

TEST_F(UpdaterUnits, RuleLetsTheConsoleStartTheUpdater) {
  // Installed without the desktop program: the rule is written all the same.
  const fs::path f = folder("opt/korvan", false);
  ASSERT_TRUE(install_from(f));
  const fs::path rule = places_.polkit_rules / "50-korvan-updater.rules";
  const std::string text = test::read(rule);
  EXPECT_NE(text.find("action.lookup(\"unit\") == \"korvan-updater.service\""), std::string::npos);
  // In polkit, local and active describe the caller's session: at this machine's own seat and in
  // the foreground. A remote login does not meet them.
  EXPECT_NE(text.find("subject.local && subject.active"), std::string::npos);
  // node only parses the text and runs nothing, so the polkit object, which node does not have, is
  // not missed. Without node on the PATH the command fails and so does this check.
  EXPECT_EQ(std::system(("node --check - < '" + rule.string() + "' 2>/dev/null").c_str()), 0);

  // A rule that cannot be written is told and the rest goes on.
  fs::remove_all(places_.polkit_rules);
  // A plain file blocks the folder even for root, whom permission bits would not stop.
  test::write(places_.polkit_rules, "a file in the folder's place");
  std::string err;
  ASSERT_TRUE(install_from(f, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n');
  EXPECT_TRUE(fs::exists(places_.update_folder / "updater.ok"));
}

// What another local user tries against root's word and a third user's:
// renaming root's "closing" away and back, deleting updater.ok or someone's
// call mark, asking in someone else's name.
TEST_F(UpdaterUnits, AnotherUserChangesNothing) {
  if (!test::running_as_root()) GTEST_SKIP() << "needs root to be a second user";
  // The users' own requests go through an updater that trusts a key.
  test::TrustTestsReleaseKey trust;
  ASSERT_TRUE(install_from(folder("opt/korvan", true)));
  const fs::path update = places_.update_folder;
  update::Status closing;
  closing.state = update::RunState::closing;
  closing.version = "1.7.0";
  ASSERT_TRUE(update::write_status(update, closing));
  // Kept as raw bytes, so the loop below notices even a rewrite that would parse to an equal
  // status.
  const std::string status_bytes = test::read(update / "status.json");
  // User 1002 is in a call and asked for an update, as its programs do.
  const auto now = std::to_string(system_clock()->unix_seconds());
  // The folder is named by the user's own uid and made by that user. The time in the mark comes
  // from system_clock(), not from the fixture's clock_.
  ASSERT_EQ(test::as_user(1002, "cd '" + update.string() + "/users' && mkdir 1002 && cd 1002 && printf '{\"at\": " +
                                    now + "}' > in-call.json && printf '{\"force\": false}' > request.json"),
            0);

  const std::string other = "users/1002";
  // The scripts run in this order on one folder and nothing is reset between them: the last one
  // deletes the users/1001 that the one before it made, and users/1003 stays until after the loop.
  const struct {
    const char* what;
    std::string script;
  } attacks[] = {
      {"rename the closing status away", "mv status.json away"},
      {"write a status of its own", "printf '{}' > status.json"},
      {"a status through a temporary", "printf '{}' > status.json.tmp && mv -f status.json.tmp status.json"},
      {"delete updater.ok", "rm -f updater.ok"},
      {"move the users' folders", "mv users u"},
      {"delete the other's call mark", "rm -f " + other + "/in-call.json"},
      {"move the other's folder away", "mv " + other + " users/gone"},
      {"force the other's request", "printf '{\"force\": true}' > " + other + "/request.json"},
      {"a folder named for a third uid", "mkdir users/1003 && printf '{\"force\": true}' > users/1003/request.json"},
      {"root's status linked as its own mark", "mkdir -p users/1001 && ln -s ../../status.json users/1001/in-call.json"},
      {"its own folder a link to the other's", "rm -rf users/1001 && ln -s 1002 users/1001"},
  };
  for (const auto& a : attacks) {
    // The script's own result is ignored, because some of these commands may succeed, such as
    // making users/1003 in the open folder. What counts is the state afterwards, checked in full
    // after each one.
    SCOPED_TRACE(a.what);
    (void)test::as_user(1001, "cd '" + update.string() + "' && " + a.script);
    EXPECT_EQ(test::read(update / "status.json"), status_bytes);
    EXPECT_EQ(update::read_status(update), closing);
    EXPECT_TRUE(update::updater_installed(update));
    EXPECT_EQ(full_mode(update), 0755u);
    EXPECT_EQ(full_mode(update / "users"), 01777u);
    const auto marks = update::read_words<update::InCall>(update, update::file::in_call);
    // Exactly one mark, from 1002. User 1001's link to status.json must not count as a mark, and
    // users/1001 as a link to 1002 must not make 1002's mark count twice.
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].uid, 1002u);
    EXPECT_TRUE(update::in_call(update));
    const auto requests = update::read_words<update::Request>(update, update::file::request);
    // users/1003 holds a forced request but belongs to 1001, so it counts for neither user.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].uid, 1002u);
    EXPECT_FALSE(requests[0].record.force);
  }

  // Nothing of the user's is followed: the link counts as no folder.
  EXPECT_EQ(update::read_words<update::InCall>(update, update::file::in_call).size(), 1u);
  // The last script left users/1001 as a link. rm removes the link and not the folder behind it,
  // and frees the name for the user's own request below.
  ASSERT_EQ(test::as_user(1001, "rm -rf '" + update.string() + "/users/1001'"), 0);

  // A folder made in a third user's name is moved aside, and that user asks.
  update::clear_taken_names(update);
  // mkdir without -p fails on a name that exists, so an exit code of 0 shows that the planted
  // users/1003 was moved out of the way.
  EXPECT_EQ(test::as_user(1003, "mkdir '" + update.string() + "/users/1003' && printf '{}' > '" + update.string() +
                                    "/users/1003/request.json'"),
            0);
  // Those of 1002 and 1003; an empty object is enough to count as a request.
  EXPECT_EQ(update::read_words<update::Request>(update, update::file::request).size(), 2u);
  fs::remove(update / "users/1003/request.json");

  // What the user may do still works, as its own word.
  ASSERT_EQ(test::as_user(1001, "KORVAN_MACHINE_DIR='" + update.parent_path().string() + "' " +
                                    KORVAN_UPDATER_PROGRAM + " request --force"),
            0);
  // Two requests are waiting, 1002's without force and 1001's with it. They come back as one:
  // forced as a whole, with only 1001 named in forced_by, and nothing is pending afterwards.
  const auto taken = update::take_request(update);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->forced_by, std::vector<std::uint32_t>{1001});
  EXPECT_TRUE(taken->force);
  EXPECT_FALSE(update::request_pending(update));
}

// An older installation's folder was open to everyone: install makes it
// root's and keeps of what users left there only what root would say.
TEST_F(UpdaterUnits, AnOlderFolderIsTakenOver) {
  if (!test::running_as_root()) GTEST_SKIP() << "needs root to be a second user";
  const fs::path update = places_.update_folder;
  fs::create_directories(update);
  ::chmod(update.c_str(), 0777);
  // One of each thing a user could leave in an open folder: settings, a forced request, a call
  // mark, and a link to /etc under the name install needs for the users' folders.
  ASSERT_EQ(test::as_user(1001, "cd '" + update.string() +
                                    "' && printf '{\"auto_app\": false}' > settings.json && "
                                    "printf '{\"force\": true, \"at\": 5}' > request.json && "
                                    "printf '{\"at\": 5}' > in-call.json && ln -s /etc users"),
            0);
  ASSERT_TRUE(install_from(folder("opt/korvan", true)));
  EXPECT_EQ(full_mode(update), 0755u);
  // As full_mode does not follow links, 01777 also shows that a real folder now stands where the
  // link was.
  EXPECT_EQ(full_mode(update / "users"), 01777u);
  // The planted link stays beside the real folder, never entered.
  int aside = 0;
  for (const auto& e : fs::directory_iterator(update))
    if (e.path().filename().string().starts_with("users.bad-") && e.is_symlink()) ++aside;
  EXPECT_EQ(aside, 1);
  ASSERT_TRUE(update::per_user(update));
  EXPECT_EQ(update::read_update_settings(update, update::file::settings), (update::Settings{false, true}));
  const auto requests = update::read_words<update::Request>(update, update::file::request);
  ASSERT_EQ(requests.size(), 1u);
  // The request lives on as root's own, uid 0, with its time 5 kept and its force dropped.
  EXPECT_EQ(requests[0].uid, 0u);
  EXPECT_EQ(requests[0].record, (update::Request{false, 5}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(update / "in-call.json")));
}

TEST_F(UpdaterUnits, RemoveTakesAllAway) {
  const fs::path f = folder("opt/korvan", true);
  ASSERT_TRUE(install_from(f));
  // Made by hand so that there is a staged program for remove to delete.
  fs::create_directories(places_.updates_folder);
  test::write(places_.updates_folder / "korvan-updater", "staged");
  calls();
  remove(places_);
  // ok=yes on both lines shows that the update folder, with the marker in it, is deleted only
  // after the last systemctl call.
  EXPECT_EQ(calls(), (std::vector<std::string>{"disable --now korvan-updater.timer ok=yes", "daemon-reload ok=yes"}));
  for (const auto& p : {places_.system_units / "korvan-updater.service", places_.system_units / "korvan-updater.timer",
                        places_.user_units / "korvan-start.service",
                        places_.polkit_rules / "50-korvan-updater.rules", places_.update_folder,
                        places_.updates_folder})
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;

  // A link in a folder's place goes; what it points at stays.
  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  test::write(elsewhere / "keep", "x");
  // The first remove deleted the folder, so its name is free for the link.
  fs::create_directory_symlink(elsewhere, places_.update_folder);
  remove(places_);
  // symlink_status looks at the link itself, so a link left behind would be noticed wherever it
  // points.
  EXPECT_FALSE(fs::exists(fs::symlink_status(places_.update_folder)));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
}

TEST_F(UpdaterUnits, RemoveOnACleanPcIsSilent) {
  // The program takes the real places: only where nothing of the updater is.
  for (const char* p : {"/etc/systemd/system/korvan-updater.service", "/etc/systemd/system/korvan-updater.timer",
                        "/etc/systemd/user/korvan-start.service", "/etc/polkit-1/rules.d/50-korvan-updater.rules"})
    if (fs::exists(fs::symlink_status(p))) GTEST_SKIP() << "this PC has the updater installed: " << p;
  const fs::path bin = root_.path() / "bin";
  fs::create_directories(bin);
  // The program finds systemctl through PATH, where this folder comes first, so the machine's own
  // is not called. The copy still writes to the fixture's log, whose full path is in the script.
  fs::copy_file(places_.systemctl, bin / "systemctl");
  const char* path = std::getenv("PATH");
  auto ran = run_program({KORVAN_UPDATER_PROGRAM, "remove"},
                         {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                          {"KORVAN_MACHINE_DIR", (root_.path() / "machine").string()}});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->code, 0);
  // Both streams together must be empty: finding nothing to remove is neither an error nor worth a
  // message.
  EXPECT_EQ(ran->out + ran->err, "");
}

}  // namespace
}  // namespace korvan::updater
