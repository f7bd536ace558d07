#pragma once
// Turning korvan-server's arguments into Args, or into the text and exit
// status of help, version or a command-line error.
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/table.hpp"

namespace korvan::cli {

// One field of a parsed subcommand. Which member holds the value follows the
// argument's type and kind in the table.
struct Value {
  bool given = false;  // typed, or filled from its default
  std::string text;
  std::uint64_t num = 0;
  std::int64_t signed_num = 0;
  std::vector<std::string> texts;
  std::vector<std::uint64_t> nums;
};

// One parsed subcommand. Reading a field with another type than its table
// declares is a programming error and stops the program.
class Command {
 public:
  Command() = default;
  explicit Command(const Sub& sub) : sub_(&sub) {}
  const Sub& sub() const { return *sub_; }
  std::string_view name() const { return sub_->name; }

  const std::string& text(std::string_view field) const;
  std::optional<std::string> opt_text(std::string_view field) const;
  std::uint64_t num(std::string_view field) const;
  std::optional<std::uint64_t> opt_num(std::string_view field) const;
  std::int64_t signed_num(std::string_view field) const;
  bool flag(std::string_view field) const;
  const std::vector<std::string>& texts(std::string_view field) const;
  const std::vector<std::uint64_t>& nums(std::string_view field) const;

  Value& slot(std::string_view field) { return values_[std::string(field)]; }

 private:
  const Value& get(std::string_view field, std::initializer_list<Type> types, std::initializer_list<Kind> kinds) const;
  const Sub* sub_ = nullptr;
  std::map<std::string, Value, std::less<>> values_;
};

struct Args {
  std::optional<Command> command;
  std::optional<asio::ip::udp::endpoint> bind;
  std::optional<std::string> name;
  std::optional<std::string> password;
  std::vector<std::string> channels;
  std::optional<asio::ip::udp::endpoint> web;
  bool no_web = false;
  bool no_lan = false;
  bool no_admin = false;
  std::optional<std::filesystem::path> data_dir;
  bool json = false;
  std::optional<std::string> remote;
  std::optional<std::string> fingerprint;
};

// Help and version (status 0, standard output) or an error (status 2,
// standard error).
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

// `args` without the program path; `password_env` is KORVAN_PASSWORD's value.
std::variant<Args, Exit> parse(std::span<const std::string> args, const std::optional<std::string>& password_env);

std::string top_help();
std::string help_help();
std::string sub_help(const Sub& sub);

// Decimal digits after at most one "+" ("-" too for signed), leading zeros
// allowed, within the type.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, Type type);
std::optional<std::int64_t> parse_signed(std::string_view s);
// a.b.c.d:port or [v6%scope]:port, without host names or leading zeros.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

}  // namespace korvan::cli
