// `secure` as root on temporary paths: which identifiers name an owner, who
// owns the folder afterwards, the root cases and the polkit rule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <tuple>

#include "korvan/base/files.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/store/db.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/core/secure.hpp"
#include "korvan/server/core/settings.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

using platform::Account;

// The accounts of a made-up machine.
std::optional<Account> find(std::string_view text) {
  // The uids sit on both sides of the limits that the tests below check: 999 is just under the
  // range, 1000 and 60000 are its two ends, and 60001 is just over it.
  static const std::vector<Account> accounts{
      {"root", 0, 0}, {"alice", 1000, 1000}, {"bob", 60000, 60000}, {"svc", 999, 999},
      {"nobody", 65534, 65534}, {"late", 60001, 60001}};
  // The match is exact, on the name or on the uid written in decimal: "1000" finds alice, while
  // "1000 " and "ALICE" find nobody.
  for (const auto& a : accounts)
    if (a.name == text || std::to_string(a.uid) == text) return a;
  return std::nullopt;
}

// Owner, group and permission bits compared as one value, so a single EXPECT_EQ against
// Owner{1000, 1000, 0700} covers all three.
struct Owner {
  uid_t uid;
  gid_t gid;
  unsigned mode;
  bool operator==(const Owner&) const = default;
};

// Uses lstat, so a symbolic link would report its own owner and not that of its target.
Owner owner_of(const std::filesystem::path& p) {
  // Starts zeroed: a path that is not there reads as uid 0, gid 0, mode 0, which matches none of
  // the owners expected below.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
  // directory's 040700 becomes 0700.
  return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777)};
}

// GoogleTest builds a new fixture for each test, so one test may delete folders or change setup
// without the next one noticing.
class Secure : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns from SetUp and the test body does not run, but TearDown still does;
    // unsetting a variable that was never set does no harm.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another account";
    // The key store's own key stays in this test's folder.
    ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
    // The rules folder is made here, but setup.folder is not: the fresh-machine tests rely on the
    // run to create it together with its missing parents.
    std::filesystem::create_directories(dir.path() / "rules.d");
    setup.folder = dir.path() / "lib" / "korvan" / "server";
    setup.polkit_rule = dir.path() / "rules.d" / "50-korvan-server.rules";
    // Takes the place of the machine's own accounts, so alice and bob need not exist there; files
    // can be given to a uid that has no account.
    setup.find_account = find;
    // korvan-server.service installed, as systemd would find it.
    setup.unit_folders = {dir.path() / "run-units", dir.path() / "units"};
    // Of the two unit folders just listed, "units" is made and "run-units" is not, so these tests
    // also need a missing unit folder to be no error.
    std::filesystem::create_directories(dir.path() / "units");
    write(dir.path() / "units" / "korvan-server.service", "[Service]\n");
  }
  // The run's printed line, or "Error: " and its text.
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }
  // Folds both outcomes into one string so that tests compare the whole text. On failure, whatever
  // was already printed to out is left out of the result.
  std::string secure(std::string_view sid) {
    std::ostringstream out;
    auto r = main::secure(sid, out, setup);
    return r ? out.str() : "Error: " + r.error().text();
  }
  // Named as people know the account, whether given by name or by uid.
  std::string secured_line(std::string_view user) const {
    // The success line ends in a newline, the error texts do not; the comparisons are exact, so
    // this matters.
    return "Secured " + setup.folder.string() + " and the service for " + std::string(user) + ".\n";
  }
  TempDir dir;
  main::SecureSetup setup;
};

TEST_F(Secure, IdentifiersThatNameNoAccountChangeNothing) {
  for (const char* bad : {"", "nosuch", "S-1-5-21-1-2-3-1001", "ALICE", " alice", "1000 ", "-1"}) {
    // The message repeats the identifier as it was given, spaces and case included, so the text
    // must not be trimmed before it is reported.
    EXPECT_EQ(secure(bad), std::string("Error: no local user is named or numbered ") + bad);
    EXPECT_FALSE(std::filesystem::exists(setup.folder)) << bad;
    EXPECT_FALSE(std::filesystem::exists(setup.polkit_rule)) << bad;
  }
  // The real accounts of this machine: root by name and by uid.
  EXPECT_TRUE(main::is_sid("root"));
  EXPECT_TRUE(main::is_sid("0"));
  EXPECT_FALSE(main::is_sid("korvan-no-such-user"));
}

TEST_F(Secure, AUserOnAFreshMachineOwnsTheFolderAndWhatTheServerMakesThere) {
  EXPECT_EQ(secure("alice"), secured_line("alice"));
  EXPECT_EQ(owner_of(setup.folder), (Owner{1000, 1000, 0700}));
  // The file holds the uid, not the name, and no newline. Later tests write "1000\n" by hand, and
  // that newline tells a file left alone from one written again.
  EXPECT_EQ(read(setup.folder / "owner.sid"), "1000");
  EXPECT_EQ(owner_of(setup.folder / "owner.sid").uid, 1000u);
  auto rule = read(setup.polkit_rule);
  // The rule must tie four things together: the action, this one unit, the user by name, and the
  // three verbs. The whole rule is printed when a fragment is missing.
  EXPECT_NE(rule.find("action.id == \"org.freedesktop.systemd1.manage-units\""), std::string::npos) << rule;
  EXPECT_NE(rule.find("action.lookup(\"unit\") == \"korvan-server.service\""), std::string::npos) << rule;
  EXPECT_NE(rule.find("subject.user == \"alice\""), std::string::npos) << rule;
  EXPECT_NE(rule.find("verb == \"start\" || verb == \"stop\" || verb == \"restart\""), std::string::npos) << rule;
  // Unlike the folder, the rule stays with root and is writable by root alone, so the user it
  // serves cannot widen it.
  EXPECT_EQ(owner_of(setup.polkit_rule), (Owner{0, 0, 0644}));

  // The server, run by root, then makes its files there.
  ASSERT_TRUE(server::Settings::load(setup.folder));
  // These calls run as root, yet server.json and admin.key must end up with the folder's owner,
  // which the loop below checks.
  ASSERT_TRUE(admin_key::load_or_create(setup.folder));
  {
    // The lock and the database stay open to the end of this block. SQLite deletes the -wal and
    // -shm files when the last connection closes, so their owner has to be checked in here.
    auto lock = paths::lock_data_dir(setup.folder);
    ASSERT_TRUE(lock);
    auto db = db::Connection::open(setup.folder / "server.db");
    ASSERT_TRUE(db);
    // Writing something brings the -wal and -shm files into being; opening alone need not.
    ASSERT_TRUE((*db)->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    auto id = identity::load_or_create_server_key(setup.folder);
    ASSERT_TRUE(id);
    auto box = server::BlackBox::open(*id, setup.folder);
    box.append("server", "server.started", json::Value::object());
    for (const char* made : {"server.json", "admin.key", "server.lock", "server.db", "server.db-wal", "server.db-shm",
                             "server-identity.key", "blackbox.jsonl"})
    {
      auto o = owner_of(setup.folder / made);
      // Files made by a root process would normally be 0:0, so 1000:1000 shows that each was
      // handed over, group included.
      EXPECT_EQ(std::make_pair(o.uid, o.gid), std::make_pair(uid_t{1000}, gid_t{1000})) << made;
    }
  }

  // By uid, a second user takes over everything that is there.
  EXPECT_EQ(secure("60000"), secured_line("bob"));
  for (const char* name : {"", "owner.sid", "server.json", "admin.key"})
    EXPECT_EQ(owner_of(setup.folder / name).uid, 60000u) << name;
  // The remembered owner is replaced as well; otherwise a later run as root would give everything
  // back to alice.
  EXPECT_EQ(read(setup.folder / "owner.sid"), "60000");
  // The run was given "60000", but the rule needs the account's name, so the uid has been resolved
  // to bob.
  EXPECT_NE(read(setup.polkit_rule).find("subject.user == \"bob\""), std::string::npos);
}

// An owner that owner.sid cannot keep would be lost at the next start: such
// accounts are refused and told why, and nothing changes.
TEST_F(Secure, AccountsOutsideTheUserRangeAreRefused) {
  // An existing folder with a remembered owner, so that a refusal has something it could damage.
  ASSERT_TRUE(files::private_dir(setup.folder));
  ASSERT_TRUE(files::write_atomic(setup.folder / "owner.sid", "1000\n"));
  const Owner before = owner_of(setup.folder);
  // One uid below the range and two above it. The last is given as "60001" but must be reported by
  // its name, late.
  for (auto [given, uid, name] : {std::tuple{"svc", 999u, "svc"}, {"nobody", 65534u, "nobody"}, {"60001", 60001u, "late"}}) {
    EXPECT_EQ(secure(given), "Error: " + std::string(name) + " (uid " + std::to_string(uid) +
                                 ") is a system account: the service can only be given to an ordinary user (uid 1000 "
                                 "to 60000), or run as root to apply the remembered owner again");
    EXPECT_EQ(owner_of(setup.folder), before) << given;
    // The newline is still there, so the refused run did not write the file again.
    EXPECT_EQ(read(setup.folder / "owner.sid"), "1000\n") << given;
    EXPECT_FALSE(std::filesystem::exists(setup.polkit_rule)) << given;
  }
}

TEST_F(Secure, WithoutTheServiceNothingIsGiven) {
  // SetUp installed the unit, so it has to be taken away again.
  std::filesystem::remove_all(dir.path() / "units");
  for (const char* who : {"alice", "root"}) {
    EXPECT_EQ(secure(who),
              "Error: the service is not installed: no korvan-server.service in the systemd unit folders (see "
              "\"Running as a service\" in the README)");
    // Not even an empty folder may remain: the missing service must be noticed before anything is
    // created.
    EXPECT_FALSE(std::filesystem::exists(setup.folder)) << who;
    EXPECT_FALSE(std::filesystem::exists(setup.polkit_rule)) << who;
  }
}

TEST_F(Secure, RootAppliesTheRememberedOwnerAgain) {
  ASSERT_TRUE(files::private_dir(setup.folder));
  // Ends in a newline, as a file edited by hand might; it must still be read as uid 1000.
  ASSERT_TRUE(files::write_atomic(setup.folder / "owner.sid", "1000\n", 0600));
  ::chmod(setup.folder.c_str(), 0755);
  // The second pass starts from what the first one left behind, so it also shows that repeating
  // the run changes nothing.
  for (const char* root : {"root", "0"}) {
    EXPECT_EQ(secure(root), secured_line("alice"));
    // The folder began as root's with mode 0755; both the owner and the mode are put right.
    EXPECT_EQ(owner_of(setup.folder), (Owner{1000, 1000, 0700}));
    EXPECT_EQ(read(setup.folder / "owner.sid"), "1000\n");
    EXPECT_NE(read(setup.polkit_rule).find("subject.user == \"alice\""), std::string::npos);
  }
}

TEST_F(Secure, RootWithoutAUsableOwnerLeavesAnExistingFolderAlone) {
  // No owner.sid, one naming no user, and one naming root itself.
  for (std::optional<std::string> stored : {std::optional<std::string>(), std::optional<std::string>("garbage"),
                                            std::optional<std::string>("0"), std::optional<std::string>("65534")}) {
    // Each case needs a new folder, or the owner.sid of the case before would still be there when
    // none is wanted.
    std::filesystem::remove_all(setup.folder);
    ASSERT_TRUE(files::private_dir(setup.folder));
    ::chmod(setup.folder.c_str(), 0755);
    if (stored) {
      ASSERT_TRUE(files::write_atomic(setup.folder / "owner.sid", *stored));
    }
    // This counts as success: the line comes from out and has no "Error: " in front.
    EXPECT_EQ(secure("root"), "Installed by SYSTEM (update), owner unknown: permissions left as they were.\n");
    // The folder keeps 0755 although a secured one gets 0700: without a known owner, tightening
    // the mode could lock out whoever uses it.
    EXPECT_EQ(owner_of(setup.folder), (Owner{0, 0, 0755}));
    EXPECT_FALSE(std::filesystem::exists(setup.polkit_rule));
    if (stored) {
      EXPECT_EQ(read(setup.folder / "owner.sid"), *stored);
    }
  }
}

TEST_F(Secure, RootOnAFreshMachineKeepsTheFolderToItself) {
  // The difference from the test above is that no folder exists yet, so there is no unknown owner
  // to respect and root itself becomes the owner.
  EXPECT_EQ(secure("root"), secured_line("root"));
  EXPECT_EQ(owner_of(setup.folder), (Owner{0, 0, 0700}));
  // A stored uid 0 would count as unusable, as the test above shows, so none is written.
  EXPECT_FALSE(std::filesystem::exists(setup.folder / "owner.sid"));
  EXPECT_NE(read(setup.polkit_rule).find("subject.user == \"root\""), std::string::npos);
}

TEST_F(Secure, WithoutPolkitTheFolderIsSecuredAndTheOwnerNotRemembered) {
  // With its folder gone, the rule file cannot be created, and the run fails after it has begun
  // its work.
  std::filesystem::remove_all(dir.path() / "rules.d");
  EXPECT_EQ(secure("alice"), "Error: " + setup.polkit_rule.string() + ": No such file or directory");
  // The folder is already alice's by the time the rule fails, and it is not taken back.
  EXPECT_EQ(owner_of(setup.folder), (Owner{1000, 1000, 0700}));
  // The owner is remembered only if the rule could be written, so a later run as root does not
  // find alice here after a failed one.
  EXPECT_FALSE(std::filesystem::exists(setup.folder / "owner.sid"));
}

}  // namespace
}  // namespace korvan::test
