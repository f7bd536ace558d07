#pragma once
// Runs a program found on PATH, without a shell, and collects what it prints.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "korvan/base/expected.hpp"

namespace korvan::desktop {

struct ProgramRun {
  int exit_code = 0;  // 128 + the signal for a program a signal ended
  std::string out, err;
};

struct RunFailure {
  enum class Kind { missing, not_started, timed_out } kind = Kind::not_started;
  int err = 0;  // errno of a start that failed
};

// `args[0]` is the program. With a limit, a program still running when it
// passes is killed (when it may be) and left to end by itself.
expected<ProgramRun, RunFailure> run_program(const std::vector<std::string>& args,
                                             std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace korvan::desktop
