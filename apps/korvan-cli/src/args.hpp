#pragma once
// The command line of korvan-cli: one record, parsed once before anything
// else runs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include "korvan/base/version.hpp"

namespace korvan::cli {

inline constexpr std::string_view kProgram = "korvan-cli";
inline constexpr std::string_view kVersion = kBuildVersion;

struct Args {
  std::optional<std::string> server;
  std::optional<std::string> name;
  std::optional<std::string> password;
  std::uint32_t channel = 2;
  bool always = false;
  float threshold = -45.0f;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::uint64_t> measure;
};

// Our own number rules (what the parser's defaults would let through differs).
// A decimal integer read as signed 64-bit, then kept only within 0..2^32-1.
std::optional<std::uint32_t> parse_channel(std::string_view text);
// Decimal digits with one optional leading "+", 0..2^64-1.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// The same up to 2^32-1.
std::optional<std::uint32_t> parse_u32(std::string_view text);
// A decimal float (sign, fraction, exponent, "inf", "nan"); out-of-range
// values become infinity or zero as a float reading gives them.
std::optional<float> parse_float(std::string_view text);

// The measurement time actually used: 5 to 600 seconds.
std::uint64_t clamp_measure(std::uint64_t seconds);

// Either the parsed record or the exit status the parser ended with (it has
// printed help, the version or the error by then).
struct ParseExit {
  int status = 0;
};
std::variant<Args, ParseExit> parse_args(int argc, const char* const* argv);

}  // namespace korvan::cli
