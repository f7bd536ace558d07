/*
 * Starts a program with a changed copy of this process's environment, waits for its end and
 * returns its status with what it wrote to standard error. Standard output is discarded.
 */
#include "support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace korvan::desktop::test {

RunResult run(const std::string& bin, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& change : env) {
    const auto eq = change.find('=');
    const std::string name = change.substr(0, eq);
    // The comparison includes the equals sign, so removing DISPLAY leaves a variable such as
    // DISPLAY_X alone.
    std::erase_if(envs, [&](const std::string& s) { return s.starts_with(name + "="); });
    if (eq != std::string::npos) envs.push_back(change);
  }
  // These pointers lead into the strings of envs, so envs must not change from here until the
  // spawn. The same holds for argv_s and argv.
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  korvan::test::TempDir out;
  const std::string err_path = (out.path() / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  RunResult r;
  if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by signal 11 gives 139. If the spawn itself fails, status keeps its -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.err = korvan::test::read(err_path);
  return r;
}

}  // namespace korvan::desktop::test
