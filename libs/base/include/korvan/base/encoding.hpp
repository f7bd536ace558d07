#pragma once
// Text forms of bytes: hexadecimal, RFC 4648 Base32 and Base64.
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/bytes.hpp"

namespace korvan {

std::string to_hex(ByteSpan data);  // lower case
std::optional<Bytes> from_hex(std::string_view text);  // either case, even length

// RFC 4648 Base32 (upper case alphabet A-Z2-7).
std::string to_base32(ByteSpan data, bool padding = false);
std::optional<Bytes> from_base32(std::string_view text);  // padding optional, upper case only

// RFC 4648 Base64; the URL-safe alphabet replaces "+/" with "-_".
std::string to_base64(ByteSpan data, bool padding = true);
std::string to_base64url(ByteSpan data, bool padding = false);
std::optional<Bytes> from_base64(std::string_view text);     // padding optional
std::optional<Bytes> from_base64url(std::string_view text);  // padding optional

}  // namespace korvan
