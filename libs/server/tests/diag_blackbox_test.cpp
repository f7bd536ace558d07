/*
 * Checks BlackBox, a log of numbered, signed entries in which each one carries the hash of the
 * entry before it. Most tests append through a box, change blackbox.jsonl by hand and then ask
 * verify() what it finds, or reopen the folder to see where the numbering goes on. An open box
 * notices such edits, because verify() looks at the file again. The last tests cover a box that
 * lives in memory and the hash function alone.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "korvan/server/diag/blackbox.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::server {
namespace {

// The same byte gives the same secret, so make_id(1) in a reopening test is the identity that
// signed the entries.
identity::Identity make_id(std::uint8_t b) {
  std::array<std::uint8_t, 32> s{};
  s.fill(b);
  return identity::Identity::from_secret(s);
}

using test::read;
using test::write;

// Pushes "z" before "a", so the details reach append() out of alphabetical order.
json::Value detail(int i) {
  auto v = json::Value::object();
  v.push("z", i);
  v.push("a", "x");
  return v;
}

TEST(BlackBox, FreshChainVerifiesAndReopensWhereItStopped) {
  test::TempDir dir;
  auto id = make_id(1);
  {
    // The inner scope ends this box before the folder is opened again, so the second one has only
    // the file to go by.
    auto box = BlackBox::open(id, dir.path());
    box.append("server", "server.start", detail(0));
    EXPECT_EQ(box.list(0, 10).at(0).prev, std::string(64, '0'));
    box.append("admin", "user.kick", detail(1));
    // The fields are ok, the number of entries, the broken entry and the reason; the last two stay
    // empty on an intact chain.
    EXPECT_EQ(box.verify(), (VerifyResult{true, 2, std::nullopt, std::nullopt}));
  }
  auto box = BlackBox::open(id, dir.path());
  EXPECT_EQ(box.next_n(), 3u);
  box.append("admin", "user.ban", detail(2));
  EXPECT_TRUE(box.verify().ok);
  // list() takes how many entries to skip and how many to give: of three, skipping two leaves one.
  EXPECT_EQ(box.list(2, 10).size(), 1u);
  EXPECT_TRUE(box.list(3, 10).empty());
  EXPECT_TRUE(box.list(0, 0).empty());
  // Another identity cannot vouch for the old entries.
  EXPECT_EQ(BlackBox::open(make_id(2), dir.path()).verify(), (VerifyResult{false, 1, 1, std::string("signature")}));
}

TEST(BlackBox, TamperingTable) {
  // Each edit hits the second entry and leaves its stored hash and signature alone. The reason
  // names the check that fails first: a changed number is "order" and a longer prev is "chain",
  // not "hash". The stray quote after at_ms spoils the JSON itself.
  struct Case {
    std::string from, to;
    const char* reason;
  } cases[] = {{"\"who\":\"b\"", "\"who\":\"c\"", "hash"},
               {"\"n\":2", "\"n\":3", "order"},
               {"\"prev\":\"", "\"prev\":\"1", "chain"},
               {"\"at_ms\":", "\"at_ms\":\"", "unreadable"}};
  for (auto& c : cases) {
    test::TempDir dir;
    auto id = make_id(1);
    auto box = BlackBox::open(id, dir.path());
    box.append("a", "x", detail(1));
    box.append("b", "x", detail(2));
    auto text = read(dir.path() / "blackbox.jsonl");
    // Starts at the first line end, as the first entry holds the same keys and has to stay intact.
    auto at = text.find(c.from, text.find('\n'));
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    write(dir.path() / "blackbox.jsonl", text);
    auto r = box.verify();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.broken_at, 2u) << c.reason;
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST(BlackBox, ChainAndSignatureFaults) {
  test::TempDir dir;
  auto id = make_id(1);
  auto box = BlackBox::open(id, dir.path());
  box.append("a", "x", detail(1));
  auto text = read(dir.path() / "blackbox.jsonl");
  auto sig = text.find("\"sig\":\"") + 7;
  auto upper = text;
  // Only the case of the letters changes, up to the closing quote; that alone makes the signature
  // invalid.
  for (auto i = sig; upper[i] != '"'; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  write(dir.path() / "blackbox.jsonl", upper);
  EXPECT_EQ(box.verify().reason, "signature");
  auto chain = text;
  // Starts from the untouched text again. The first zero of prev becomes 1, so its length stays
  // right and only the value is wrong.
  chain.replace(chain.find("\"prev\":\"0") + 8, 1, "1");
  write(dir.path() / "blackbox.jsonl", chain);
  EXPECT_EQ(box.verify().reason, "chain");
}

TEST(BlackBox, TornLastLineIsKeptApartAndTheNextEntryGetsItsOwnLine) {
  test::TempDir dir;
  auto id = make_id(1);
  {
    auto box = BlackBox::open(id, dir.path());
    box.append("a", "x", detail(1));
    box.append("a", "y", detail(2));
  }
  auto text = read(dir.path() / "blackbox.jsonl");
  auto first_end = text.find('\n') + 1;
  // Keeps the first line whole and 40 characters of the second without a line end, like a write
  // that was cut off.
  auto torn = text.substr(0, first_end + 40);
  write(dir.path() / "blackbox.jsonl", torn);
  auto box = BlackBox::open(id, dir.path());
  EXPECT_EQ(box.next_n(), 2u);
  EXPECT_EQ(read(dir.path() / "blackbox.jsonl.bad"), torn.substr(first_end));
  // Without the torn piece moved away, this entry would be glued to it and both would be
  // unreadable.
  box.append("a", "z", detail(3));
  EXPECT_TRUE(box.verify().ok);
  EXPECT_EQ(box.verify().entries, 2u);
}

TEST(BlackBox, UnreadableLinesAreLeftOutAndTheChainGoesOn) {
  // A byte that is never valid UTF-8 inside a JSON string, plain text, and a two-byte character
  // whose second byte is wrong.
  for (std::string bad : {"{\"who\":\"\xff\"}", "not json", "\xc3("}) {
    test::TempDir dir;
    auto id = make_id(1);
    std::string last_hash;
    {
      auto box = BlackBox::open(id, dir.path());
      for (int i = 1; i <= 3; ++i) box.append("a", "x", detail(i));
      last_hash = box.list(2, 1).at(0).hash;
    }
    auto text = read(dir.path() / "blackbox.jsonl");
    // The position just past the second line end, so the bad line lands between entries 2 and 3.
    auto second_end = text.find('\n', text.find('\n') + 1) + 1;
    write(dir.path() / "blackbox.jsonl", text.substr(0, second_end) + bad + "\n" + text.substr(second_end));
    auto box = BlackBox::open(id, dir.path());
    EXPECT_EQ(box.next_n(), 4u) << bad;
    EXPECT_EQ(box.list(0, 10).size(), 3u) << bad;
    box.append("a", "y", detail(4));
    // The new entry links to the hash of entry 3, as if the bad line were not there.
    EXPECT_EQ(box.list(3, 1).at(0).prev, last_hash) << bad;
  }
}

TEST(BlackBox, BlankLinesCrlfAndMissingFile) {
  test::TempDir dir;
  auto id = make_id(1);
  auto box = BlackBox::open(id, dir.path());
  EXPECT_EQ(box.verify(), (VerifyResult{true, 0, std::nullopt, std::nullopt}));
  box.append("a", "x", detail(1));
  box.append("a", "x", detail(2));
  auto text = read(dir.path() / "blackbox.jsonl");
  // Puts an empty line and one of spaces in front, and ends the first entry with a carriage
  // return; none of this counts as damage.
  auto crlf = "\n  \n" + text.substr(0, text.find('\n')) + "\r\n" + text.substr(text.find('\n') + 1);
  write(dir.path() / "blackbox.jsonl", crlf);
  EXPECT_EQ(box.verify().entries, 2u);
  EXPECT_TRUE(box.verify().ok);
  EXPECT_EQ(BlackBox::open(id, dir.path()).next_n(), 3u);
  // A missing file was fine while nothing had been appended; now that this box has written two
  // entries it is a fault at entry 1.
  std::filesystem::remove(dir.path() / "blackbox.jsonl");
  EXPECT_EQ(box.verify(), (VerifyResult{false, 0, 1, std::string("unreadable")}));
}

TEST(BlackBox, MemoryKeepsTheNewest5000) {
  // No folder, so the entries are kept in memory only; of 5001 the first is dropped and number 2
  // becomes the oldest.
  auto box = BlackBox::open(make_id(1), std::nullopt);
  for (int i = 0; i < 5001; ++i) box.append("a", "x", json::Value());
  auto all = box.list(0, 5000);
  ASSERT_EQ(all.size(), 5000u);
  EXPECT_EQ(all.front().n, 2u);
  // In memory the chain no longer starts at 1.
  EXPECT_EQ(box.verify().reason, "order");
}

// Both details hold a = 2 and b = 1, pushed in opposite order, so the hash cannot depend on how a
// caller builds the object.
TEST(BlackBox, DetailKeyOrderDoesNotChangeTheHash) {
  auto a = json::Value::object();
  a.push("b", 1);
  a.push("a", 2);
  auto b = json::Value::object();
  b.push("a", 2);
  b.push("b", 1);
  EXPECT_EQ(blackbox::entry_hash(1, 2, "w", "x", a, "p"), blackbox::entry_hash(1, 2, "w", "x", b, "p"));
}

}  // namespace
}  // namespace korvan::server
