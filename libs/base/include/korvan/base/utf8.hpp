#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "korvan/base/bytes.hpp"

namespace korvan {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(ByteSpan data);
inline bool valid_utf8(std::string_view s) { return valid_utf8(as_bytes(s)); }

namespace utf8 {

// Decodes the character at s[i] of valid UTF-8 and moves i past it.
char32_t next(std::string_view s, std::size_t& i);
// The longest start of s of at most max_bytes bytes that ends on a character
// boundary; a character that does not fit whole is left out.
std::string_view cut(std::string_view s, std::size_t max_bytes);
// Appends the UTF-8 form of c, a scalar value.
void append(std::string& out, char32_t c);

}  // namespace utf8

}  // namespace korvan
