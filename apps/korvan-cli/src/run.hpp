#pragma once
// The console client's one run: the questions for what the command line left
// out, then the measurement or the interactive session to its end.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "args.hpp"
#include "korvan/base/expected.hpp"

namespace korvan::cli {

inline constexpr std::string_view kLastFile = "laatste.txt";

struct Last {
  std::string server, name;
};
// Never fails: a missing or unreadable file gives two empty lines.
Last read_last(const std::filesystem::path& folder);
// "{server}\n{name}\n", never the password.
std::string last_text(std::string_view server, std::string_view name);

// Success, or the text that the entry prints after "Error: ".
asio::awaitable<expected<void, std::string>> run(Args args);

}  // namespace korvan::cli
