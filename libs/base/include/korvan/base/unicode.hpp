#pragma once
// Small Unicode helpers for texts that are already valid UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace korvan {

// The White_Space property of Unicode.
bool is_white_space(char32_t c);
// The text without leading and trailing white space (Unicode's meaning).
std::string_view trim_white_space(std::string_view s);
// The first n characters (Unicode scalar values, not bytes) of s.
std::string_view take_chars(std::string_view s, std::size_t n);
// The same as a new text.
std::string truncate_chars(std::string_view s, std::size_t n);

}  // namespace korvan
