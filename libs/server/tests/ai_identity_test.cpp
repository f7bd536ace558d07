// The AI's per-channel identities and its service key in the key store, and
// the rights word its sessions get.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "korvan/base/encoding.hpp"
#include "korvan/platform/keystore.hpp"
#include "korvan/server/ai/identity.hpp"
#include "korvan/server/core/ai_rights.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::ai {
namespace {

// The key store's master key and the data folder, both inside one test folder.
struct AiFolder {
  test::TempDir dir;
  std::string old_home;
  std::filesystem::path data;
  AiFolder() : data(dir.path() / "data") {
    if (const char* o = std::getenv("XDG_DATA_HOME")) old_home = o;
    ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  }
  ~AiFolder() {
    if (old_home.empty())
      ::unsetenv("XDG_DATA_HOME");
    else
      ::setenv("XDG_DATA_HOME", old_home.c_str(), 1);
  }
  std::optional<Bytes> entry(std::string_view name) const { return *keystore::load(data, name); }
};

std::string public_hex(const expected<identity::Identity, server::Error>& id) {
  return id ? to_hex(id->public_key()) : "error: " + id.error().text();
}

TEST(AiIdentity, SeedMadeOnceAndPathsKeptApart) {
  AiFolder f;
  const auto games = public_hex(channel_identity(f.data, "Lobby/Games"));
  const auto seed = f.entry("ai-identity");
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->size(), 32u);
  EXPECT_EQ(public_hex(channel_identity(f.data, "Lobby/Games")), games);
  EXPECT_EQ(f.entry("ai-identity"), seed);  // the second start reuses it
  EXPECT_NE(public_hex(channel_identity(f.data, "lobby/games")), games);
  EXPECT_NE(public_hex(channel_identity(f.data, "Lobby/Games ")), games);
  EXPECT_NE(public_hex(channel_identity(f.data, "Lobby")), games);
  // Without a folder nothing is kept: every call is a new identity.
  EXPECT_NE(public_hex(channel_identity(std::nullopt, "Lobby")), public_hex(channel_identity(std::nullopt, "Lobby")));
}

TEST(AiIdentity, DamagedSeedIsRefusedAndKept) {
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    AiFolder f;
    const Bytes bad(n, 7);
    ASSERT_TRUE(keystore::store(f.data, "ai-identity", bad));
    auto id = channel_identity(f.data, "Lobby");
    ASSERT_FALSE(id) << n;
    EXPECT_EQ(id.error().text(), "AI identity damaged");
    EXPECT_EQ(f.entry("ai-identity"), bad) << n;
  }
  // A key store that cannot be opened gives its own text.
  AiFolder f;
  std::filesystem::create_directories(f.data);
  std::FILE* blocker = std::fopen((f.data / "ai-identity.key").c_str(), "w");
  std::fputs("not sealed", blocker);
  std::fclose(blocker);
  auto id = channel_identity(f.data, "Lobby");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().text().starts_with("key store: ")) << id.error().text();
}

// The derivation recomputed outside: SHA-256 of label, seed and path as the
// Ed25519 secret, its public key from python3-cryptography.
TEST(AiIdentity, KeyMatchesAnOutsideDerivation) {
  AiFolder f;
  const Bytes seed = *from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  ASSERT_TRUE(keystore::store(f.data, "ai-identity", seed));
  const std::string path = "Lobby/Caf\xC3\xA9 \"2\"";
  const std::string script =
      "import hashlib,sys\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "d=hashlib.sha256(b\"korvan-ai-channel-v1\"+bytes.fromhex(sys.argv[1])+bytes.fromhex(sys.argv[2])).digest()\n"
      "k=Ed25519PrivateKey.from_private_bytes(d).public_key()\n"
      "print(k.public_bytes(s.Encoding.Raw,s.PublicFormat.Raw).hex(),end=\"\")\n";
  const std::string cmd = "/usr/bin/python3 -c '" + script + "' " + to_hex(seed) + " " + to_hex(as_bytes(path));
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  ASSERT_EQ(out.size(), 64u) << out;
  EXPECT_EQ(public_hex(channel_identity(f.data, path)), out);
}

TEST(AiServiceKey, StoredTrimmedRemovedAndReadBack) {
  struct Step {
    std::optional<std::string> given;  // none: the command carried no key
    std::optional<std::string> after;
  } steps[] = {
      {"  sk-one \t\n", "sk-one"},
      {std::nullopt, std::nullopt},  // none removes too: "ai.set" only calls with a field
      {"sk-two", "sk-two"},
      {" \t ", std::nullopt},
      {"", std::nullopt},  // removing a missing entry is no error
      {"\xE2\x80\x83sk-three\xE2\x80\x83", "sk-three"},  // Unicode blanks go as well
  };
  AiFolder f;
  for (const auto& s : steps) {
    ASSERT_TRUE(store_api_key(f.data, s.given)) << s.given.value_or("(none)");
    EXPECT_EQ(load_api_key(f.data), s.after) << s.given.value_or("(none)");
  }
  ASSERT_TRUE(keystore::store(f.data, "ai-api-key", Bytes{'s', 'k', 0xFF, 0xFE}));
  EXPECT_EQ(load_api_key(f.data), std::nullopt);  // not UTF-8: no key
  AiFolder empty;
  EXPECT_EQ(load_api_key(empty.data), std::nullopt);
}

TEST(AiRights, WordFromTheSettingsNames) {
  struct Case {
    std::vector<std::string> names;
    std::uint64_t word;
  } cases[] = {
      {{}, 209},
      {{"administer", "kick"}, 721},
      {{"administer"}, 209},
      {{"kick", "kick", "Kick", " ban"}, 721},
      {{"switch_channel", "whisper"}, 209},
      {{"bot", "medals"}, 209 | (std::uint64_t{1} << 15) | (std::uint64_t{1} << 18)},
  };
  for (const auto& c : cases) EXPECT_EQ(rights_of(c.names), c.word) << ::testing::PrintToString(c.names);
}

}  // namespace
}  // namespace korvan::ai
