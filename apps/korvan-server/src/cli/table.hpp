#pragma once
// The command line of korvan-server as data: the global options and every
// subcommand with its arguments. Parsing and help both read these tables.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include "korvan/base/version.hpp"

namespace korvan::cli {

enum class Type : std::uint8_t { text, path, addr, u16, u32, u64, i64, flag };
enum class Kind : std::uint8_t { required, defaulted, optional, flag, list };

struct Arg {
  std::string_view field;  // the record's field; "-" for "_" gives the long option
  Type type = Type::text;
  Kind kind = Kind::optional;
  bool positional = false;
  std::string_view help;
  std::string_view def = {};                    // default of a defaulted field, as text
  std::span<const std::string_view> choices{};  // possible values, matched exactly
  bool split = false;                           // each value split at ","
  std::string_view conflicts = {};              // fields, separated by ","
  std::string_view long_name = {};              // when not derived from the field
  std::string_view value_name = {};             // when not the field in capitals
  std::string_view env = {};                    // fallback variable; its value is never shown
  bool global = false;                          // also offered after a subcommand name
  bool channel = false;                         // a channel number, name or path, sent as its number
  bool days_from_now = false;                   // a number of days, sent as the Unix time they end
};

// A subcommand that names an admin command sends it with its arguments as
// the command's keys, unless the console builds that command itself.
struct Sub {
  std::string_view name;
  std::string_view about;
  std::string_view command = {};
  std::initializer_list<Arg> args = {};
};

inline constexpr std::string_view kProgram = "korvan-server";
inline constexpr std::string_view kVersion = kBuildVersion;
inline constexpr std::string_view kAbout = "Korvan server: lobby, permissions, channels, forwarding, admin API and MCP.";

std::span<const Arg> global_options();
// The subcommands in declaration order.
std::span<const Sub> subcommands();
const Sub* find_subcommand(std::string_view name);
// The host name of the maker's web site, a setting of the build.
std::string_view maker_host();

std::string long_name(const Arg& a);
std::string value_name(const Arg& a);

}  // namespace korvan::cli
