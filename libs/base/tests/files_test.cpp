/*
 * Tests the file helpers against a real file system: atomic rewrites, setting damaged files aside,
 * temporary names, private folders, locks and refusal of links. Each test that touches the disk
 * works in its own `Folder`, which is deleted with its contents at the end. Several tests change
 * state of the whole process, namely the umask, the file size limit and a signal's handling, so
 * they must not run in parallel threads of one process. Failures are checked by kind, by code or
 * by the path named in the text.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "korvan/base/files.hpp"

namespace korvan::files {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  // Zeroed first, so a path that stat cannot read gives mode 0 and fails the comparison instead of
  // yielding garbage.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

struct Folder {
  std::filesystem::path p;
  Folder() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string rather than a
    // literal.
    std::string t = (std::filesystem::temp_directory_path() / "korvan-files-XXXXXX").string();
    p = ::mkdtemp(t.data());
  }
  ~Folder() { std::filesystem::remove_all(p); }
  const std::filesystem::path& path() const { return p; }
};

// Sorted because directory iteration has no fixed order. Comparing the whole list also exposes
// temporary files left behind.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Makes writes beyond `bytes` fail with EFBIG while it lives.
struct FileSizeLimit {
  rlimit old{};
  // Past the limit the kernel sends SIGXFSZ, which kills the process by default; only when it is
  // ignored does the write return EFBIG. The signal stays ignored after the destructor has run.
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit goes down. Lowering the hard one as well would keep an unprivileged
    // process from raising it again in the destructor.
    rlimit small = old;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old); }
};

TEST(Files, RewriteReplacesWholeOrLeavesTheOldFile) {
  Folder dir;
  const auto path = dir.path() / "server.json";
  ASSERT_TRUE(write_atomic(path, "first"));
  ASSERT_TRUE(write_atomic(path, "second, longer"));
  EXPECT_EQ(*read_file(path), "second, longer");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"server.json"});

  // A folder that does not exist fails before anything is touched.
  auto failed = write_atomic(dir.path() / "missing" / "server.json", "third");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Error::Kind::missing);
  EXPECT_NE(failed.error().text().find("missing"), std::string::npos) << failed.error().text();
  EXPECT_EQ(*read_file(path), "second, longer");

  {
    // The disk refuses half-way: the old file stays and no temporary is left.
    FileSizeLimit limit(64);
    // 4096 bytes against a limit of 64, so the failure comes from writing the data, not from
    // opening a file.
    auto big = write_atomic(path, std::string(4096, 'x'));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().code, EFBIG);
  }
  EXPECT_EQ(*read_file(path), "second, longer");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"server.json"});

  const auto secret = dir.path() / "perf.jsonl";
  ::umask(0);
  // With a umask of 0 nothing else strips permission bits, so 0600 has to come from the call
  // itself.
  ASSERT_TRUE(write_atomic(secret, "x", 0600));
  ::umask(022);
  EXPECT_EQ(mode_of(secret), 0600u);
  auto none = read_file(dir.path() / "none");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Error::Kind::missing);
}

TEST(Files, TwoWritersOfOneTargetEachLeaveOneWholeVersion) {
  Folder dir;
  const auto path = dir.path() / "server.json";
  // Different letters and lengths, so a mix of the two or a cut-off copy equals neither.
  const std::string versions[] = {std::string(300000, 'a'), std::string(200000, 'b')};
  ASSERT_TRUE(write_atomic(path, versions[0]));
  std::atomic<int> failures{0}, torn{0};
  std::atomic<bool> writing{true};
  auto writer = [&](const std::string& v) {
    for (int i = 0; i < 100; ++i)
      if (!write_atomic(path, v)) ++failures;
  };
  std::thread reader([&] {
    while (writing) {
      auto text = read_file(path);
      // A failed read counts as torn too: the file exists before the reader starts, so no
      // replacement may leave a moment without it.
      if (!text || (*text != versions[0] && *text != versions[1])) ++torn;
    }
  });
  std::thread a(writer, std::cref(versions[0])), b(writer, std::cref(versions[1]));
  a.join();
  b.join();
  // Cleared only after both writers are done, so the reader covers the whole contest; joining it
  // before this would never return.
  writing = false;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  auto last = read_file(path);
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last == versions[0] || *last == versions[1]);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"server.json"});
}

TEST(Files, KeepBadKeepsTheDamagedFileBesideTheNewOne) {
  Folder dir;
  const auto path = dir.path() / "reports.json";
  ASSERT_TRUE(write_atomic(path, "{damaged"));
  // The damaged file must leave its old name free, since the next write puts a fresh one there
  // while `*kept` still reads the old content.
  auto kept = keep_bad(path);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, dir.path() / "reports.json.bad");
  ASSERT_TRUE(write_atomic(path, "{}"));
  EXPECT_EQ(*read_file(path), "{}");
  EXPECT_EQ(*read_file(*kept), "{damaged");
  auto gone = keep_bad(dir.path() / "none");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Error::Kind::missing);
}

// A temporary is the target's name, a dot, sixteen lowercase hex digits and `.tmp`. The refused
// names each break one part: no digits, capitals, fifteen digits, no dot before them, no target,
// no suffix.
TEST(Files, TemporaryNames) {
  struct Case {
    const char* name;
    std::optional<std::string_view> target;
  } cases[] = {
      {"server.json.0123456789abcdef.tmp", "server.json"},
      {"keystore.key.fedcba9876543210.tmp", "keystore.key"},
      {"server.json.tmp", std::nullopt},
      {"server.json.0123456789ABCDEF.tmp", std::nullopt},
      {"server.json.0123456789abcde.tmp", std::nullopt},
      {"server.json0123456789abcdef.tmp", std::nullopt},
      {".0123456789abcdef.tmp", std::nullopt},
      {"server.json.0123456789abcdef", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_target(c.name), c.target) << c.name;
}

TEST(Files, PrivateFolders) {
  Folder dir;
  ::umask(022);
  const auto deep = dir.path() / "a" / "b";
  // Under umask 022 a plain mkdir would give 0755, so 0700 shows that both new levels were closed
  // on purpose.
  ASSERT_TRUE(private_dir(deep));
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  // An existing folder is closed too.
  const auto open = dir.path() / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0755);
  ASSERT_TRUE(private_dir(open));
  EXPECT_EQ(mode_of(open), 0700u);
  ASSERT_TRUE(write_atomic(dir.path() / "file", "x"));
  auto blocked = private_dir(dir.path() / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().text().find("file"), std::string::npos);
  EXPECT_FALSE(private_dir(dir.path() / "file"));
  // Still the mode write_atomic gave it under umask 022: the refused call must not have changed a
  // file to 0700.
  EXPECT_EQ(mode_of(dir.path() / "file"), 0644u);
}

TEST(Files, ALockIsHeldUntilItsObjectGoes) {
  Folder dir;
  const auto path = dir.path() / "server.lock";
  {
    auto first = Lock::try_acquire(path);
    ASSERT_TRUE(first);
    auto second = Lock::try_acquire(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, Error::Kind::busy);
    // `first` lives on as a moved-from object, yet the lock stays held until `moved` goes at the
    // closing brace.
    auto moved = std::move(*first);
    EXPECT_FALSE(Lock::try_acquire(path));
  }
  // This temporary dies at the end of the statement, which frees the lock for the next line.
  EXPECT_TRUE(Lock::try_acquire(path));
  EXPECT_TRUE(Lock::acquire(path));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(Lock::try_acquire(dir.path() / "missing" / "server.lock"));
}

// In a folder other accounts write, a link or a FIFO at the name is refused
// at once (never followed, never waited on), and a limit stops a long file.
TEST(Files, NoLinksOpensOnlyRegularFiles) {
  Folder dir;
  const auto target = dir.path() / "target";
  ASSERT_TRUE(write_atomic(target, "secret"));
  std::filesystem::create_symlink(target, dir.path() / "link");
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(std::filesystem::create_directory(dir.path() / "folder"));
  struct Case {
    const char* name;
    int code;
  } cases[] = {{"link", ELOOP}, {"fifo", EINVAL}, {"folder", EINVAL}, {"none", ENOENT}};
  for (const auto& c : cases) {
    auto r = read_file(dir.path() / c.name, Open::no_links);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
  }
  // Without no_links the same link is followed, so the refusal above comes from the flag.
  EXPECT_EQ(*read_file(dir.path() / "link"), "secret");
  EXPECT_EQ(*read_file(target, Open::no_links), "secret");
  // The limit is inclusive: `secret` has six bytes, so 6 passes and 5 gives EFBIG.
  EXPECT_EQ(*read_file(target, Open::no_links, 6), "secret");
  EXPECT_EQ(read_file(target, Open::no_links, 5).error().code, EFBIG);

  // A lock through a dangling link would create its target.
  EXPECT_FALSE(Lock::try_acquire(dir.path() / "dangling", Open::no_links));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
  EXPECT_FALSE(Lock::try_acquire(dir.path() / "fifo", Open::no_links));
  EXPECT_TRUE(Lock::try_acquire(dir.path() / "plain.lock", Open::no_links));
}

// Root writing into a folder given to another account leaves that account's
// files there; in its own folders nothing changes hands.
TEST(Files, AsRootNewFilesTakeTheOwnerOfTheirFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  auto owner_of = [](const std::filesystem::path& p) {
    // lstat reports the entry itself, so a link would not be mistaken for its target.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return std::pair<uid_t, gid_t>(st.st_uid, st.st_gid);
  };
  Folder dir;
  auto given = dir.p / "given";
  ASSERT_TRUE(private_dir(given));
  ASSERT_EQ(::chown(given.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(write_atomic(given / "server.json", "{}", 0600));
  // Two levels made in one call: `deeper` has to get the owner as well, although its parent is
  // itself new.
  ASSERT_TRUE(private_dir(given / "sub" / "deeper"));
  auto lock = Lock::try_acquire(given / "server.lock");
  ASSERT_TRUE(lock);
  for (const char* name : {"server.json", "sub", "sub/deeper", "server.lock"})
    EXPECT_EQ(owner_of(given / name), std::make_pair(uid_t{4321}, gid_t{4322})) << name;
  EXPECT_EQ(mode_of(given / "server.json"), 0600u);

  // `dir` was made by root, so a file in it stays with uid 0.
  ASSERT_TRUE(write_atomic(dir.p / "own.json", "{}"));
  EXPECT_EQ(owner_of(dir.p / "own.json").first, 0u);
}

}  // namespace
}  // namespace korvan::files
