/*
 * Checks the update library's version ordering, feed parser, installer address check and release
 * signatures, mostly with tables of inputs and expected outcomes. The helpers feed and msi build
 * JSON bodies, so a row spells out what it varies and the rest stays valid. The signature test
 * trades files with the openssl program in both directions: keys, messages and signatures have to
 * be on disk before each command runs. That test also changes an environment variable of the
 * process and removes it at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "korvan/base/encoding.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/update/release.hpp"

namespace korvan::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHost = "updates.test";
// Sixty-four letters, not digits, on purpose: a hash given as 64 "A" must come out equal to this
// one, which shows that the case is folded. A hash of digits could not show that.
const std::string kHash(64, 'a');

TEST(UpdateVersions, OrderAndParsing) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // of a against b: -1, 0, 1
  } order[] = {
      {"1.6.0", "1.6.1", -1},         {"1.10.0", "1.9.9", 1},          {"2.0.0-rc.1", "2.0.0", -1},
      {"2.0.0-alpha.9", "2.0.0-beta.1", -1}, {"2.0.0-beta.2", "2.0.0-beta.10", -1}, {"01.6.0", "1.6.0", 0},
      {"1.6.0", "1.6.0", 0},         {"2.0.0-b.1", "2.0.0-beta.1", -1}, {"0.0.10", "0.0.9", 1},
      {"999999999.0.0", "1.0.0", 1}, {"1.0.0-beta.0010", "1.0.0-beta.10", 0},
  };
  // Each pair is asked both ways, so an order of 0 demands two refusals: neither of "01.6.0" and
  // "1.6.0" may be newer than the other. A single question could not tell equal from older.
  for (const auto& c : order) {
    SCOPED_TRACE(std::string(c.a) + " against " + c.b);
    EXPECT_EQ(is_newer(c.a, c.b), c.order > 0);
    EXPECT_EQ(is_newer(c.b, c.a), c.order < 0);
  }
  // Six bytes, 24 letters and two more bytes make 32, the longest text the table below accepts.
  // One more letter gives the 33 bytes of v33, which it refuses; both have the same shape, so only
  // the length can decide.
  const std::string v32 = "1.2.3-" + std::string(24, 'a') + ".1";  // 32 bytes
  ASSERT_EQ(v32.size(), 32u);
  const std::string v33 = "1.2.3-" + std::string(25, 'a') + ".1";
  struct Parse {
    std::string text;
    bool ok;
  } parse[] = {
      {"1.6.0", true},       {"1.2.0-beta.2", true}, {v32, true},           {v33, false},
      {"1.6", false},        {"1.6.0.1", false},     {"1.2.0-beta", false}, {"1.2.0-", false},
      {"1..0", false},       {"+1.6.0", false},      {"-1.6.0", false},     {"1.6.0 ", false},
      {"1.6.a", false},      {"1234567890.0.0", false}, {"123456789.0.0", true}, {"1.2.0-Beta.1", false},
      {"1.2.0-.1", false},   {"1.2.0-beta.", false},  {"1.2.0-beta.1.2", false}, {"1.2.0-beta-x.1", false},
      {"", false},           {"1.2.0-be7a.1", false},
  };
  for (const auto& c : parse) EXPECT_EQ(Version::parse(c.text).has_value(), c.ok) << c.text;
  // Text that does not parse makes the answer false on either side: "1.7" lacks its third number
  // here, and "junk" fails as the second argument below. An unreadable version therefore never
  // counts as an update, nor as something to update from.
  EXPECT_FALSE(is_newer("1.7", "1.6.0"));
  EXPECT_FALSE(is_newer("1.7.0", "junk"));
  // Leading zeros are accepted and lost in the numbers: "0003" is stored as 3 and "004" as 4. This
  // is why "01.6.0" and "1.6.0" compare as equal.
  auto v = Version::parse("01.02.0003-rc.004");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::tie(v->major, v->minor, v->patch), std::make_tuple(1u, 2u, 3u));
  EXPECT_EQ(v->pre, (Version::Pre{"rc", 4}));
}

// A feed answer with one member replaced.
std::string feed(const std::string& msi_members, const std::string& top = "\"version\": \"1.7.0\"") {
  // Both arguments are pasted in as raw JSON, so a row can add, repeat or break members. A comma
  // follows top, so it needs at least one member or the whole body stops being JSON.
  return "{" + top + ", \"msi\": {" + msi_members + "}}";
}
// Each argument is a complete JSON value with its own quotes. That lets a row pass the size as the
// number 1000 or as the text "1000". The arguments are positional, so a row that changes the hash
// has to spell out name and size as well.
std::string msi(const std::string& name = "\"korvan_1.7.0_amd64.deb\"", const std::string& size = "1000",
                const std::string& sha = "\"" + kHash + "\"",
                const std::string& url = "\"https://updates.test/downloads/korvan/korvan_1.7.0_amd64.deb\"") {
  return "\"name\": " + name + ", \"size\": " + size + ", \"sha256\": " + sha + ", \"url\": " + url;
}

TEST(UpdateFeed, Answers) {
  // 97 letters and ".deb" make 101 bytes, one more than is accepted; 96 letters make exactly 100.
  // The escaped quotes belong to the JSON and do not count.
  const std::string name101 = "\"" + std::string(97, 'n') + ".deb\"";
  const std::string name100 = "\"" + std::string(96, 'n') + ".deb\"";
  struct Case {
    const char* what;
    std::string body;
    bool ok;
  } cases[] = {
      {"a good answer", feed(msi()), true},
      {"size 0", feed(msi("\"a.deb\"", "0")), false},
      {"size 209715200", feed(msi("\"a.deb\"", "209715200")), true},
      {"size 209715201", feed(msi("\"a.deb\"", "209715201")), false},
      {"size -1", feed(msi("\"a.deb\"", "-1")), false},
      {"size 1.5", feed(msi("\"a.deb\"", "1.5")), false},
      {"size 1e3", feed(msi("\"a.deb\"", "1e3")), false},
      {"size as text", feed(msi("\"a.deb\"", "\"1000\"")), false},
      {"a.deb", feed(msi("\"a.deb\"")), true},
      {"the bare .deb", feed(msi("\".deb\"")), true},
      {"setup.DEB", feed(msi("\"setup.DEB\"")), false},
      {"x..y.deb", feed(msi("\"x..y.deb\"")), false},
      {"a blank in the name", feed(msi("\"a b.deb\"")), false},
      {"a slash in the name", feed(msi("\"../a.deb\"")), false},
      {"name of 100 bytes", feed(msi(name100)), true},
      {"name of 101 bytes", feed(msi(name101)), false},
      {"the old ending", feed(msi("\"setup.msi\"")), false},
      {"upper-case sha256", feed(msi("\"a.deb\"", "5", "\"" + std::string(64, 'A') + "\"")), true},
      {"short sha256", feed(msi("\"a.deb\"", "5", "\"" + std::string(63, 'a') + "\"")), false},
      {"sha256 not hex", feed(msi("\"a.deb\"", "5", "\"" + std::string(63, 'a') + "g\"")), false},
      {"bad url", feed(msi("\"a.deb\"", "5", "\"" + kHash + "\"", "\"http://updates.test/a.deb\"")), false},
      {"no msi", "{\"version\": \"1.7.0\"}", false},
      {"msi null", "{\"version\": \"1.7.0\", \"msi\": null}", false},
      {"msi not an object", "{\"version\": \"1.7.0\", \"msi\": [1]}", false},
      {"no version", "{" + std::string("\"msi\": {") + msi() + "}}", false},
      {"version not parsed", feed(msi(), "\"version\": \"1.7\""), false},
      {"version not text", feed(msi(), "\"version\": 170"), false},
      {"a member twice", feed(msi() + ", \"size\": 1000"), false},
      {"not an object", "[]", false},
      {"not JSON", "<html>", false},
      {"text after the value", feed(msi()) + "x", false},
      {"other members", feed(msi() + ", \"x\": [1]", "\"version\": \"1.7.0\", \"y\": {}"), true},
  };
  // Only acceptance is compared here, not the parsed values. The body of a refused row should have
  // one defect only, or the row would still pass after the check it is meant for is gone.
  for (const auto& c : cases) EXPECT_EQ(parse_feed(as_bytes(c.body), kHost).has_value(), c.ok) << c.what;

  // The table only showed that an upper-case hash is accepted. Here the parsed values count: the
  // hash comes back in lower case, the url is cut down to its path, and the notes are taken from
  // the top level next to the version.
  auto r = parse_feed(as_bytes(feed(msi("\"a.deb\"", "5", "\"" + std::string(64, 'A') + "\""),
                                    "\"version\": \"1.7.0-rc.1\", \"notes\": \"fixed\"")),
                      kHost);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Release{"1.7.0-rc.1", "a.deb", kHash, "/downloads/korvan/korvan_1.7.0_amd64.deb", "fixed", 5}));
}

// Notes cannot spoil an answer: each row must still parse, and a number or a missing member just
// gives empty notes.
TEST(UpdateFeed, Notes) {
  // 200 tabs among 2,100 characters: the 1,900 others stay.
  std::string many;
  // The tab is written as a JSON escape, since a raw one is not allowed inside a JSON string. The
  // other character takes two bytes in UTF-8, so a limit counted in bytes would cut the 1,900 that
  // stay. Cutting to 2,000 characters before dropping the tabs would leave only 1,800, so the row
  // also fixes the order of the two steps.
  for (int i = 0; i < 2100; ++i) many += i < 200 ? "\\t" : "\xC3\xA9";
  // In the first row the tab, the carriage return, U+0000, U+007F and U+0085 disappear, while the
  // line feed and the no-break space U+00A0 stay.
  struct Case {
    const char* what;
    std::string top;
    std::string want;
  } cases[] = {
      {"tabs and CR dropped", "\"notes\": \"a\\tb\\r\\nc\\u0000d\\u007fe\\u0085f\\u00a0g\"", "ab\ncdef\xC2\xA0g"},
      {"2100 with 200 tabs", "\"notes\": \"" + many + "\"", [] {
         std::string s;
         for (int i = 0; i < 1900; ++i) s += "\xC3\xA9";
         return s;
       }()},
      {"cut at 2000 characters", "\"notes\": \"" + std::string(2100, 'x') + "\"", std::string(2000, 'x')},
      {"not text", "\"notes\": 5", ""},
      {"missing", "\"x\": 1", ""},
  };
  for (const auto& c : cases) {
    // The row's text replaces the default top of feed, so the version has to be repeated; without
    // it the answer would be refused for a reason that has nothing to do with the notes.
    auto r = parse_feed(as_bytes(feed(msi(), "\"version\": \"1.7.0\", " + c.top)), kHost);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->notes, c.want) << c.what;
  }
  // Notes inside "msi" do not count.
  auto inner = parse_feed(as_bytes(feed(msi() + ", \"notes\": \"inner\"")), kHost);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->notes, "");
}

TEST(UpdateFeed, InstallerAddresses) {
  struct Case {
    const char* url;
    std::string_view host;
    std::optional<std::string> path;
  } cases[] = {
      {"https://updates.test/downloads/korvan/a.deb", kHost, "/downloads/korvan/a.deb"},
      {"https://www.updates.test/a.deb?x=1#f", kHost, "/a.deb?x=1#f"},
      {"https://updates.test/", kHost, "/"},
      {"http://updates.test/a.deb", kHost, std::nullopt},
      {"HTTPS://updates.test/a.deb", kHost, std::nullopt},
      {"https://updates.test:443/a.deb", kHost, std::nullopt},
      {"https://updates.test:8443/a.deb", "updates.test:8443", "/a.deb"},
      {"https://updates.test:8444/a.deb", "updates.test:8443", std::nullopt},
      {"https://updates.test/a.deb", "updates.test:8443", std::nullopt},
      {"https://user@updates.test/a.deb", kHost, std::nullopt},
      {"https://Updates.test/a.deb", kHost, std::nullopt},
      {"https://evil.test/updates.test/a.deb", kHost, std::nullopt},
      {"https://www.www.updates.test/a.deb", kHost, std::nullopt},
      {"https://updates.test.evil.test/a.deb", kHost, std::nullopt},
      {"https://updates.test/a b.deb", kHost, std::nullopt},
      {"https://updates.test/a\\b.deb", kHost, std::nullopt},
      {"https://updates.test/a\x7f.deb", kHost, std::nullopt},
      {"https://updates.test/\xC3\xA9.deb", kHost, std::nullopt},
      {"https://updates.test", kHost, std::nullopt},
      {"https://", kHost, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(release_url_path(c.url, c.host), c.path) << c.url << " on " << c.host;
}

// Runs a shell command; true on exit status 0.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The real peer: openssl's Ed25519 over label, zero byte and message.
TEST(UpdateSignatures, AgreeWithOpenssl) {
  test::TempDir dir;
  const auto id = identity::Identity::generate();
  auto key = identity::parse_public_key(id.public_key());
  ASSERT_TRUE(key);
  const Release release{"1.7.0", "korvan_1.7.0_amd64.deb", kHash, "/x", "", 1};
  const std::string d = dir.path().string();

  // Keys in the DER forms openssl reads.
  auto seed = id.secret();
  // The fixed prefix contains the lengths of what follows, so it fits only a raw key of 32 bytes.
  // The same goes for the private form below, which is built from the seed.
  const std::string pub_der = "302a300506032b6570032100" + to_hex(id.public_key());
  const std::string priv_der = "302e020100300506032b657004220420" + to_hex(seed);
  auto put_hex = [&](const char* name, const std::string& hex) {
    auto b = from_hex(hex);
    test::write(dir.path() / name, std::string(b->begin(), b->end()));
  };
  put_hex("pub.der", pub_der);
  put_hex("priv.der", priv_der);
  const std::string message = release_message(release.version, release.name, release.sha256);
  // The three parts are joined by line feeds, with none at the end. Any change to this layout
  // makes signatures that already exist fail.
  EXPECT_EQ(message, "1.7.0\nkorvan_1.7.0_amd64.deb\n" + kHash);
  // The zero byte is added as a character of its own: inside the literal it would end the text,
  // because std::string reads a C string only up to the first zero.
  test::write(dir.path() / "labelled", std::string("korvan-update-v1") + '\0' + message);

  // Ours, checked by openssl.
  const std::string ours = sign_release(id, release.version, release.name, std::string(64, 'A'));
  // 64 signature bytes fill 22 groups of four Base64 characters, padding included, which makes 88.
  // The hash was handed to sign_release in upper case while the file for openssl holds it in lower
  // case, so the check below passes only if signing folds the case.
  ASSERT_EQ(ours.size(), 88u);
  auto raw = from_base64(ours);
  test::write(dir.path() / "ours.sig", std::string(raw->begin(), raw->end()));
  // openssl wants the signature as raw bytes, hence the decoding above. The option -rawin says
  // that the input is the message itself and not a digest of it.
  EXPECT_TRUE(run("openssl pkeyutl -verify -pubin -inkey " + d + "/pub.der -keyform DER -rawin -in " + d +
                  "/labelled -sigfile " + d + "/ours.sig"));
  // openssl refuses a message that differs in one byte, so the check above means something.
  test::write(dir.path() / "other", std::string("korvan-update-v1") + '\0' + message + "0");
  // run also returns false when openssl is missing or rejects its options. This refusal has a
  // meaning only because the same command line, with another input file, has just succeeded.
  EXPECT_FALSE(run("openssl pkeyutl -verify -pubin -inkey " + d + "/pub.der -keyform DER -rawin -in " + d +
                   "/other -sigfile " + d + "/ours.sig"));

  // openssl's, checked by us.
  ASSERT_TRUE(run("openssl pkeyutl -sign -inkey " + d + "/priv.der -keyform DER -rawin -in " + d + "/labelled -out " +
                  d + "/theirs.sig"));
  const std::string theirs = test::read(dir.path() / "theirs.sig");
  const std::string text = to_base64(as_bytes(theirs));
  EXPECT_TRUE(verify_release_with(*key, release, as_bytes(text)));
  // Equal text means that both sides signed exactly the same bytes with the same key, which is
  // stronger than each accepting the other's signature.
  EXPECT_EQ(text, ours) << "Ed25519 signs deterministically";

  // The signature file's forms.
  const std::string inner = text.substr(0, 40) + " " + text.substr(40);
  // White space is trimmed at both ends, including the three-byte U+2003 in the third row, but not
  // inside the text. The 88 characters end in two padding signs, so keeping 86 removes just those.
  struct Case {
    const char* what;
    std::string file;
    bool ok;
  } files[] = {
      {"as it is", text, true},
      {"a trailing line feed", text + "\n", true},
      {"white space around", " \t\r\n" + text + "\r\n\xE2\x80\x83", true},
      {"a blank inside", inner, false},
      {"no padding", text.substr(0, 86), false},
      {"URL-safe alphabet", [&] {
         // The key is new on each run, so the signature may by chance contain neither "+" nor "/".
         // The replacement then changes nothing and the text stays valid, which is why the
         // expected outcome is computed and not written as false.
         std::string s = text;
         for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
         return s;
       }(),
       text.find_first_of("+/") == std::string::npos},
      {"raw bytes", theirs, false},
      {"empty", "", false},
      {"invalid UTF-8 around", "\xFF" + text, false},
  };
  for (const auto& c : files) EXPECT_EQ(verify_release_with(*key, release, as_bytes(c.file)), c.ok) << c.what;

  // Only version, name and hash count, and only under this label and key.
  Release other = release;
  other.url_path = "/elsewhere";
  other.notes = "n";
  other.size = 99;
  EXPECT_TRUE(verify_release_with(*key, other, as_bytes(text)));
  struct Changed {
    const char* what;
    Release r;
  } changed[] = {
      {"another version", {"1.7.1", release.name, kHash, "/x", "", 1}},
      {"another name", {"1.7.0", "korvan_1.7.0_i386.deb", kHash, "/x", "", 1}},
      {"another hash", {"1.7.0", release.name, std::string(64, 'b'), "/x", "", 1}},
  };
  for (const auto& c : changed) EXPECT_FALSE(verify_release_with(*key, c.r, as_bytes(text))) << c.what;
  for (auto label : {identity::label::auth, identity::label::list, identity::label::problem, std::string_view("")}) {
    // Key and message are the right ones here and only the label differs, so the refusal can come
    // from nothing else. It keeps a signature made for another purpose from passing as one for a
    // release.
    const auto sig = identity::sign_labelled(id, label, as_bytes(message));
    EXPECT_FALSE(verify_release_with(*key, release, as_bytes(to_base64(sig)))) << label;
  }
  const auto stranger = identity::Identity::generate();
  EXPECT_FALSE(verify_release_with(*key, release,
                                   as_bytes(sign_release(stranger, release.version, release.name, release.sha256))));
  // The test build carries no key: it trusts one only as handed over at run
  // time, and only while it is handed over.
  const std::string public_text = to_base64(id.public_key());
  // The two flags are separate: key says whether the given text yields a public key at all, ok
  // whether the signature holds under it. Another key is well formed, so it gives true and false.
  // The last row drops one of 44 Base64 characters, and 43 are no whole number of groups.
  struct Trusted {
    const char* what;
    std::optional<std::string> given;
    bool key, ok;
  } trusted[] = {
      {"nothing given", std::nullopt, false, false},
      {"this key", public_text, true, true},
      {"the empty text", "", false, false},
      {"another key", to_base64(stranger.public_key()), true, false},
      {"not Base64", public_text.substr(1), false, false},
  };
  for (const auto& t : trusted) {
    // The rows expect different answers within one process, so the variable has to be read again
    // on each call; a key remembered from the second row would fail the third.
    if (t.given) {
      ::setenv("KORVAN_TEST_RELEASE_KEY", t.given->c_str(), 1);
    } else {
      ::unsetenv("KORVAN_TEST_RELEASE_KEY");
    }
    EXPECT_EQ(verify_release(release, as_bytes(text)), t.ok) << t.what;
    EXPECT_EQ(release_public_key().has_value(), t.key) << t.what;
  }
  ::unsetenv("KORVAN_TEST_RELEASE_KEY");
}

}  // namespace
}  // namespace korvan::update
