// The update folder is writable by every local user and the updater runs as
// root: what a user plants there must never turn root's writes or reads
// against another file, nor make the updater wait.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "korvan/testing/temp_dir.hpp"
#include "korvan/update/folder.hpp"

namespace korvan::update {
namespace {

namespace fs = std::filesystem;

class AsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the updater's threat is root following a user's link; run as root";
    ASSERT_TRUE(fs::create_directories(folder_));
    // A file only root may change, holding a record root would gladly read.
    test::write(canary_, kCanary);
    ::chmod(canary_.c_str(), 0600);
  }
  static constexpr std::string_view kCanary = "{\n  \"state\": \"done\",\n  \"detail\": \"canary\"\n}";
  test::TempDir dir_;
  fs::path folder_ = dir_.path() / "update";
  fs::path canary_ = dir_.path() / "canary";
};

TEST_F(AsRoot, PlantedLinksLeaveTheirTargetAlone) {
  // At the record itself, at the fixed temporary name beside it, and at a
  // guess of another temporary.
  for (const char* name : {"status.json", "status.json.tmp", "status.json.0123456789abcdef.tmp"})
    fs::create_symlink(canary_, folder_ / name);
  EXPECT_EQ(read_status(folder_), Status{}) << "a link is no record";

  Status s;
  s.state = RunState::checking;
  ASSERT_TRUE(write_status(folder_, s));
  EXPECT_EQ(test::read(canary_), kCanary);
  EXPECT_FALSE(fs::is_symlink(folder_ / "status.json"));
  EXPECT_EQ(read_status(folder_), s);

  // The other records, through the operations that write and remove them.
  fs::create_symlink(canary_, folder_ / "request.json");
  EXPECT_EQ(take_request(folder_), std::nullopt);
  EXPECT_TRUE(fs::exists(canary_));
  fs::create_symlink(canary_, folder_ / "request.json");
  ASSERT_TRUE(requeue_request(folder_, true));
  EXPECT_FALSE(fs::is_symlink(folder_ / "request.json"));
  fs::create_symlink(canary_, folder_ / "in-call.json");
  EXPECT_FALSE(in_call(folder_));
  EXPECT_EQ(test::read(canary_), kCanary);

  // A hard link is a second name for the canary: the rename replaces the
  // name and never writes into the file.
  fs::remove(folder_ / "status.json");
  fs::create_hard_link(canary_, folder_ / "status.json");
  ASSERT_TRUE(write_status(folder_, s));
  EXPECT_EQ(test::read(canary_), kCanary);

  // The run lock through a link to a file that does not exist yet.
  const auto updates = dir_.path() / "updates";
  ASSERT_TRUE(fs::create_directories(updates));
  fs::create_symlink(dir_.path() / "made-by-root", updates / "run.lock");
  EXPECT_FALSE(lock_run(updates));
  EXPECT_FALSE(fs::exists(dir_.path() / "made-by-root"));
}

TEST_F(AsRoot, AFifoReadsAsAbsent) {
  ASSERT_EQ(::mkfifo((folder_ / "request.json").c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo((folder_ / "status.json").c_str(), 0666), 0);
  // Neither waits for a writer that never comes.
  EXPECT_EQ(read_request(folder_), std::nullopt);
  EXPECT_EQ(read_status(folder_), Status{});
  EXPECT_TRUE(request_pending(folder_));
  EXPECT_EQ(take_request(folder_), std::nullopt);
  EXPECT_FALSE(fs::exists(folder_ / "request.json"));
}

}  // namespace
}  // namespace korvan::update
