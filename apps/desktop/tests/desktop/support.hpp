#pragma once
// Shared by the desktop tests: the one log path of the test process, and
// running a program with its own environment.
#include <string>
#include <vector>

#include "korvan/desktop/log.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::desktop::test {

// The log path is set once per process: every test of the log shares this one.
inline const std::filesystem::path& log_folder() {
  static korvan::test::TempDir dir;
  static const std::filesystem::path folder = dir.path() / "nested" / "client";
  static const bool set = set_log_path(folder / "app.log");
  (void)set;
  return folder;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The message part of each line ("... UTC <message>").
inline std::vector<std::string> messages_of(const std::filesystem::path& log) {
  std::vector<std::string> out;
  for (const auto& l : lines_of(korvan::test::read(log))) {
    const auto at = l.find(" UTC ");
    out.push_back(at == std::string::npos ? l : l.substr(at + 5));
  }
  return out;
}

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string err;  // standard error
};

// Runs `bin` with `args`; `env` entries "NAME=value" replace the variable,
// "NAME" alone removes it.
RunResult run(const std::string& bin, const std::vector<std::string>& args, const std::vector<std::string>& env);

}  // namespace korvan::desktop::test
