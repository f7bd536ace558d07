/*
 * Checks the line-based address files: how text is parsed, how entries are set and removed on
 * disk, and what happens when the file is damaged. The tests compare the exact bytes of the file,
 * so the order of lines is part of what they fix. Several open the same folder more than once, or
 * from two processes, because a change has to build on what is on disk and not on what was read
 * earlier.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "korvan/client/address_file.hpp"
#include "korvan/testing/temp_dir.hpp"

using namespace korvan;
using namespace korvan::client;

namespace {

using E = AddressEntry;

TEST(AddressFile, LinesAreReadLeniently) {
  // The key ends at the first space and the rest is the value, so "a b c" gives "a" and "b c".
  // Outer spaces and the carriage return are dropped, "lone" has no value and is skipped, and "#"
  // is an ordinary key, not a comment.
  EXPECT_EQ(parse_address_lines("a b c\n  x   y  \r\nlone\n\n# c d\n"),
            (std::vector<E>{{"a", "b c"}, {"x", "y"}, {"#", "c d"}}));
  EXPECT_EQ(parse_address_lines("k \nl v"), (std::vector<E>{{"l", "v"}})) << "a line with an empty value is skipped";
}

TEST(AddressFile, SetAndRemoveRoundTrip) {
  test::TempDir dir;
  // Neither folder level exists yet; the first `set` has to create both.
  const auto folder = dir.path() / "missing" / "client";
  auto f = AddressFile::known_servers(folder);
  EXPECT_TRUE(f.entries().empty());
  ASSERT_TRUE(f.set("host:1", "FP1"));
  EXPECT_EQ(test::read(folder / "known_servers.txt"), "host:1 FP1\n");

  test::write(folder / "known_servers.txt", "a 1\r\nb 2\na 3\nA 4\n");
  f = AddressFile::known_servers(folder);
  EXPECT_EQ(f.entries().size(), 4u);
  // With duplicate keys the first line wins on lookup, and "A" is a different key from "a".
  EXPECT_EQ(f.find("a"), "1");
  ASSERT_TRUE(f.set("a", "5"));
  // Setting "a" removes both of its old lines and appends the new one at the end. The CRLF line is
  // gone with them.
  EXPECT_EQ(test::read(folder / "known_servers.txt"), "b 2\nA 4\na 5\n");
  ASSERT_TRUE(f.remove("a"));
  EXPECT_EQ(test::read(folder / "known_servers.txt"), "b 2\nA 4\n");

  const auto before = std::filesystem::last_write_time(folder / "known_servers.txt");
  // The inode is compared as well as the time: a file replaced by a renamed copy gets a new inode,
  // even if the clock is too coarse to show the write.
  const auto inode = [&] {
    struct stat st {};
    ::stat((folder / "known_servers.txt").c_str(), &st);
    return st.st_ino;
  };
  const auto ino = inode();
  ASSERT_TRUE(f.remove("nobody"));
  EXPECT_EQ(std::filesystem::last_write_time(folder / "known_servers.txt"), before);
  EXPECT_EQ(inode(), ino) << "nothing to remove: the file is not rewritten";
}

TEST(AddressFile, ChangesKeepWhatOthersWroteMeanwhile) {
  test::TempDir dir;
  // Both objects are opened while there is no file, so `mine` knows nothing of the pin written
  // through `theirs` and must pick it up from disk inside `set`.
  auto mine = AddressFile::known_servers(dir.path());
  auto theirs = AddressFile::known_servers(dir.path());
  ASSERT_TRUE(theirs.set("theirs", "T"));
  ASSERT_TRUE(mine.set("mine", "M"));
  EXPECT_EQ(test::read(dir.path() / "known_servers.txt"), "theirs T\nmine M\n");
}

// Two programs pinning at the same moment: every pin of both survives.
TEST(AddressFile, TwoProcessesPinningAtOnceKeepBothPins) {
  test::TempDir dir;
  constexpr int kPins = 40;
  // The pipe is a starting gate. Nobody writes to it; each child blocks in `read` until all write
  // ends are closed and then sees end of file.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    // The child leaves through `_exit` on each path, so it never runs the parent's destructors or
    // returns into the test runner. Exit code 1 is a failed pin, 2 a failed read.
    if (kids[k] == 0) {
      char c;
      ::close(go[1]);
      if (::read(go[0], &c, 1) < 0) ::_exit(2);
      for (int i = 0; i < kPins; ++i) {
        // Opened anew for each pin, so loading races with the other process too.
        auto f = AddressFile::known_servers(dir.path());
        if (!f.set("p" + std::to_string(k) + "-" + std::to_string(i), "FP")) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  ::close(go[0]);
  ::close(go[1]);  // both start now
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The keys run from p0-0 to p1-39 without overlap, so 2 × 40 = 80 entries are expected; one
  // overwritten update would leave fewer.
  EXPECT_EQ(AddressFile::known_servers(dir.path()).entries().size(), 2u * kPins);
}

TEST(AddressFile, UnreadableFileStopsNewPinsAndIsKept) {
  test::TempDir dir;
  const auto path = dir.path() / "known_servers.txt";
  // The bytes FF and FE never occur in UTF-8. One bad line makes the whole file count as damaged,
  // so even "good" is not among the entries.
  const std::string damaged = "good FP\nbad \xFF\xFE\n";
  test::write(path, damaged);
  auto f = AddressFile::known_servers(dir.path());
  ASSERT_TRUE(f.damaged());
  EXPECT_TRUE(f.entries().empty());
  auto r = f.set("new", "FP2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Unreadable);
  EXPECT_NE(r.error().text().find("known_servers.txt.bad"), std::string::npos) << r.error().text();
  EXPECT_EQ(test::read(dir.path() / "known_servers.txt.bad"), damaged);
  EXPECT_FALSE(std::filesystem::exists(path)) << "no pin was written over the damaged pins";
}

// The ".bad" copy of a damaged pin file stands for pins that are still
// unknown until a readable file takes its place: nothing new is written.
TEST(AddressFile, AKeptCopyOfThePinsStopsNewPinsUntilAReadableFileReturns) {
  test::TempDir dir;
  const auto bad = dir.path() / "known_servers.txt.bad";
  const std::string damaged = "good FP\n\xFF\n";
  test::write(bad, damaged);
  auto f = AddressFile::known_servers(dir.path());
  // Only the copy exists here, and `damaged` names it.
  EXPECT_EQ(f.damaged(), bad);
  auto r = f.set("new", "FP2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Unreadable);
  EXPECT_NE(r.error().text().find(bad.string()), std::string::npos) << r.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "known_servers.txt"));
  EXPECT_EQ(test::read(bad), damaged);

  // Direct links are only a shortcut: a copy of theirs holds nothing back.
  test::write(dir.path() / "direct_links.txt.bad", "\xFF");
  EXPECT_FALSE(AddressFile::direct_links(dir.path()).damaged());
  EXPECT_TRUE(AddressFile::direct_links(dir.path()).set("ABCDE12345", "korvan://h:1"));

  // The copy is not removed by the test: a readable file beside it is enough to allow pins again.
  test::write(dir.path() / "known_servers.txt", "good FP\n");
  auto g = AddressFile::known_servers(dir.path());
  EXPECT_FALSE(g.damaged());
  EXPECT_TRUE(g.set("new", "FP2"));
  EXPECT_EQ(test::read(dir.path() / "known_servers.txt"), "good FP\nnew FP2\n");
}

}  // namespace
