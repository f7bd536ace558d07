/*
 * Recognises white space in Unicode text, trims it from both ends of a UTF-8 string and cuts
 * strings to a number of characters. Trimming decodes one character at a time and moves inward by
 * its length, while cutting only skips continuation bytes. Trimming and take_chars return views
 * into the caller's text, which must outlive them; truncate_chars returns a copy.
 */
#include "korvan/base/unicode.hpp"

namespace korvan {

bool is_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the scalar value starting at s[i] and its length. A byte that does
// not start a whole sequence reads as U+FFFD of length 1, never as a space.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  // Bytes past the end read as 0, which is no continuation byte, so a sequence cut short falls
  // through to U+FFFD.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(i + k < s.size() ? s[i + k] : 0); };
  const unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  if ((c & 0xE0) == 0xC0 && continuation(b(1))) {
    len = 2;
    return (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if ((c & 0xF0) == 0xE0 && continuation(b(1)) && continuation(b(2))) {
    len = 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  if ((c & 0xF8) == 0xF0 && continuation(b(1)) && continuation(b(2)) && continuation(b(3))) {
    len = 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  return 0xFFFD;
}


}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 1;
    char32_t c = decode(s, start, len);
    if (!is_white_space(c)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t p = end - 1;
    while (p > start && continuation(static_cast<unsigned char>(s[p]))) --p;
    std::size_t len = 1;
    char32_t c = decode(s, p, len);
    // The character must end exactly at end. In a space followed by a stray 0x80, p lands on the
    // space, but its length of 1 falls short, so trimming stops and the stray byte stays.
    if (p + len != end || !is_white_space(c)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    // Takes the first byte whatever it is, so a stray continuation byte at the start counts as a
    // character.
    ++i;
    while (i < s.size() && continuation(static_cast<unsigned char>(s[i]))) ++i;
    --n;
  }
  return s.substr(0, i);
}

std::string truncate_chars(std::string_view s, std::size_t n) { return std::string(take_chars(s, n)); }

}  // namespace korvan
