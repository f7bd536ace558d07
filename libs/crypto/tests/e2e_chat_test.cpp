// The text and quote rules and the chat payload format.
#include <gtest/gtest.h>

#include "korvan/crypto/e2e/chat.hpp"

using namespace korvan;
using namespace korvan::e2e;

namespace {

// Ints spare the callers a cast per byte; the cast here keeps only the low eight bits.
Bytes raw(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes cat(Bytes a, std::string_view s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}

// The limit counts characters, not bytes. Tab and newline pass, while the other control characters
// tried here, CR included, make the whole text invalid.
TEST(E2eChat, TextRule) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"", false},
      {"hi", true},
      {" padded\t\nkept ", true},
      {std::string(4000, 'x'), true},
      {std::string(4001, 'x'), false},
      {"a\rb", false},
      {"a\x7F", false},
      {"a\xC2\x85", false},   // U+0085
      {"a\xC2\xA0", true},    // U+00A0 is no control
      {"a\x01", false},
      {"bad \xC3", false},    // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(check_text(c.text), c.ok) << c.text.size();
  // 4000 two-byte characters are 8000 bytes and still fine.
  std::string wide;
  for (int i = 0; i < 4000; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(check_text(wide));
  // One more byte, but it is character 4001.
  EXPECT_FALSE(check_text(wide + "x"));
}

// Unlike check_text, which refuses, sanitizing drops control characters and keeps the rest. The
// newline in the quoted text survives, the tab does not.
TEST(E2eChat, QuoteRule) {
  auto q = sanitize_quote(Quote{"An\tn\x01", "line one\nline\ttwo\r"});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "Ann");
  EXPECT_EQ(q->text, "line one\nlinetwo");
  // A quote with nothing but blanks left is no quote; U+3000, the ideographic space, counts as
  // blank too.
  EXPECT_FALSE(sanitize_quote(Quote{"Ann", " \t\u3000 "}));
  EXPECT_FALSE(sanitize_quote(Quote{"Ann", ""}));
  // Names are cut at a character boundary below 65 bytes.
  std::string name63(63, 'n');
  // 63 + 2 makes 65 bytes. Cutting at 64 would split the two-byte character, so it goes entirely
  // and 63 remain.
  auto cut = sanitize_quote(Quote{name63 + "\xC3\xA9", "x"});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->name, name63);
  EXPECT_EQ(sanitize_quote(Quote{std::string(64, 'n'), "x"})->name.size(), 64u);
  // Texts keep their first 300 characters.
  std::string long_text;
  for (int i = 0; i < 301; ++i) long_text += "\xC3\xA9";
  // 300 characters of two bytes each; the 301st is gone.
  EXPECT_EQ(sanitize_quote(Quote{"a", long_text})->text.size(), 600u);
}

TEST(E2eChat, PayloadsRoundTrip) {
  ChatPayload::Image img;
  img.blob_id.fill(0xB1);
  img.key.fill(0x4B);
  // Four different bytes, so the check of the last four below also proves their order.
  img.size = 0x01020304;
  const ChatPayload payloads[] = {
      {ChatPayload::Text{"plain"}},
      {img},
      {ChatPayload::Quoted{Quote{"Ann", "what?"}, "that"}},
  };
  for (const auto& p : payloads) {
    auto back = decode_chat(encode_chat(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
  }
  auto bytes = encode_chat(payloads[1]);
  ASSERT_EQ(bytes.size(), 53u);
  EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), raw({1, 2, 3, 4}));
  // Kind 3, a one-byte name length, the name, a two-byte big-endian text length, the quoted text,
  // then the message, which has no length and runs to the end.
  EXPECT_EQ(encode_chat(payloads[2]), cat(cat(cat(raw({3, 3}), "Ann") + raw({0, 5}), "what?"), "that"));
}

TEST(E2eChat, DecodingRefusesWhatNoSenderMakes) {
  // 65 fits the length byte and the rest is well formed ("q" quoted, "msg" as message), so only
  // the name limit can refuse this payload.
  const Bytes name65(65, 'n');
  Bytes long_name = raw({3, 65});
  long_name.insert(long_name.end(), name65.begin(), name65.end());
  long_name = cat(long_name + raw({0, 1}), "qmsg");
  // Decoding does not tidy up as sanitize_quote does: a tab or a blank quote is refused outright.
  // In "quoted text too long" the length says 9 while 3 bytes follow.
  const struct {
    const char* what;
    Bytes data;
  } bad[] = {
      {"empty", {}},
      {"unknown kind", raw({4, 'a'})},
      {"kind 1 without text", raw({1})},
      {"kind 1 not UTF-8", raw({1, 0xC3})},
      {"kind 1 with CR", cat(raw({1}), "a\rb")},
      {"image of 52 bytes", Bytes(52, 2)},
      {"image of 54 bytes", Bytes(54, 2)},
      {"quote name 65 bytes", long_name},
      {"quote cut short", raw({3})},
      {"quote without length", raw({3, 3, 'A', 'n', 'n', 0})},
      {"quoted text too long", cat(raw({3, 1, 'A', 0, 9}), "abc")},
      {"quote with a tab", cat(cat(raw({3, 1, 'A', 0, 3}), "a\tb"), "msg")},
      {"quote of blanks", cat(cat(raw({3, 1, 'A', 0, 3}), "   "), "msg")},
      {"quote without message", cat(raw({3, 1, 'A', 0, 1}), "q")},
  };
  for (const auto& c : bad) EXPECT_FALSE(decode_chat(c.data)) << c.what;
  // Same shape as long_name with one name byte fewer; "q" is the quote and "m" the message.
  Bytes ok = cat(cat(raw({3, 64}), std::string(64, 'n')) + raw({0, 1}), "qm");
  EXPECT_TRUE(decode_chat(ok)) << "a 64-byte name is fine";
  // Kind 2 with zeros for id and key; index 52 is the lowest byte of the big-endian size.
  Bytes img(53, 0);
  img[0] = 2;
  img[52] = 9;
  auto r = decode_chat(img);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<ChatPayload::Image>(r->value).size, 9u);
}

}  // namespace
