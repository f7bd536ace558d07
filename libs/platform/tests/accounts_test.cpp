// Local accounts by name or uid, and a folder handed to one whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "korvan/platform/accounts.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::platform {
namespace {

TEST(Accounts, ByNameOrUid) {
  struct Case {
    const char* text;
    std::optional<uid_t> uid;
  };
  for (auto c : {Case{"root", 0}, Case{"0", 0}, Case{"daemon", 1}, Case{"1", 1}, Case{"nobody", 65534},
                 Case{"65534", 65534}, Case{"korvan-no-such-user", std::nullopt}, Case{"", std::nullopt},
                 Case{"-1", std::nullopt}, Case{"+0", std::nullopt}, Case{" 0", std::nullopt},
                 Case{"0 ", std::nullopt}, Case{"1e3", std::nullopt}, Case{"4294967295", std::nullopt},
                 Case{"99999999999", std::nullopt}, Case{"Root", std::nullopt}}) {
    auto found = find_account(c.text);
    ASSERT_EQ(found.has_value(), c.uid.has_value()) << '"' << c.text << '"';
    if (found) {
      EXPECT_EQ(found->uid, *c.uid) << c.text;
    }
  }
  auto root = find_account("0");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(root->gid, 0u);
}

struct Owner {
  uid_t uid;
  gid_t gid;
  unsigned mode;
  bool operator==(const Owner&) const = default;
};

Owner owner_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777)};
}

TEST(Accounts, AFolderGoesWholeToItsOwnerAndNothingOutsideIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  test::TempDir dir;
  auto folder = dir.path() / "server";
  std::filesystem::create_directories(folder / "backups" / "old");
  test::write(folder / "server.json", "{}");
  ::chmod((folder / "server.json").c_str(), 0664);
  test::write(folder / "admin.key", "k");
  ::chmod((folder / "admin.key").c_str(), 0600);
  test::write(folder / "backups" / "old" / "a.db", "x");
  ::chmod((folder / "backups" / "old" / "a.db").c_str(), 0755);
  auto outside = dir.path() / "outside";
  std::filesystem::create_directories(outside);
  test::write(outside / "secret", "s");
  ::chmod((outside / "secret").c_str(), 0640);
  std::filesystem::create_symlink(outside / "secret", folder / "link-to-file");
  std::filesystem::create_directory_symlink(outside, folder / "link-to-folder");
  ::chmod(folder.c_str(), 0755);

  ASSERT_TRUE(give_folder(folder, 1234, 1235));

  EXPECT_EQ(owner_of(folder), (Owner{1234, 1235, 0700}));
  EXPECT_EQ(owner_of(folder / "backups"), (Owner{1234, 1235, 0700}));
  EXPECT_EQ(owner_of(folder / "backups" / "old"), (Owner{1234, 1235, 0700}));
  EXPECT_EQ(owner_of(folder / "server.json"), (Owner{1234, 1235, 0600}));
  EXPECT_EQ(owner_of(folder / "admin.key"), (Owner{1234, 1235, 0600}));
  EXPECT_EQ(owner_of(folder / "backups" / "old" / "a.db"), (Owner{1234, 1235, 0700}));
  // The links change hands themselves; what they point at does not.
  EXPECT_EQ(owner_of(folder / "link-to-file").uid, 1234u);
  EXPECT_EQ(owner_of(folder / "link-to-folder").uid, 1234u);
  EXPECT_EQ(owner_of(outside / "secret"), (Owner{0, 0, 0640}));
  EXPECT_EQ(owner_of(outside).uid, 0u);

  auto missing = give_folder(dir.path() / "missing", 1234, 1235);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), (dir.path() / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace korvan::platform
