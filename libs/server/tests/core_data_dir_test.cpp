/*
 * Checks what the server keeps in its data folder and how it finds that folder, using real files
 * in temporary folders. The key tests share one pattern: put a file in place or leave it out,
 * load, then look at both the returned key and the bytes left on disk, because a damaged file is
 * replaced in some cases and must be kept in others. The folder tests change environment
 * variables, which belong to the whole process, so they cannot run beside other threads that read
 * them. The rest covers the port setting, the folder lock and the stored password texts.
 */
#include <gtest/gtest.h>
#include <argon2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "korvan/platform/keystore.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan {
namespace {

using test::read;
using test::write;
using test::mode_of;

// Keeps the key store's master key inside the test folder.
struct KeyHome {
  test::TempDir dir;
  // Empty stands for a variable that was not set; the destructor then unsets it again.
  std::string old;
  KeyHome() {
    // Copied into a string at once, since the pointer from getenv may not survive the setenv
    // below.
    if (const char* o = std::getenv("XDG_DATA_HOME")) old = o;
    ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  }
  // This body runs before dir is destroyed, so the variable stops pointing into the folder before
  // the folder goes.
  ~KeyHome() {
    if (old.empty())
      ::unsetenv("XDG_DATA_HOME");
    else
      ::setenv("XDG_DATA_HOME", old.c_str(), 1);
  }
};

TEST(ServerIdentity, CreatedOnceThenLoaded) {
  KeyHome home;
  auto folder = home.dir.path() / "data";
  // The folder does not exist yet, so this call has to make it along with the key.
  auto a = identity::load_or_create_server_key(folder);
  ASSERT_TRUE(a) << a.error().text();
  auto b = identity::load_or_create_server_key(folder);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->public_key(), b->public_key());
  EXPECT_EQ(identity::load_server_key(folder)->public_key(), a->public_key());
  // Loading alone makes nothing: a missing folder is an error here.
  EXPECT_FALSE(identity::load_server_key(home.dir.path() / "none"));
}

TEST(ServerIdentity, WrongLengthIsDamagedAndKept) {
  KeyHome home;
  // One byte less and one byte more than 32.
  for (std::size_t n : {31u, 33u}) {
    auto folder = home.dir.path() / ("d" + std::to_string(n));
    Bytes bad(n, 1);
    // Stored through the key store under the server's own name, so it reads back well and the
    // length is the one thing wrong with it.
    ASSERT_TRUE(keystore::store(folder, "server-identity", bad));
    auto r = identity::load_or_create_server_key(folder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "server key damaged");
    // The outer * opens the result and the inner one the optional within. The damaged key must
    // stay, as a new one would give the server another identity.
    EXPECT_EQ(**keystore::load(folder, "server-identity"), bad);
  }
}

TEST(AdminKey, AcceptOrReplaceTable) {
  struct Case {
    std::string content;
    // True when the content holds a usable key: 64 hex digits in either case, with blanks around
    // them allowed. Otherwise a new key must take its place.
    bool kept;
  } cases[] = {{std::string(64, 'A') + "\n", true},
               {"  " + std::string(64, 'f'), true},
               {std::string(63, 'a'), false},
               {std::string(65, 'a'), false},
               {std::string(63, 'a') + "g", false},
               {"", false}};
  for (auto& c : cases) {
    test::TempDir dir;
    write(dir.path() / "admin.key", c.content);
    auto key = admin_key::load_or_create(dir.path());
    ASSERT_TRUE(key) << key.error().text();
    if (c.kept) {
      // Works out the expected key without its blanks. Content that starts with no space gives its
      // first 64 characters; the row with two leading spaces gives the 64 after them.
      EXPECT_EQ(*key, std::string(c.content.find_first_not_of(" ") == 0 ? c.content.substr(0, 64) : c.content.substr(2, 64)));
      // A usable file is not rewritten, not even to drop its blanks.
      EXPECT_EQ(read(dir.path() / "admin.key"), c.content);
    } else {
      EXPECT_EQ(key->size(), 64u);
      EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(read(dir.path() / "admin.key"), *key);
      EXPECT_EQ(mode_of(dir.path() / "admin.key"), 0600u);
    }
  }
}

TEST(AdminKey, NewFolderAndKeyArePrivateWhateverTheUmask) {
  test::TempDir dir;
  // A umask of 0 removes no permission bits, so the modes below are those the code itself asks
  // for. It holds for the whole process and is put back before the first ASSERT can leave the
  // test.
  auto old = ::umask(0);
  auto key = admin_key::load_or_create(dir.path() / "new" / "server");
  ::umask(old);
  ASSERT_TRUE(key);
  EXPECT_EQ(mode_of(dir.path() / "new" / "server"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "new" / "server" / "admin.key"), 0600u);
  // The second call finds the key and must not replace it.
  EXPECT_EQ(*admin_key::load_or_create(dir.path() / "new" / "server"), *key);
}

// A program that reads the key while the server makes it (the console or
// the desktop started beside it) finds no key or the whole key, never a
// damaged one; and no temporary stays behind.
TEST(AdminKey, AReaderBesideItsMakingFindsNoneOrAll) {
  test::TempDir dir;
  std::atomic<bool> done{false};
  std::atomic<int> whole{0}, damaged{0};
  std::thread reader([&] {
    while (!done) {
      auto key = admin_key::read(dir.path());
      // Between the remove and the new file there is a moment without a key, so no_admin_key is a
      // proper answer; another error would mean a half-written file.
      if (key) ++whole;
      else if (key.error().kind != server::Error::Kind::no_admin_key) ++damaged;
    }
  });
  // Each round opens the gap anew, which gives the reader 300 chances to hit it.
  for (int i = 0; i < 300; ++i) {
    std::filesystem::remove(dir.path() / "admin.key");
    ASSERT_TRUE(admin_key::load_or_create(dir.path()));
  }
  done = true;
  reader.join();
  EXPECT_EQ(damaged, 0) << whole << " whole";
  // Anything beside admin.key would be a temporary left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(mode_of(dir.path() / "admin.key"), 0600u);
}

// Differs from the table above: text that is not UTF-8 is an error and stays on disk, where a key
// of the wrong length is replaced.
TEST(AdminKey, InvalidUtf8FailsAndIsKept) {
  test::TempDir dir;
  write(dir.path() / "admin.key", "\xff\xfe");
  auto key = admin_key::load_or_create(dir.path());
  ASSERT_FALSE(key);
  // rfind with position 0 tests for a prefix, so the reason after the path is left open.
  EXPECT_EQ(key.error().text().rfind((dir.path() / "admin.key").string() + ": ", 0), 0u);
  EXPECT_EQ(read(dir.path() / "admin.key"), "\xff\xfe");
}

TEST(AdminKey, ConsoleTexts) {
  test::TempDir dir;
  EXPECT_EQ(admin_key::read(dir.path()).error().text(), "no server key in " + dir.path().string());
  write(dir.path() / "admin.key", "short");
  EXPECT_EQ(admin_key::read(dir.path()).error().text(), (dir.path() / "admin.key").string() + " is damaged");
  // The line end is dropped, but the letters keep their case.
  write(dir.path() / "admin.key", std::string(64, 'B') + "\r\n");
  EXPECT_EQ(*admin_key::read(dir.path()), std::string(64, 'B'));
}

TEST(Paths, Fallbacks) {
  // The values are copied before the variables are unset, because the pointers may not outlive
  // that.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  std::string xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("KORVAN_DATA_DIR");
  EXPECT_EQ(paths::server_data_dir(), "korvan-data");
  EXPECT_EQ(paths::client_data_dir(), "korvan-client");
  ::setenv("KORVAN_DATA_DIR", "/tmp/kd", 1);
  // KORVAN_DATA_DIR moves the client's folder; the server's, asked next, does not follow it.
  EXPECT_EQ(paths::client_data_dir(), "/tmp/kd/client");
  EXPECT_EQ(paths::server_data_dir(), "korvan-data");
  ::unsetenv("KORVAN_DATA_DIR");
  ::setenv("HOME", "/home/x", 1);
  EXPECT_EQ(paths::server_data_dir(), "/home/x/.local/share/korvan/server");
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
  if (!xdg.empty()) ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
}

// Which folder the server on this PC is looked for in, over folders the test makes.
TEST(Paths, ThisPcServerFolderTable) {
  test::TempDir dir;
  const auto service = dir.path() / "service";
  const auto own = dir.path() / "own";
  const auto chosen = dir.path() / "chosen";
  // key_unseen is a folder that holds a key but has its permissions taken away.
  enum class Service { none, empty, key, key_unseen };
  struct Row {
    const char* name;
    bool choose;
    Service service;
    std::filesystem::path want;
  } rows[] = {
      {"a chosen folder wins over a service key", true, Service::key, chosen},
      {"the service's folder with its key", false, Service::key, service},
      {"a service folder without a key", false, Service::empty, own},
      {"no service folder at all", false, Service::none, own},
      // Reading the key then fails with "no access", which a repair mends.
      {"a key this user may not look at", false, Service::key_unseen, service},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts without the service folder. The own and chosen folders are never made, so
    // the answer cannot depend on their being there.
    std::filesystem::remove_all(service);
    if (row.service != Service::none) std::filesystem::create_directories(service);
    if (row.service == Service::key || row.service == Service::key_unseen) write(service / "admin.key", "k");
    // Without permissions on the folder the file inside cannot even be looked up. The mode is
    // restored right after the call, or the folder could not be emptied for removal.
    if (row.service == Service::key_unseen) ::chmod(service.c_str(), 0);
    auto got = paths::this_pc_server_dir(row.choose ? std::optional(chosen) : std::nullopt, service, own);
    ::chmod(service.c_str(), 0700);
    // Root looks into every folder, so the unseen key is seen there.
    if (row.service == Service::key_unseen && ::geteuid() == 0) continue;
    EXPECT_EQ(got, row.want);
  }
}

TEST(Paths, ThisPcServerFolderOfTheDesktopIsUnderItsDataFolder) {
  test::TempDir dir;
  // An optional, so that a variable set to an empty text is told apart from one not set.
  std::optional<std::string> old;
  if (const char* k = std::getenv("KORVAN_DATA_DIR")) old = k;
  ::setenv("KORVAN_DATA_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(paths::this_pc_server_dir(), dir.path() / "server");
  if (old)
    ::setenv("KORVAN_DATA_DIR", old->c_str(), 1);
  else
    ::unsetenv("KORVAN_DATA_DIR");
}

TEST(LanPort, ReadStrictly) {
  struct Case {
    const char* text;
    // Empty when the text must be refused. Blanks around the number are allowed and 0 is a valid
    // port; 65535 is the largest that 16 bits hold, so 65536 is refused.
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"33702", 33702}, {"0", 0},           {" 40000 ", 40000}, {"65535", 65535}, {"65536", std::nullopt},
      {"-1", std::nullopt}, {"", std::nullopt}, {"33702x", std::nullopt}, {"3.5", std::nullopt},
      {"port", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto port = net::lan_port_from(c.text);
    if (c.port) {
      ASSERT_TRUE(port) << c.text << ": " << port.error().text();
      EXPECT_EQ(*port, *c.port);
    } else {
      ASSERT_FALSE(port) << c.text;
      EXPECT_EQ(port.error().text().rfind("KORVAN_LAN_PORT must be a port number 0-65535: ", 0), 0u)
          << port.error().text();
    }
  }
}

TEST(DataFolderLock, ASecondHolderIsRefusedWithTheFolderNamed) {
  test::TempDir dir;
  {
    auto first = paths::lock_data_dir(dir.path());
    ASSERT_TRUE(first) << first.error().text();
    // Both holders are in the same process, so the lock has to work between two openings of the
    // folder; a classic fcntl record lock would let the second one in.
    auto second = paths::lock_data_dir(dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "another server is already running with the data folder " + dir.path().string());
  }
  // The first lock went with the block above, so the folder is free again.
  EXPECT_TRUE(paths::lock_data_dir(dir.path()));
  EXPECT_FALSE(paths::lock_data_dir(dir.path() / "missing"));
}

TEST(Password, PhcTextThatVerifies) {
  auto a = password::hash("hunter2");
  auto b = password::hash("hunter2");
  ASSERT_TRUE(a && b);
  // Each hash gets its own salt, so equal passwords give different texts.
  EXPECT_NE(*a, *b);
  // 31 characters of parameters, 22 for a 16-byte salt, a '$' and 43 for a 32-byte hash: 31 + 22 +
  // 1 + 43 = 97.
  EXPECT_EQ(a->size(), 97u);
  EXPECT_EQ(a->rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u);
  // Asks libargon2 directly, so the text is shown to be standard and not just readable by
  // password::verify. 7 is the password's length.
  EXPECT_EQ(argon2id_verify(a->c_str(), "hunter2", 7), ARGON2_OK);
  EXPECT_NE(argon2id_verify(a->c_str(), "hunter3", 7), ARGON2_OK);
}

// Stored texts as libargon2 writes them (small costs, so that the table is
// quick), and the forms the reader refuses.
TEST(Password, VerifyReadsEveryStoredForm) {
  auto encoded = [](argon2_type type, std::uint32_t version, std::size_t hash_len) {
    const char salt[] = "saltsaltsalt";
    std::string out(argon2_encodedlen(1, 64, 1, 12, static_cast<std::uint32_t>(hash_len), type), '\0');
    EXPECT_EQ(argon2_hash(1, 64, 1, "hunter2", 7, salt, 12, nullptr, hash_len, out.data(), out.size(), type, version),
              ARGON2_OK);
    // argon2_encodedlen counts the closing zero byte, so the string is cut back to the text
    // itself.
    out.resize(std::strlen(out.c_str()));
    return out;
  };
  // Takes out the five characters "$v=19", so "$argon2id$v=19$m=64" becomes "$argon2id$m=64".
  auto without_version = [](std::string s) { return s.replace(s.find("$v=19"), 5, ""); };
  // The 10-byte and 9-byte rows mark the shortest hash that is accepted. The row with another
  // algorithm swaps the 10 characters "$argon2id$" for "$scrypt$" and leaves the rest intact, so
  // the name alone must cause the refusal.
  const struct {
    const char* name;
    std::string stored;
    bool right;
  } cases[] = {
      {"argon2id", encoded(Argon2_id, ARGON2_VERSION_13, 32), true},
      {"argon2i", encoded(Argon2_i, ARGON2_VERSION_13, 32), true},
      {"argon2d of version 16", encoded(Argon2_d, ARGON2_VERSION_10, 32), true},
      {"no version field means 19", without_version(encoded(Argon2_id, ARGON2_VERSION_13, 32)), true},
      {"a 10-byte hash", encoded(Argon2_id, ARGON2_VERSION_13, 10), true},
      {"a 9-byte hash", encoded(Argon2_id, ARGON2_VERSION_13, 9), false},
      {"another algorithm", "$scrypt$" + encoded(Argon2_id, ARGON2_VERSION_13, 32).substr(10), false},
      {"no hash", "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHRzYWx0", false},
      {"garbage", "$argon2id$x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(password::verify(c.stored, "hunter2"), c.right) << c.name;
    // Asked for the good forms too, so a reader that accepts whatever it can parse fails here.
    EXPECT_FALSE(password::verify(c.stored, "hunter3")) << c.name;
  }
}

}  // namespace
}  // namespace korvan
