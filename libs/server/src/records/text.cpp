/*
 * Counts, cleans, splits and parses short texts such as names, times and colours. The loops that
 * walk UTF-8 go by code point: utf8::next returns one and moves the index past it, which is also
 * what ends the loop. The functions keep no state, and the parsers and checks answer bad input
 * with nullopt or false.
 */
#include "korvan/server/records/text.hpp"

#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cstdint>

namespace korvan {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The digit check refuses any sign that is left, so "+5" gives 5 but "++5" nothing. A number above
// 4294967295 overflows and gives nothing too.
std::optional<std::uint32_t> parse_u32_plus(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char ch : s)
    if (ch < '0' || ch > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

namespace text {

std::size_t char_count(std::string_view s) {
  std::size_t i = 0, n = 0;
  while (i < s.size()) {
    utf8::next(s, i);
    ++n;
  }
  return n;
}

std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string upper(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Controls become spaces before the trim, so a line break at either end goes away while one in the
// middle leaves a space.
std::string clean(std::string_view s) {
  std::string replaced;
  replaced.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = utf8::next(s, i);
    utf8::append(replaced, is_control(c) ? U' ' : c);
  }
  return truncate_chars(trim_white_space(replaced), 300);
}

std::vector<std::string> collapse_whitespace(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = utf8::next(s, i);
    if (is_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no certain content, so it is cleared before the next word.
      word.clear();
    } else {
      word.append(s.substr(start, i - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string collapse_join(std::string_view s) {
  std::string out;
  for (auto& w : collapse_whitespace(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string normalize_fingerprint(std::string_view s) {
  std::string kept;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    if (!is_white_space(utf8::next(s, i))) kept.append(s.substr(start, i - start));
  }
  return upper(kept);
}

}  // namespace text

namespace schedule {

// Minutes since midnight, 0 to 1439: "9:05" gives 9 * 60 + 5 = 545, while "24:00" and "9:05:00"
// give nothing.
std::optional<unsigned> parse_time_of_day(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto h = parse_u32_plus(trim_white_space(s.substr(0, colon)));
  auto m = parse_u32_plus(trim_white_space(s.substr(colon + 1)));
  if (!h || !m || *h >= 24 || *m >= 60) return std::nullopt;
  return *h * 60 + *m;
}

}  // namespace schedule

namespace roles {

bool valid_color(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (char c : s.substr(1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace roles

namespace text {

// The limit of 64 counts code points, not bytes.
bool valid_channel_name(std::string_view name) {
  if (trim_white_space(name) != name) return false;
  std::size_t i = 0, n = 0;
  while (i < name.size()) {
    char32_t c = utf8::next(name, i);
    if (is_control(c) || c == U'/') return false;
    ++n;
  }
  return n >= 1 && n <= 64;
}

}  // namespace text

}  // namespace korvan
