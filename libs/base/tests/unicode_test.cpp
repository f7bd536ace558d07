#include <gtest/gtest.h>

#include "korvan/base/unicode.hpp"

namespace korvan {
namespace {

TEST(Unicode, TrimWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  kick\t", "kick"},
      {"\xe2\x80\x83kick\xc2\xa0\xe3\x80\x80", "kick"},  // em space, no-break space, ideographic space
      {"\xe2\x80\x8bkick", "\xe2\x80\x8bkick"},          // zero-width space is not white space
      {"a b", "a b"},
      {" \n\r\x0b\x0c ", ""},
      {"\xc3\xa9", "\xc3\xa9"},
      {"", ""},
      // Cut-off sequences whose first byte alone would read as a space stay.
      {"\xe2", "\xe2"},
      {" a\xe2", "a\xe2"},
      {"\xe2\x80 ", "\xe2\x80"},
      {"\x88" "B", "\x88" "B"},  // a stray continuation byte is no lead byte
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Unicode, TakeCharsCountsScalarValues) {
  EXPECT_EQ(take_chars("0123456789abcdefXYZ", 16), "0123456789abcdef");
  EXPECT_EQ(take_chars("short", 16), "short");
  EXPECT_EQ(take_chars("\xc3\xa4\xf0\x9f\x98\x80z", 2), "\xc3\xa4\xf0\x9f\x98\x80");
  EXPECT_EQ(take_chars("abc", 0), "");
}

}  // namespace
}  // namespace korvan
