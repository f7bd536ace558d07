// The QR encoder: version, level and mode as read back from the modules.
#include <gtest/gtest.h>

#include "korvan/bridge/qr.hpp"

namespace korvan::bridge {
namespace {

bool dark(const QrCode& c, std::size_t x, std::size_t y) { return c.rows.at(y).at(x) == '1'; }

// The 15 format bits of the copy beside the top-left finder, and of the
// copy split between the other two.
std::uint32_t format_near(const QrCode& c) {
  std::uint32_t bits = 0;
  auto put = [&](int i, bool on) { bits |= std::uint32_t{on} << i; };
  for (int i = 0; i <= 5; ++i) put(i, dark(c, 8, i));
  put(6, dark(c, 8, 7));
  put(7, dark(c, 8, 8));
  put(8, dark(c, 7, 8));
  for (int i = 9; i < 15; ++i) put(i, dark(c, 14 - i, 8));
  return bits;
}
std::uint32_t format_far(const QrCode& c) {
  const std::size_t n = c.size;
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) bits |= std::uint32_t{dark(c, n - 1 - i, 8)} << i;
  for (std::size_t i = 8; i < 15; ++i) bits |= std::uint32_t{dark(c, 8, n - 15 + i)} << i;
  return bits;
}

// The level a format word names ("L", "M", "Q", "H"), or "?" for no valid word.
std::string level_of(std::uint32_t word) {
  static constexpr const char* kLevels[] = {"M", "L", "H", "Q"};  // by their two format bits
  for (std::uint32_t data = 0; data < 32; ++data) {
    std::uint32_t rem = data;
    for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    if (((data << 10 | rem) ^ 0x5412) == word) return kLevels[data >> 3];
  }
  return "?";
}

struct QrCase {
  std::string text;
  std::uint32_t size;  // 0: no code
  std::string level;
  QrLevel choice = QrLevel::at_least_m;
};

TEST(QrCode, SmallestVersionAndTheLevelAsked) {
  const std::vector<QrCase> cases = {
      {"hello", 21, "H"},                    // 5 bytes: version 1 holds 7 at H
      {"abcdefghij", 21, "Q"},               // 10: 11 at Q
      {"abcdefghijklm", 21, "M"},            // 13: 14 at M
      {std::string(34, '7'), 21, "M"},       // digits: 34 at M
      {std::string(35, '7'), 25, "Q"},       // one more: version 2 holds 48 at Q
      {"HTTPS://EXAMPLE.COM/", 21, "M"},     // alphanumeric: 20 at M
      {"https://example.com/", 25, "Q"},     // bytes: 20 at Q in version 2
      {"\xC3\xA9t\xC3\xA9", 21, "H"},        // UTF-8 bytes
      {std::string(2331, 'a'), 177, "M"},    // the most bytes version 40 holds at M
      {std::string(2332, 'a'), 0, ""},
      {std::string(5596, '1'), 177, "M"},    // digits: 5596 at M
      {std::string(5597, '1'), 0, ""},
      // Level M only: the same versions, never a stronger level.
      {"hello", 21, "M", QrLevel::m},
      {"abcdefghij", 21, "M", QrLevel::m},
      {"https://example.com/", 25, "M", QrLevel::m},
      {std::string(2331, 'a'), 177, "M", QrLevel::m},
      {std::string(2332, 'a'), 0, "", QrLevel::m},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto code = qr_code(c.text, c.choice);
    if (c.size == 0) {
      EXPECT_FALSE(code);
      continue;
    }
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size, c.size);
    ASSERT_EQ(code->rows.size(), c.size);
    for (const auto& row : code->rows) {
      EXPECT_EQ(row.size(), c.size);
      EXPECT_EQ(row.find_first_not_of("01"), std::string::npos);
    }
    // Finder corners dark, their separators light, the dark module beside the lower one.
    EXPECT_TRUE(dark(*code, 0, 0) && dark(*code, c.size - 1, 0) && dark(*code, 0, c.size - 1));
    EXPECT_FALSE(dark(*code, 7, 7));
    EXPECT_TRUE(dark(*code, 8, c.size - 8));
    EXPECT_EQ(level_of(format_near(*code)), c.level);
    EXPECT_EQ(format_near(*code), format_far(*code));
  }
}

TEST(QrCode, SameTextSameModules) {
  EXPECT_EQ(qr_code("korvan://join#a=127.0.0.1"), qr_code("korvan://join#a=127.0.0.1"));
  EXPECT_NE(qr_code("korvan://join#a=127.0.0.1"), qr_code("korvan://join#a=127.0.0.2"));
  EXPECT_TRUE(qr_code(""));
}

}  // namespace
}  // namespace korvan::bridge
