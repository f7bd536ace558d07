#include <gtest/gtest.h>
#include <sys/stat.h>

#include "korvan/base/files.hpp"
#include <unistd.h>

namespace korvan::files {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

struct Folder {
  std::filesystem::path p;
  Folder() {
    std::string t = (std::filesystem::temp_directory_path() / "korvan-files-XXXXXX").string();
    p = ::mkdtemp(t.data());
  }
  ~Folder() { std::filesystem::remove_all(p); }
  const std::filesystem::path& path() const { return p; }
};

TEST(Files, RewriteReplacesWholeOrLeavesTheOldFile) {
  Folder dir;
  const auto path = dir.path() / "server.json";
  const auto tmp = dir.path() / "server.json.tmp";
  ASSERT_TRUE(write_atomic(path, tmp, "first"));
  ASSERT_TRUE(write_atomic(path, tmp, "second, longer"));
  EXPECT_EQ(*read_file(path), "second, longer");
  EXPECT_FALSE(std::filesystem::exists(tmp));

  // A temporary that cannot be made fails before the old file is touched.
  auto failed = write_atomic(path, dir.path() / "missing" / "server.json.tmp", "third");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("missing"), std::string::npos) << failed.error();
  EXPECT_EQ(*read_file(path), "second, longer");

  const auto secret = dir.path() / "perf.jsonl";
  ::umask(0);
  ASSERT_TRUE(write_atomic(secret, dir.path() / "perf.jsonl.tmp", "x", 0600));
  ::umask(022);
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_FALSE(read_file(dir.path() / "none"));
}

}  // namespace
}  // namespace korvan::files
