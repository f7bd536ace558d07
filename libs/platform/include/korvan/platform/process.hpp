#pragma once
// Child programs started by an argv, never through a shell, each with an
// empty signal mask and every signal at its default.
#include <spawn.h>

#include <string>
#include <utility>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/platform/error.hpp"

namespace korvan::platform {

// posix_spawn attributes with `flags` that also give the child an empty
// signal mask and every signal at its default: what this process blocks or
// ignores for itself (SIGTERM under systemd, SIGPIPE) is not the child's.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(short flags = 0);
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &a_; }

 private:
  posix_spawnattr_t a_;
};

struct Ran {
  int code = -1;         // the exit code; -1 when a signal ended it
  std::string out, err;  // as UTF-8, invalid bytes replaced; empty when discarded
};
using Env = std::vector<std::pair<std::string, std::string>>;

enum class Output { capture, discard };

// Runs argv[0] (from PATH when it names no folder) to its end with its
// standard input empty, `env`'s names replaced in its environment, and its
// output collected or sent to /dev/null. Discard it for a program that may
// leave a child behind holding its output open.
expected<Ran, PlatformError> run_program(const std::vector<std::string>& argv, Output output = Output::capture,
                                         const Env& env = {});

// Starts the program in a session of its own with its standard streams on
// /dev/null, and does not wait for it; a thread reaps it when it ends.
expected<void, PlatformError> start_detached(const std::vector<std::string>& argv);

}  // namespace korvan::platform
