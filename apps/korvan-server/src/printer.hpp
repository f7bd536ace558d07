#pragma once
// The console text of a successful answer: one layout per subcommand, read
// through the records the server writes its answers with.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "cli/parse.hpp"
#include "korvan/base/json.hpp"

namespace korvan::main {

// The service restart after key-transfer: `systemctl stop`, then up to 20
// starts of the unit.
struct PrintEnv {
  std::filesystem::path systemctl = "systemctl";
  std::string unit = "korvan-server.service";
  std::chrono::milliseconds wait{500};
  int attempts = 20;
};

void print_answer(const cli::Command* command, const json::Value& data, std::ostream& out,
                  const PrintEnv& env = {});

std::string date_text(std::uint64_t ms);
std::string date_time_text(std::uint64_t ms);

// Runs `program` with `args` without a shell, its output discarded; its exit
// status, or nothing when it could not be started.
std::optional<int> run_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace korvan::main
