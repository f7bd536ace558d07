#pragma once
#include <string_view>

#include "korvan/base/bytes.hpp"

namespace korvan {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(ByteSpan data);
inline bool valid_utf8(std::string_view s) { return valid_utf8(as_bytes(s)); }

}  // namespace korvan
