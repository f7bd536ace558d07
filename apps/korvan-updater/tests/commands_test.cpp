// The korvan-updater program as a publisher or a script starts it: its
// command table, the status line, the release key and the run lock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/platform/keystore.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/release_key.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/update/error.hpp"
#include "korvan/update/folder.hpp"
#include "korvan/update/release.hpp"
#include "system.hpp"

namespace korvan::updater {
namespace {

namespace fs = std::filesystem;

// Runs the built program as a child process in a throwaway home and checks its exit code, its
// output and the files it leaves. SetUp points this process at the same data and machine folders
// that run names for the child, so a test can seal a key, write a request or take the run lock
// here and the program meets it there, and the other way round. The variables have to be set
// before a test calls keystore or update functions, and TearDown unsets them so that a later test
// doesn't inherit this one's folders.
class UpdaterProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() / "data");
    // The test's own process seals keys where the program looks for them.
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    ::setenv("KORVAN_MACHINE_DIR", (home_.path() / "machine").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("KORVAN_MACHINE_DIR");
  }
  // The program as a test build trusting the tests' key; `key` "" as a build without one.
  Ran run(std::vector<std::string> args, const std::string& key = test::tests_release_key(),
          const std::string& program = KORVAN_UPDATER_PROGRAM) {
    // The program's path goes in front because run_program takes the whole command line as one
    // vector; callers pass just the words after it.
    args.insert(args.begin(), program);
    // Port 1 on loopback, where normally nothing listens, keeps the child away from a real feed,
    // so an update run that gets as far as asking ends as "offline". OneUpdateRunAtATime and
    // RunStartsAStagedCopy count on that state.
    auto ran = run_program(args, {{"HOME", home_.path().string()},
                                  {"XDG_DATA_HOME", (home_.path() / "data").string()},
                                  {"KORVAN_MACHINE_DIR", (home_.path() / "machine").string()},
                                  {"KORVAN_UPDATE_HOST", "127.0.0.1:1"},
                                  {test::kReleaseKeyVariable, key}});
    EXPECT_TRUE(ran) << ran.error();
    // A program that could not be started has already failed the test through the EXPECT above;
    // the empty Ran lets the caller's own checks run on without touching an expected that holds no
    // value.
    return ran ? *ran : Ran{};
  }
  // Follows the data folder set in SetUp. DamagedKeysAreRefused stores its keys in this file's
  // parent folder, so the path has to stay the one the program reads.
  fs::path key_file() const { return home_.path() / "data" / "korvan" / "release" / "release-signing.key"; }
  fs::path package(const std::string& name, const std::string& content = "package bytes") {
    const fs::path p = home_.path() / name;
    test::write(p, content);
    return p;
  }

  // gtest builds a new fixture for each test, so keys, requests and status records of one test
  // can't reach the next.
  test::TempDir home_;
  // Held as long as the fixture, so functions this process calls itself, such as
  // release_public_key_text, go by the same tests' key that run hands to the program by default.
  test::TrustTestsReleaseKey trust_;
};

TEST_F(UpdaterProgram, OtherWordsGiveTheUsage) {
  // Near misses as well as nonsense: a wrong capital, a short flag, a command with a word too
  // many, and commands with a word missing, such as "sign" without its version and "run-staged"
  // without its folder.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"Run"},
      {"request", "-f"},
      {"request", "--Force"},
      {"run-staged"},
      {"install", "now"},
      {"status", "--json"},
      {"sign", "a.deb"},
      {"verify", "a.deb", "1.7.0", "x"},
      {"--help"},
  };
  for (const auto& line : lines) {
    // Brackets keep the words apart in a failure message, so {"request", "-f"} shows as
    // [request][-f] and the empty line as nothing.
    std::string shown;
    for (const auto& w : line) shown += "[" + w + "]";
    const auto r = run(line);
    EXPECT_EQ(r.code, 1) << shown;
    EXPECT_EQ(r.err, std::string(kUsage) + "\n") << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
  // The loop compares the output with the same constant the program prints, so it would not notice
  // an edit of the text. The pinned length does; a deliberate change of the usage has to change
  // this number too.
  EXPECT_EQ(kUsage.size(), 130u);
}

TEST_F(UpdaterProgram, StatusAndVersion) {
  auto r = run({"status"});
  EXPECT_EQ(r.code, 0);
  // With no file in the folder yet, status still succeeds and prints the defaults: both switches
  // on, zeros and empty texts, and null for the version instead of "". The text is compared byte
  // for byte, so the order of the keys counts.
  EXPECT_EQ(r.out,
            "{\"installed\":false,\"pending\":false,\"settings\":{\"auto_app\":true,\"auto_server\":true},"
            "\"status\":{\"at\":0,\"detail\":\"\",\"done\":0,\"last_check\":0,\"state\":\"\",\"total\":0,"
            "\"version\":null}}\n");
  EXPECT_EQ(r.err, "");

  // What the other programs leave in the folder shows.
  const fs::path folder = update::update_dir();
  ASSERT_TRUE(update::write_request(folder, true));
  ASSERT_TRUE(update::write_json(folder, update::file::settings, update::Settings{false, true}));
  // The four numbers show up below as at 5, last_check 4, and done and total 3 each. Passing them
  // by position ties this line to the order of the fields in Status.
  ASSERT_TRUE(update::write_status(folder, {update::RunState::done, "1.7.0", "", 5, 4, 3, 3}));
  // This file is what turns "installed" to true in the output below; nothing has been installed
  // here.
  test::write(folder / update::file::installed, "1");
  r = run({"status"});
  EXPECT_EQ(r.out,
            "{\"installed\":true,\"pending\":true,\"settings\":{\"auto_app\":false,\"auto_server\":true},"
            "\"status\":{\"at\":5,\"detail\":\"\",\"done\":3,\"last_check\":4,\"state\":\"done\",\"total\":3,"
            "\"version\":\"1.7.0\"}}\n");

  r = run({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "korvan-updater " + std::string(kBuildVersion) + "\n");
}

TEST_F(UpdaterProgram, RequestsAreWritten) {
  struct Case {
    std::vector<std::string> line;
    bool force;
  } cases[] = {{{"request"}, false}, {{"request", "--force"}, true}};
  // The folder isn't emptied between the two passes, so the second one finds the plain request of
  // the first still there and shows that "--force" turns it into a forced one.
  for (const auto& c : cases) {
    const auto r = run(c.line);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const auto request = update::read_request(update::update_dir());
    // The check has to stop the test here, since the next line reads through the optional.
    ASSERT_TRUE(request);
    EXPECT_EQ(request->force, c.force);
  }
}

TEST_F(UpdaterProgram, KeygenKeepsItsKey) {
  const auto first = run({"keygen"});
  ASSERT_EQ(first.code, 0) << first.err;
  // A 32-byte Ed25519 public key is 44 characters in base64, and the newline makes 45. Other tests
  // cut the first 44 characters out of this output on the strength of that.
  ASSERT_EQ(first.out.size(), 45u);
  EXPECT_TRUE(from_base64(first.out.substr(0, 44)));
  const std::string stored = test::read(key_file());
  struct stat before {};
  ASSERT_EQ(::stat(key_file().c_str(), &before), 0);

  const auto second = run({"keygen"});
  // A second keygen prints the key it finds and makes no new one; a new key would make installed
  // programs refuse what is signed afterwards.
  EXPECT_EQ(second.out, first.out);
  struct stat after {};
  ASSERT_EQ(::stat(key_file().c_str(), &after), 0);
  EXPECT_EQ(test::read(key_file()), stored);
  // Equal bytes alone would not show a rewrite. A file replaced by a rename gets another inode,
  // and one written in place gets another modification time, so both are compared.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the key file was rewritten";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(UpdaterProgram, DamagedKeysAreRefused) {
  const fs::path pkg = package("korvan_1.7.0_amd64.deb");
  // One byte either side of the 32 that an Ed25519 private key has. The entries are sealed by
  // keystore::store itself, so they open normally and nothing but the length is wrong.
  for (const std::size_t size : {31u, 33u}) {
    ASSERT_TRUE(keystore::store(key_file().parent_path(), kReleaseKeyEntry, Bytes(size, 7)));
    // Keygen is in the list because it must not replace a damaged key with a new one: it has to
    // fail with the same text as sign.
    for (const auto& line : {std::vector<std::string>{"keygen"}, {"sign", pkg.string(), "1.7.0"}}) {
      const auto r = run(line);
      EXPECT_EQ(r.code, 1) << size << " " << line[0];
      EXPECT_EQ(r.err, std::string(kDamagedKey) + "\n") << size << " " << line[0];
      EXPECT_EQ(r.out, "");
    }
  }
  // Checked after all four runs: a refused sign leaves no signature file behind, not even an empty
  // one.
  EXPECT_FALSE(fs::exists(pkg.string() + ".sig"));
}

TEST_F(UpdaterProgram, SigningNeedsAKeyFirst) {
  const fs::path pkg = package("korvan_1.7.0_amd64.deb");
  // A good package, a missing one and a path without a file name all give the same answer, which
  // pins the order inside sign: the key is looked for before the package path is judged.
  for (const auto& path : {pkg.string(), (home_.path() / "missing.deb").string(), std::string("/")}) {
    const auto r = run({"sign", path, "1.7.0"});
    EXPECT_EQ(r.code, 1) << path;
    EXPECT_EQ(r.err, std::string(kNoKey) + "\n") << path;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(UpdaterProgram, SignatureAgreesWithOpenssl) {
  const auto made = run({"keygen"});
  ASSERT_EQ(made.code, 0) << made.err;
  // The size is well above a small read buffer, so the hash has to cover the whole file and not
  // just its first block.
  const fs::path pkg = package("korvan_1.7.0_amd64.deb", std::string(100000, 'k'));
  const auto signed_ = run({"sign", pkg.string(), "1.7.0"});
  ASSERT_EQ(signed_.code, 0) << signed_.err;
  EXPECT_EQ(signed_.out, pkg.string() + ".sig\n");
  const std::string text = test::read(pkg.string() + ".sig");
  // An Ed25519 signature has 64 bytes, which is 88 characters in base64. The file holds exactly
  // those, with no newline at the end.
  ASSERT_EQ(text.size(), 88u);

  // The printed key as openssl's Ed25519 public-key file, the signature raw.
  const std::string d = home_.path().string();
  auto put = [&](const char* name, const std::string& bytes) { test::write(home_.path() / name, bytes); };
  // The hex digits are the fixed 12-byte header of an Ed25519 public key in DER; the 32 raw bytes
  // of the printed key follow, 44 bytes in all.
  auto der = from_hex("302a300506032b6570032100" + to_hex(*from_base64(made.out.substr(0, 44))));
  put("pub.der", std::string(der->begin(), der->end()));
  auto raw = from_base64(text);
  put("sig.bin", std::string(raw->begin(), raw->end()));
  const std::string hash = to_hex(crypto::sha256(as_bytes(test::read(pkg))));
  const auto check = [&](const std::string& version) {
    // What is signed is a fixed label, a zero byte, then the release message. The zero is added as
    // a char, because a string built from a literal would end at it.
    put("message", std::string("korvan-update-v1") + '\0' +
                       update::release_message(version, "korvan_1.7.0_amd64.deb", hash));
    // "-rawin" hands openssl the message itself, as Ed25519 signs the message and not a digest
    // made beforehand. The comparison with 0 counts a failed check and an openssl that can't be
    // run alike as false.
    return std::system(("openssl pkeyutl -verify -pubin -inkey " + d + "/pub.der -keyform DER -rawin -in " + d +
                        "/message -sigfile " + d + "/sig.bin >/dev/null 2>&1")
                           .c_str()) == 0;
  };
  EXPECT_TRUE(check("1.7.0"));
  // The same signature with another version has to fail, which shows that the version is part of
  // what is signed.
  EXPECT_FALSE(check("1.7.1"));
}

// A publisher's key made by keygen and trusted by the program (here the
// tests' key, which the tests hand over at run time): what sign writes with
// it, the program's verify accepts, as an update run would.
TEST_F(UpdaterProgram, TheBuiltInKeyIsKeygens) {
  // The copied entry is in place before keygen runs, so keygen finds a key and prints it. The next
  // check depends on that: a fresh key would not equal the trusted one.
  fs::copy(fs::path(KORVAN_TESTING_DATA) / "release-key", home_.path() / "data", fs::copy_options::recursive);
  const auto made = run({"keygen"});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.out, std::string(update::release_public_key_text()) + "\n");
  const fs::path pkg = package("korvan_1.7.0_amd64.deb", std::string(5000, 'k'));
  const auto signed_ = run({"sign", pkg.string(), "1.7.0"});
  ASSERT_EQ(signed_.code, 0) << signed_.err;
  const auto checked = run({"verify", pkg.string(), "1.7.0"});
  EXPECT_EQ(checked.err, "");
  EXPECT_EQ(checked.out, "signature OK\n");
  EXPECT_EQ(checked.code, 0);
}

// A build without a release key (as make release without one) installs
// nothing and says why; the publisher's commands work all the same.
TEST_F(UpdaterProgram, WithoutABuildKeyNothingInstalls) {
  const fs::path pkg = package("korvan_1.7.0_amd64.deb");
  // Keygen and sign run first with no build key, so the package and its signature are ready and
  // the refusal of "verify" below can't come from a missing file.
  ASSERT_EQ(run({"keygen"}, "").code, 0);
  const auto signed_ = run({"sign", pkg.string(), "1.7.0"}, "");
  ASSERT_EQ(signed_.code, 0) << signed_.err;
  // "install" runs from a folder systemd could not run it from, so that a
  // build that went ahead would stop there before it touched the system.
  const fs::path unrunnable = home_.path() / "a\"folder" / "korvan-updater";
  fs::create_directories(unrunnable.parent_path());
  fs::copy_file(KORVAN_UPDATER_PROGRAM, unrunnable);
  const std::vector<std::vector<std::string>> refused = {
      {"run"}, {"install"}, {"request"}, {"request", "--force"}, {"verify", pkg.string(), "1.7.0"}};
  for (const auto& line : refused) {
    const auto r = run(line, "", line[0] == "install" ? unrunnable.string() : KORVAN_UPDATER_PROGRAM);
    EXPECT_EQ(r.code, 1) << line[0];
    EXPECT_EQ(r.err, std::string(kNoBuildKey) + "\n") << line[0];
    EXPECT_EQ(r.out, "") << line[0];
  }
  // Three traces are looked for after the refusals: a waiting request, the installed mark and the
  // updates folder. A command that printed the right text but had already written something would
  // show here.
  EXPECT_FALSE(update::request_pending(update::update_dir()));
  EXPECT_FALSE(fs::exists(update::update_dir() / update::file::installed));
  EXPECT_FALSE(fs::exists(update::updates_dir()));
  const auto status = run({"status"}, "");
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.out.find("\"installed\":false"), std::string::npos) << status.out;
  // Handed a key, the same program goes on to its own failures.
  EXPECT_EQ(run({"request"}).code, 0);
  EXPECT_TRUE(update::request_pending(update::update_dir()));
}

// The publisher's steps as the README writes them: keygen with a build
// without a key, that key built in (here handed over) accepting what sign
// wrote and only that build accepting it; the key moving to another account
// with its key-store key, and lost without it.
TEST_F(UpdaterProgram, TheReadmePublishingSteps) {
  // Three homes stand for three accounts: the one that makes the key, one that gets the full
  // backup, and one that gets the sealed entry alone.
  const fs::path signer = home_.path() / "signer", next = home_.path() / "next", alone = home_.path() / "alone";
  // The program in `home`'s default folders, as a build trusting `key`.
  const auto as = [](const fs::path& home, std::vector<std::string> args, const std::string& key) {
    fs::create_directories(home);
    args.insert(args.begin(), KORVAN_UPDATER_PROGRAM);
    auto ran = run_program(args, {{"HOME", home.string()}, {"XDG_DATA_HOME", ""}, {test::kReleaseKeyVariable, key}});
    EXPECT_TRUE(ran) << ran.error();
    return ran ? *ran : Ran{};
  };
  // The line is put between single quotes for the inner shell, so it can't contain one itself. The
  // inner shell starts with HOME already changed, so "~" in the line means the given home.
  const auto shell_in = [](const fs::path& home, const std::string& line) {
    return std::system(("cd '" + home.string() + "' && HOME='" + home.string() + "' sh -c '" + line + "' >/dev/null 2>&1")
                           .c_str()) == 0;
  };
  const auto made = as(signer, {"keygen"}, "");
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string key = made.out.substr(0, 44);
  const fs::path pkg = signer / "build" / "deb" / "korvan_1.7.0_amd64.deb";
  fs::create_directories(pkg.parent_path());
  test::write(pkg, std::string(3000, 'p'));
  const auto signed_ = as(signer, {"sign", pkg.string(), "1.7.0"}, "");
  ASSERT_EQ(signed_.code, 0) << signed_.err;
  EXPECT_EQ(signed_.out, pkg.string() + ".sig\n");
  // One signed package against three builds: the publisher's key accepts it, a build without a key
  // names that as the reason, and a build with another key reports a mismatch.
  struct Check {
    std::string key, said;
  } checks[] = {
      {key, "signature OK"}, {"", std::string(kNoBuildKey)}, {test::tests_release_key(), std::string(kMismatch)}};
  for (const auto& c : checks) {
    const auto r = as(signer, {"verify", pkg.string(), "1.7.0"}, c.key);
    EXPECT_EQ(r.code == 0 ? r.out : r.err, c.said + "\n") << c.key;
  }

  // The backup, readable by its owner alone, and the restore.
  ASSERT_TRUE(shell_in(signer, "(umask 077 && tar -C ~/.local/share -czf korvan-release-key.tar.gz korvan/keystore.key "
                               "korvan/release)"));
  // Mode 0666 less the umask 077 gives 0600. The umask sits in a subshell with tar, as the
  // README's line has it, and ends there.
  EXPECT_EQ(test::mode_of(signer / "korvan-release-key.tar.gz") & 0777, 0600u);
  fs::create_directories(next);
  fs::copy_file(signer / "korvan-release-key.tar.gz", next / "korvan-release-key.tar.gz");
  ASSERT_TRUE(shell_in(next, "mkdir -p ~/.local/share && tar -C ~/.local/share -xzf korvan-release-key.tar.gz"));
  EXPECT_EQ(as(next, {"keygen"}, "").out, made.out);
  // Without this the signature written by the first account would still lie beside the package,
  // and the verify below could pass on it instead of on the new one.
  fs::remove(pkg.string() + ".sig");
  ASSERT_EQ(as(next, {"sign", pkg.string(), "1.7.0"}, "").code, 0);
  EXPECT_EQ(as(next, {"verify", pkg.string(), "1.7.0"}, key).out, "signature OK\n");

  // The entry without its key-store key.
  fs::create_directories(alone / ".local" / "share" / "korvan");
  // Copies the release folder alone, leaving keystore.key behind. The folder above must exist
  // already, since copy makes just the last level of its target.
  fs::copy(signer / ".local" / "share" / "korvan" / "release", alone / ".local" / "share" / "korvan" / "release");
  for (const auto& line : {std::vector<std::string>{"keygen"}, {"sign", pkg.string(), "1.7.0"}}) {
    const auto r = as(alone, line, "");
    EXPECT_EQ(r.code, 1) << line[0];
    // Keygen has to fail here as well: making a new key would hide that the old entry can no
    // longer be opened.
    EXPECT_NE(r.err.find("there is no master key"), std::string::npos) << line[0] << ": " << r.err;
  }
}

TEST_F(UpdaterProgram, VerifyTexts) {
  // A key made for this test signs the package, and the direct call to verify below is given its
  // public half.
  const auto id = identity::Identity::generate();
  const auto key = *identity::parse_public_key(id.public_key());
  const fs::path pkg = package("korvan_1.7.0_amd64.deb");
  const std::string hash = to_hex(crypto::sha256(as_bytes(test::read(pkg))));
  test::write(pkg.string() + ".sig", update::sign_release(id, "1.7.0", "korvan_1.7.0_amd64.deb", hash));
  // Bytes and signature are the same under the new name, yet the result is a mismatch, because the
  // file name is part of the signed message.
  fs::copy_file(pkg, home_.path() / "renamed.deb");
  fs::copy_file(pkg.string() + ".sig", home_.path() / "renamed.deb.sig");
  const fs::path lone = package("lone.deb");
  // Taken from the library instead of written out, so the expected text follows the system's own
  // wording for a missing file.
  const std::string missing = update::os_text(ENOENT);

  struct Case {
    std::string msi, version, result;
  } cases[] = {
      {pkg.string(), "1.7.0", "signature OK"},
      {pkg.string(), "1.7.1", std::string(kMismatch)},
      {(home_.path() / "renamed.deb").string(), "1.7.0", std::string(kMismatch)},
      {lone.string(), "1.7.0", missing},
      {"/", "1.7.0", std::string(kBadName)},
      {"x/..", "1.7.0", std::string(kBadName)},
  };
  for (const auto& c : cases) {
    auto r = verify(c.msi, c.version, &key);
    // The program trusts the tests' key and not the one made above, so the accepted case can't be
    // repeated through it.
    EXPECT_EQ(r ? *r : r.error(), c.result) << c.msi << " " << c.version;
    // The program checks against the build's key, the same way.
    if (c.result == "signature OK") continue;
    const auto ran = run({"verify", c.msi, c.version});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, c.result + "\n") << c.msi;
    EXPECT_EQ(ran.out, "");
  }
}

TEST_F(UpdaterProgram, OneUpdateRunAtATime) {
  const fs::path folder = update::update_dir();
  fs::create_directories(folder);
  const std::string before = update::record_text(update::Status{update::RunState::done, "1.6.0", "", 1, 1, 0, 0});
  struct Case {
    bool held;
    std::string state;
  } cases[] = {{true, "done"}, {false, "offline"}};
  for (const auto& c : cases) {
    // Both passes start from the same finished record, so a changed state can come from nothing
    // but the run under test.
    test::write(folder / update::file::status, before);
    // Lives for one pass of the loop: the lock is let go at its end, and the second pass runs with
    // the lock free.
    std::optional<files::Lock> lock;
    if (c.held) {
      auto taken = update::lock_run(update::updates_dir());
      ASSERT_TRUE(taken);
      lock.emplace(std::move(*taken));
    }
    const auto r = run({"run-staged", home_.path().string()});
    // Finding the lock taken is no error: the run ends with 0 and prints nothing, the same as one
    // that did its work.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(update::state_text(update::read_status(folder).state), c.state) << c.held;
    if (c.held) {
      // The whole record is compared, so a run that lost the lock may not even touch the times in
      // it.
      EXPECT_EQ(test::read(folder / update::file::status), before);
    }
  }
}

TEST_F(UpdaterProgram, RunStartsAStagedCopy) {
  // Checked a moment ago, nothing asked: no copy.
  const auto now = static_cast<std::uint64_t>(::time(nullptr));
  ASSERT_TRUE(update::write_status(update::update_dir(), {update::RunState::up_to_date, "1.6.0", "", now, now, 0, 0}));
  auto r = run({"run"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
  const fs::path staged = update::updates_dir() / "korvan-updater";
  EXPECT_FALSE(fs::exists(staged));

  // A request: the copy runs on its own and finds the feed unreachable.
  ASSERT_TRUE(update::write_request(update::update_dir(), false));
  r = run({"run"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
  // The copy goes on after "run" has returned, so its result has to be waited for. The checks
  // below follow this wait because the copy may still be busy before it.
  EXPECT_TRUE(test::eventually([] { return update::read_status(update::update_dir()).state == update::RunState::offline; }));
  EXPECT_FALSE(update::request_pending(update::update_dir()));
  EXPECT_EQ(test::mode_of(staged) & 07777, 0700u);
  EXPECT_EQ(test::read(staged), test::read(KORVAN_UPDATER_PROGRAM));
  // The task run never writes the status itself.
  EXPECT_EQ(update::read_status(update::update_dir()).version, std::nullopt);
}

}  // namespace
}  // namespace korvan::updater
