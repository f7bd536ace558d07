#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "korvan/client/secrets.hpp"
#include "korvan/platform/keystore.hpp"
#include "korvan/testing/temp_dir.hpp"

using namespace korvan;
using namespace korvan::client;

namespace {

class ClientSecrets : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_DATA_HOME", (dir_.path() / "xdg").c_str(), 1); }
  std::filesystem::path folder() const { return dir_.path() / "client"; }
  test::TempDir dir_;
};

TEST_F(ClientSecrets, IdentityIsCreatedOnceAndKept) {
  EXPECT_FALSE(identity_load(folder()));
  auto a = identity_load_or_create(folder());
  ASSERT_TRUE(a) << a.error().text();
  auto b = identity_load_or_create(folder());
  ASSERT_TRUE(b);
  EXPECT_EQ(a->public_key(), b->public_key());
  EXPECT_EQ(identity_load(folder())->public_key(), a->public_key());

  ASSERT_TRUE(keystore::store(folder(), "identity", Bytes(31, 1)));
  auto damaged = identity_load_or_create(folder());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(), "identity damaged");
  EXPECT_FALSE(identity_load(folder()));
}

// Argon2id at 64 MiB runs once per file; the files are made once for all cases.
TEST_F(ClientSecrets, ImportsKeepEveryPreviousIdentity) {
  auto mine = identity_load_or_create(folder());
  ASSERT_TRUE(mine);
  auto file_mine = identity_export(folder(), "password1");
  ASSERT_TRUE(file_mine) << file_mine.error().text();
  test::TempDir other_dir;
  auto other_file = identity_export(other_dir.path(), "password2");
  ASSERT_TRUE(other_file);
  auto other = identity_load(other_dir.path());

  EXPECT_EQ(identity_import(folder(), *other_file, "wrong-pass", 100).error().text(), "wrong password or file changed");
  EXPECT_EQ(identity_export(folder(), "short").error().text(), "password too short");

  // The same identity again writes nothing.
  ASSERT_TRUE(identity_import(folder(), *file_mine, "password1", 100));
  EXPECT_FALSE(*keystore::load(folder(), "identity-previous-100"));

  // Two imports within the same second: both earlier identities stay.
  ASSERT_TRUE(identity_import(folder(), *other_file, "password2", 100));
  EXPECT_EQ(identity_load(folder())->public_key(), other->public_key());
  ASSERT_TRUE(identity_import(folder(), *file_mine, "password1", 100));
  auto first = *keystore::load(folder(), "identity-previous-100");
  auto second = *keystore::load(folder(), "identity-previous-100-2");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::equal(first->begin(), first->end(), mine->secret().begin()));
  EXPECT_TRUE(std::equal(second->begin(), second->end(), other->secret().begin()));
  EXPECT_EQ(identity_load(folder())->public_key(), mine->public_key());
}

TEST_F(ClientSecrets, SavedPasswordsFollowTheAddress) {
  Settings s;
  s.recent = {{" Host:1 ", "", false}, {"host:1", "", false}};
  EXPECT_EQ(fnv1a_lower(" Host:1 "), fnv1a_lower("host:1"));
  EXPECT_EQ(fnv1a_lower("host:1").rfind("server-password-", 0), 0u);
  ASSERT_TRUE(saved_password_set(s, folder(), "host:1", "secret"));
  EXPECT_EQ(saved_password_load(folder(), " HOST:1"), "secret");
  EXPECT_FALSE(s.recent[0].has_password);
  EXPECT_TRUE(s.recent[1].has_password) << "only the byte-equal entry is marked";

  ASSERT_TRUE(saved_password_set(s, folder(), "host:1", ""));
  EXPECT_FALSE(saved_password_load(folder(), "host:1"));
  EXPECT_FALSE(s.recent[1].has_password);

  s.recent.push_back({"host:1", "", true});
  saved_password_remove(s, folder(), "host:1");
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0].address, " Host:1 ");

  ASSERT_TRUE(keystore::store(folder(), fnv1a_lower("x"), Bytes{0xFF, 0xFE}));
  EXPECT_FALSE(saved_password_load(folder(), "x")) << "bytes that are not UTF-8 read as absent";
  ASSERT_TRUE(host_password_store(folder(), "hostpw"));
  EXPECT_EQ(host_password_load(folder()), "hostpw");
  ASSERT_TRUE(host_password_store(folder(), std::nullopt));
  EXPECT_FALSE(host_password_load(folder()));
}

TEST_F(ClientSecrets, ChatHistory) {
  EXPECT_FALSE(history_file_name("abc-def_ghi jkl1"));  // 15 letters and digits
  EXPECT_EQ(history_file_name("abcd-efgh_ijkl mnop\xC3\xA9"), "chat-abcdefghijklmnop");
  EXPECT_FALSE(history_file_name(std::string(129, 'a')));
  EXPECT_EQ(history_save(folder(), "short", "x").error().text(), "invalid server key");

  const std::string key = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  EXPECT_TRUE(history_clear(folder())) << "no history folder yet";
  ASSERT_TRUE(history_save(folder(), key, "hello"));
  EXPECT_EQ(history_load(folder(), key), "hello");
  EXPECT_TRUE(std::filesystem::exists(folder() / "history"));
  EXPECT_EQ(history_save(folder(), key, std::string(kMaxHistoryBytes + 1, 'x')).error().text(), "history too large");
  EXPECT_EQ(history_load(folder(), key), "hello");
  ASSERT_TRUE(history_save(folder(), key, std::string(kMaxHistoryBytes, 'x')));
  ASSERT_TRUE(history_save(folder(), key, ""));
  EXPECT_FALSE(history_load(folder(), key));
  ASSERT_TRUE(history_save(folder(), key, "again"));
  ASSERT_TRUE(history_clear(folder()));
  EXPECT_FALSE(std::filesystem::exists(folder() / "history"));
}

}  // namespace
