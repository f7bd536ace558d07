#pragma once
// Small pure text functions shared by the server. A character is a Unicode
// scalar value; input is valid UTF-8.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan {

namespace text {

std::size_t char_count(std::string_view s);
// Full Unicode case mapping.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// Control characters become blanks, then trimmed and cut to 300 characters.
std::string clean(std::string_view s);
// The words of the text: runs of characters that are not white space.
std::vector<std::string> collapse_whitespace(std::string_view s);
// The words joined by one blank.
std::string collapse_join(std::string_view s);
// White space removed, upper case: ready to compare with a fingerprint.
std::string normalize_fingerprint(std::string_view s);

}  // namespace text

namespace schedule {
// "HH:MM" as minutes since midnight.
std::optional<unsigned> parse_time_of_day(std::string_view s);
}  // namespace schedule

namespace roles {
inline constexpr std::size_t kMaxCustomRoles = 32;
// "#" and six hexadecimal digits.
bool valid_color(std::string_view s);
}  // namespace roles

namespace text {
// 1 to 64 characters, trimmed, no control characters and no "/".
bool valid_channel_name(std::string_view name);
}  // namespace text

}  // namespace korvan
