#include "korvan/platform/keystore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace korvan::keystore {
namespace {
namespace fs = std::filesystem;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Each test gets its own folder and its own master key (through XDG_DATA_HOME).
class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvan-keystore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    folder_ = root_ / "client" / "history";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, folder_;
};

TEST_F(KeyStoreTest, StoreLoadReplaceRemove) {
  auto missing = load(folder_, "identity");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store(folder_, "identity", bytes_of("first")).has_value());  // creates the folders
  EXPECT_EQ(load(folder_, "identity").value().value(), bytes_of("first"));
  ASSERT_TRUE(store(folder_, "identity", bytes_of("second")).has_value());
  EXPECT_EQ(load(folder_, "identity").value().value(), bytes_of("second"));
  ASSERT_TRUE(store(folder_, "empty", {}).has_value());
  EXPECT_EQ(load(folder_, "empty").value().value(), Bytes{});

  // The entry file never holds the bytes in clear.
  std::ifstream in(folder_ / "identity.key", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(raw.size(), 12u + 6u + 16u);
  EXPECT_EQ(raw.find("second"), std::string::npos);

  EXPECT_EQ(mode_of(folder_), 0700u);
  EXPECT_EQ(mode_of(root_ / "client"), 0700u);
  EXPECT_EQ(mode_of(folder_ / "identity.key"), 0600u);
  EXPECT_EQ(master_key_path(), root_ / "data" / "korvan" / "keystore.key");
  EXPECT_EQ(mode_of(master_key_path()), 0600u);
  EXPECT_EQ(mode_of(master_key_path().parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(master_key_path()), 32u);

  ASSERT_TRUE(remove(folder_, "identity").has_value());
  ASSERT_TRUE(remove(folder_, "identity").has_value());
  EXPECT_FALSE(load(folder_, "identity").value().has_value());
  KeyStore ks(folder_);
  EXPECT_EQ(ks.load("empty").value().value(), Bytes{});
}

TEST_F(KeyStoreTest, EntryNames) {
  struct Case {
    std::string name;
    bool valid;
    std::string text;
  } cases[] = {
      {"server-identity", true, ""},
      {"server-password-0123456789abcdef", true, ""},
      {"chat_Z9", true, ""},
      {"", false, "key store: invalid name \"\""},
      {"a.b", false, "key store: invalid name \"a.b\""},
      {"a b", false, "key store: invalid name \"a b\""},
      {"../x", false, "key store: invalid name \"../x\""},
      {"a\\b", false, "key store: invalid name \"a\\\\b\""},
      {"caf\u00e9", false, "key store: invalid name \"caf\u00e9\""},
      {"a\"b\n", false, "key store: invalid name \"a\\\"b\\n\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_name(c.name), c.valid) << c.name;
    if (c.valid) continue;
    auto l = load(folder_, c.name);
    auto s = store(folder_, c.name, bytes_of("x"));
    auto r = remove(folder_, c.name);
    ASSERT_FALSE(l.has_value());
    ASSERT_FALSE(s.has_value());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(l.error().text(), c.text);
    EXPECT_EQ(s.error().text(), c.text);
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_FALSE(fs::exists(folder_));  // refused before any file is touched
}

TEST(KeyStoreNames, ServerPasswordEntries) {
  // FNV-1a values from python3.
  struct Case {
    std::string_view address, entry;
  } cases[] = {
      {"lan.example:33700", "server-password-7cf05a65023b2805"},
      {"  LAN.Example:33700\t", "server-password-7cf05a65023b2805"},
      {"192.168.1.10", "server-password-e726dd92f3e237fc"},
      {"", "server-password-cbf29ce484222325"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_password_entry(c.address), c.entry) << c.address;
    EXPECT_TRUE(valid_name(server_password_entry(c.address)));
  }
}

TEST_F(KeyStoreTest, StaleTemporaryFilesDoNotStopAStore) {
  fs::create_directories(folder_);
  std::ofstream(folder_ / "key.tmp") << "left over";
  std::ofstream(folder_ / "key.0123456789abcdef.tmp") << "left over";
  std::ofstream(folder_ / "settings.json.tmp") << "not ours";
  ASSERT_TRUE(store(folder_, "host-password", bytes_of("pw")).has_value());
  EXPECT_EQ(load(folder_, "host-password").value().value(), bytes_of("pw"));
  EXPECT_FALSE(fs::exists(folder_ / "key.tmp"));
  EXPECT_FALSE(fs::exists(folder_ / "key.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::exists(folder_ / "settings.json.tmp"));
}

TEST_F(KeyStoreTest, StaleTemporariesOfTheMasterKeyAndOfEntriesAreRemoved) {
  // Writers killed half-way: the first start's master key and an entry of this version.
  const fs::path keys = root_ / "data" / "korvan";
  fs::create_directories(keys);
  fs::create_directories(folder_);
  const fs::path master_tmp = keys / "keystore.key.0123456789abcdef.tmp";
  const fs::path entry_tmp = folder_ / "identity.key.fedcba9876543210.tmp";
  std::ofstream(master_tmp) << std::string(32, 's');
  std::ofstream(entry_tmp) << "sealed";
  std::ofstream(keys / "notes.txt.0123456789abcdef.tmp") << "not ours";
  ASSERT_TRUE(store(folder_, "identity", bytes_of("id")).has_value());
  EXPECT_EQ(load(folder_, "identity").value().value(), bytes_of("id"));
  EXPECT_FALSE(fs::exists(master_tmp));
  EXPECT_FALSE(fs::exists(entry_tmp));
  EXPECT_TRUE(fs::exists(keys / "notes.txt.0123456789abcdef.tmp"));
  EXPECT_EQ(mode_of(master_key_path()), 0600u);
}

TEST_F(KeyStoreTest, EntriesThatCannotBeUnprotected) {
  ASSERT_TRUE(store(folder_, "a", bytes_of("secret")).has_value());
  const fs::path file = folder_ / "a.key";
  std::string good;
  {
    std::ifstream in(file, std::ios::binary);
    good.assign((std::istreambuf_iterator<char>(in)), {});
  }
  auto write = [&](const std::string& s) { std::ofstream(file, std::ios::binary | std::ios::trunc) << s; };
  struct Case {
    const char* what;
    std::string contents;
  } cases[] = {
      {"flipped byte", [&] { std::string s = good; s[20] ^= 1; return s; }()},
      {"cut tag", good.substr(0, good.size() - 1)},
      {"shorter than nonce and tag", good.substr(0, 27)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    write(c.contents);
    auto r = load(folder_, "a");
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text().rfind("key store: cannot unprotect ", 0), 0u) << r.error().text();
  }

  // Another account's master key: the entry is there but cannot be read.
  write(good);
  EXPECT_TRUE(load(folder_, "a").has_value());
  ::setenv("XDG_DATA_HOME", (root_ / "other").c_str(), 1);
  auto no_key = load(folder_, "a");
  ASSERT_FALSE(no_key.has_value());
  ASSERT_TRUE(store(root_ / "elsewhere", "b", bytes_of("x")).has_value());  // makes the other master key
  auto other_key = load(folder_, "a");
  ASSERT_FALSE(other_key.has_value());
  EXPECT_NE(other_key.error().text().find("another account"), std::string::npos);

  // A damaged master key is reported and never replaced.
  std::ofstream(master_key_path(), std::ios::trunc) << "short";
  auto damaged = store(folder_, "c", bytes_of("x"));
  ASSERT_FALSE(damaged.has_value());
  EXPECT_NE(damaged.error().text().find("is damaged"), std::string::npos);
  EXPECT_EQ(fs::file_size(master_key_path()), 5u);
}

TEST_F(KeyStoreTest, ConcurrentStoresOfTwoEntries) {
  // Threads and processes both: stores into one folder must never swap contents.
  auto hammer = [&](const std::string& name, char fill) {
    for (int i = 0; i < 60; ++i) {
      Bytes value(100 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(fill));
      auto s = store(folder_, name, value);
      ASSERT_TRUE(s.has_value()) << s.error().text();
      auto l = load(folder_, name);
      ASSERT_TRUE(l.has_value()) << l.error().text();
      ASSERT_TRUE(l->has_value());
      for (std::uint8_t b : **l) ASSERT_EQ(b, static_cast<std::uint8_t>(fill));
    }
  };
  ASSERT_TRUE(store(folder_, "warmup", bytes_of("x")).has_value());  // one master key for all
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    hammer("child", 'c');
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  std::thread t1(hammer, "web-cert", 'w');
  std::thread t2(hammer, "rtc-cert", 'r');
  t1.join();
  t2.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(load(folder_, "web-cert").value().value(), Bytes(159, 'w'));
  EXPECT_EQ(load(folder_, "rtc-cert").value().value(), Bytes(159, 'r'));
  EXPECT_EQ(load(folder_, "child").value().value(), Bytes(159, 'c'));
}

TEST_F(KeyStoreTest, SecretsSurviveTheProcess) {
  // One program run stores, a later one loads.
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) ::_exit(store(folder_, "server-identity", Bytes(32, 7)).has_value() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    auto l = load(folder_, "server-identity");
    ::_exit(l && l->has_value() && **l == Bytes(32, 7) ? 0 : 1);
  }
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace korvan::keystore
