#pragma once
// Every administering subcommand as its admin command: built from the parsed
// arguments, sent to the target, its answer printed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "admin_target.hpp"
#include "korvan/base/clock.hpp"
#include "cli/parse.hpp"
#include "printer.hpp"

namespace korvan::main {

struct Context {
  std::ostream* out = nullptr;
  // The wall clock "ban" counts from.
  std::shared_ptr<korvan::Clock> clock;
  // The data folder of this user's standalone server (key-transfer's key).
  std::filesystem::path own_server_dir;
  PrintEnv print;
};

// The current time and this user's folders.
Context default_context(std::ostream& out);

// How a subcommand becomes the admin command it names: by the console's own
// code, from its arguments alone, or not here (the entry point's own).
enum class Sending { own, arguments, entry_point };
Sending sending(const cli::Sub& sub);

// Carries out the subcommand of `args` through `target` and gives the exit
// code: 1 after an answer that reports a failed check (a broken black box), so
// that a script can tell; the failure text is for the entry point's "Error: " line.
expected<int, std::string> run_subcommand(const cli::Args& args, const AdminTarget& target, const Context& cx);

// A channel number as given, else looked up by name or path in "channels.list".
expected<std::uint32_t, std::string> resolve_channel(const AdminTarget& target, std::string_view text);

struct ChannelPath {
  std::uint32_t id = 0;
  std::string path;
};
std::vector<ChannelPath> channel_paths(const json::Value& list);

// Rebuilds "rights" of `role`: `remove` taken out, then `add` appended once each.
void apply_rights(json::Value& role, const std::optional<std::string>& color, const std::vector<std::string>& add,
                  const std::vector<std::string>& remove);

// The end of a ban of `days` days from `now`, held at the largest value.
std::uint64_t ban_until(std::uint64_t now, std::optional<std::uint64_t> days);

// The 19 right names in the order `rights` prints them.
std::span<const std::string_view> right_names();

}  // namespace korvan::main
