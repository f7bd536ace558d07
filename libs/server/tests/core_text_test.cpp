/*
 * Checks the text helpers: cutting, cleaning, time of day, colors, fingerprints, channel names and
 * letter case. Non-ASCII input is written as UTF-8 bytes, which shows where characters and bytes
 * differ.
 */
#include <gtest/gtest.h>

#include "korvan/base/unicode.hpp"
#include "korvan/server/records/text.hpp"

namespace korvan {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit counts characters: 16 euro signs of 3 bytes make 48 bytes. A limit beyond the end
// changes nothing.
TEST(TruncateChars, CutsOnCharacterBoundaries) {
  auto twenty = repeat("\xe2\x82\xac", 20);  // euro sign, 3 bytes
  EXPECT_EQ(truncate_chars(twenty, 16).size(), 48u);
  EXPECT_EQ(truncate_chars(twenty, 0), "");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
}

TEST(TextClean, ReplacesControlsTrimsAndCuts) {
  EXPECT_EQ(text::clean("\t\nhello"), "hello");
  EXPECT_EQ(text::clean("a\nb"), "a b");
  EXPECT_EQ(text::clean(std::string(301, 'x')).size(), 300u);
  EXPECT_EQ(text::clean("\xc2\x85x\xc2\xa0"), "x");  // U+0085 and U+00A0 are white space
}

TEST(CollapseWhitespace, WordsOnly) {
  EXPECT_EQ(text::collapse_join("  a \t b\xe3\x80\x80" "c  "), "a b c");
  EXPECT_TRUE(text::collapse_whitespace(" \n ").empty());
}

// The result is minutes since midnight: 9 * 60 + 5 = 545, and 23:59 gives 1439, the largest.
// Blanks and a plus sign are accepted; a minus sign, a third part or a number too large to hold
// gives no value.
TEST(ParseTimeOfDay, Table) {
  struct Case {
    const char* in;
    std::optional<unsigned> out;
  } cases[] = {{"9:05", 545},  {"09:05", 545},        {" 9 : 05 ", 545},  {"+9:+5", 545},
               {"0:00", 0},    {"23:59", 1439},       {"24:00", {}},      {"9:60", {}},
               {"-9:05", {}},  {"12:30:00", {}},      {"1205", {}},       {":", {}},
               {"9:", {}},     {"99999999999:1", {}}, {"9:0x5", {}}};
  for (auto& c : cases) EXPECT_EQ(schedule::parse_time_of_day(c.in), c.out) << c.in;
}

TEST(ValidColor, Table) {
  for (auto ok : {"#a0B9fF", "#000000", "#FFFFFF"}) EXPECT_TRUE(roles::valid_color(ok)) << ok;
  for (auto bad : {"a0b9ff", "#a0b9f", "#a0b9fg", "#a0b9ff0", "", "#"}) EXPECT_FALSE(roles::valid_color(bad)) << bad;
}

TEST(NormalizeFingerprint, BlanksAndCase) {
  EXPECT_EQ(text::normalize_fingerprint("abcd efgh\tijkl"), "ABCDEFGHIJKL");
}

// The check itself does not trim, so " a" fails here, while create_channel trims first.
TEST(ChannelName, Table) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"", false},
               {" a", false},               {"a/b", false},               {"a\tb", false},
               {"a\xc2\x85" "b", false},    {"\xc3\xa9t\xc3\xa9", true},  {"Game 1", true}};
  for (auto& c : cases) EXPECT_EQ(text::valid_channel_name(c.name), c.ok) << c.name;
}

// Upper case can lengthen a text: one ß becomes SS.
TEST(Lower, UnicodeRules) {
  EXPECT_EQ(text::lower("ENTR\xc3\x89" "E"), "entr\xc3\xa9" "e");
  EXPECT_EQ(text::upper("stra\xc3\x9f" "e"), "STRASSE");
}

}  // namespace
}  // namespace korvan
