#include "korvan/base/utf8.hpp"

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
  for (std::size_t at = 0; at < 40; ++at) {
    Bytes b(40, 'x');
    b[at] = 0xFF;
    EXPECT_FALSE(valid_utf8(b)) << at;
    b[at] = 'y';
    EXPECT_TRUE(valid_utf8(b));
  }
}

}  // namespace
}  // namespace korvan
