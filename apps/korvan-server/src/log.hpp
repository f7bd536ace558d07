#pragma once
// The server run's log: one line per event with the module of the code that
// logged, filtered per module by the directives of SPDLOG_LEVEL.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>

namespace korvan::main {

// "libs/server/src/relay/task.cpp" is korvan_server::relay; a file directly
// in src/ is its library alone. Nothing for a path outside libs/.
std::optional<std::string> module_of(std::string_view source_file);

// A default level and "target=level" directives; a target selects its module
// and the modules below it, the longest target winning.
class LogFilter {
 public:
  // Nothing when the text does not parse.
  static std::optional<LogFilter> parse(std::string_view text);
  spdlog::level::level_enum level_for(std::string_view module) const;

 private:
  spdlog::level::level_enum fallback_ = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

// Installed once for the whole process; colours exactly when standard
// output is a terminal.
void install_log();

}  // namespace korvan::main
