#pragma once
// The embedded page: a table of its files, built into the program, and the
// answer of the "korvan" scheme for one path.
#include <cstdint>
#include <span>
#include <string_view>

namespace korvan::app {

struct Asset {
  std::string_view path;  // relative to the page root, no leading "/"
  std::span<const std::uint8_t> bytes;
};

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";
inline constexpr std::string_view kNotFound = "not found";

struct AssetAnswer {
  int status = 404;
  std::string_view content_type;  // empty on 404
  std::span<const std::uint8_t> body;
};

// By the text after the last "." of the path.
std::string_view content_type_for(std::string_view path);

// `path` is the request's path without query and fragment. Every leading "/"
// goes; nothing is decoded or case-folded; "" names "index.html".
AssetAnswer serve_asset(std::span<const Asset> table, std::string_view path);

// The table of the program the code is linked into.
std::span<const Asset> page_assets();

}  // namespace korvan::app
