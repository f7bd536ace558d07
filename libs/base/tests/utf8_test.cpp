/*
 * Feeds fixed byte strings to the UTF-8 helpers and compares exact results, from strict validation
 * through decoding and cutting to repair. Each test walks a table or a loop and shares no state
 * with the others. Malformed bytes are written as hex so that the source file itself stays
 * well-formed.
 */
#include "korvan/base/utf8.hpp"
#include "korvan/base/utf8_repair.hpp"

#include <gtest/gtest.h>

namespace korvan {
namespace {

struct Case {
  Bytes bytes;
  bool valid;
};

TEST(Utf8, AcceptsWellFormedRejectsTheRest) {
  const Case cases[] = {
      {{}, true},
      {{'a', 'b', 'c'}, true},
      {{0xC3, 0xA9}, true},                    // é
      {{0xE2, 0x82, 0xAC}, true},              // €
      {{0xF0, 0x9F, 0x8E, 0xAE}, true},        // 🎮
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},        // U+10FFFF
      {{0xC3, 0x28}, false},                   // bad continuation
      {{0xC0, 0x80}, false},                   // overlong NUL
      {{0xE0, 0x80, 0x80}, false},             // overlong
      {{0xED, 0xA0, 0x80}, false},             // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},       // above U+10FFFF
      {{0xF5, 0x80, 0x80, 0x80}, false},
      {{0xE2, 0x82}, false},                   // cut off
      {{0x80}, false},                         // lone continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, LongAsciiRunsWithAFaultAtEveryPosition) {
  // A scan that takes several bytes at once could miss a fault at a block edge or in the tail, so
  // the bad byte visits all 40 positions.
  for (std::size_t at = 0; at < 40; ++at) {
    Bytes b(40, 'x');
    b[at] = 0xFF;
    EXPECT_FALSE(valid_utf8(b)) << at;
    // Putting an ASCII byte back at the same place shows that the 0xFF alone caused the refusal.
    b[at] = 'y';
    EXPECT_TRUE(valid_utf8(b));
  }
}

TEST(Utf8, NextDecodesEachLengthAndStopsAtATornEnd) {
  struct Case {
    std::string_view text;
    char32_t c;
    std::size_t len;
  } cases[] = {
      {"A", U'A', 1},
      {"\xc3\xa9", U'\u00e9', 2},
      {"\xe2\x82\xac", U'\u20ac', 3},
      {"\xf0\x9f\x8e\xae", U'\U0001f3ae', 4},
      {"\xe2\x82", U'\u0082', 2},  // torn: never reads past the text
  };
  for (const auto& c : cases) {
    std::size_t i = 0;
    // The index moves by the bytes consumed. For the torn E2 82 the lead's low bits, 2, shift left
    // by six and join the continuation's 2, giving 0x82, and the index stops at 2.
    EXPECT_EQ(utf8::next(c.text, i), c.c) << c.text;
    EXPECT_EQ(i, c.len) << c.text;
  }
  std::string_view two = "a\xc3\xa9";
  std::size_t i = 1;
  EXPECT_EQ(utf8::next(two, i), U'\u00e9');
  EXPECT_EQ(i, two.size());
}

TEST(Utf8, CutToAByteBudgetEndsOnACharacterBoundary) {
  const std::string_view euros = "\xe2\x82\xac\xe2\x82\xac";  // two 3-byte characters
  struct Case {
    std::string_view text;
    std::size_t budget;
    std::string_view cut;
  } cases[] = {
      {euros, 6, euros}, {euros, 100, euros}, {euros, 5, euros.substr(0, 3)}, {euros, 3, euros.substr(0, 3)},
      {euros, 2, ""},    {euros, 0, ""},      {"abc", 2, "ab"},               {"a\xf0\x9f\x8e\xae", 4, "a"},
  };
  // With budget 5 the second euro sign would end at byte 6, so the cut falls back to 3.
  for (const auto& c : cases) EXPECT_EQ(utf8::cut(c.text, c.budget), c.cut) << c.budget;
}

}  // namespace
}  // namespace korvan

namespace korvan {
namespace {

TEST(Utf8Repair, EachInvalidSequenceBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  // Literals such as "\xFF" "b" are split because a hex escape would otherwise take the b as
  // another digit.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain é 😀", "plain é 😀"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xF0\x9F\x98", r},                // cut short: one
      {"\xF0\x9F\x98" "x", r + "x"},
      {"\xED\xA0\x80", r + r + r},        // a surrogate: nothing fits after ED
      {"\xC0\xAF", r + r},                // overlong lead
      {"\x80", r},
  };
  for (auto& c : cases) EXPECT_EQ(utf8::repair(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace korvan
