/*
 * Starts other programs through posix_spawnp, either waiting for the result or letting them run
 * on. run_program() turns the argument list into C arrays, wires the child's output to two pipes
 * or to /dev/null, drains the pipes and then waits for the exit status. start_detached() gives the
 * child its own session and leaves the waiting to a background thread. Both give the child
 * /dev/null as input and the signal state set up by SpawnAttributes.
 */
#include "korvan/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include "korvan/base/utf8_repair.hpp"

extern char** environ;

namespace korvan::platform {

namespace {

// The pointers lead into `words`, so that vector must outlive the spawn call and stay unchanged
// until it returns. The closing null marks the end of the array.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// This process's environment with `env`'s names replaced.
std::vector<std::string> environment(const Env& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) {
      // The test for '=' keeps longer names apart: PATH (4 characters) replaces "PATH=/bin", where
      // entry[4] is '=', but not "PATHS=x", where it is 'S'.
      return entry.size() > kv.first.size() && entry.starts_with(kv.first) && entry[kv.first.size()] == '=';
    });
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Reads both pipes to their ends without letting either fill up.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* into[2] = {&out, &err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writers have gone may report POLLHUP without POLLIN, so any event leads to a
      // read, which then returns 0 and ends that pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll() skips negative descriptors, so a finished pipe no longer wakes the loop while the
        // other is still open.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Both ends of a pipe, closed when it goes.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_write();
    if (fd[0] >= 0) ::close(fd[0]);
  }
  // Close-on-exec keeps these descriptors out of other children; the copies dup2 makes for the
  // intended child lose the flag. A write end held elsewhere would keep drain() from seeing the
  // end.
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_write() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
};

// The spawn's file actions, destroyed with it.
struct Actions {
  posix_spawn_file_actions_t a;
  Actions() {
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_addopen(&a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ~Actions() { posix_spawn_file_actions_destroy(&a); }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;
  void null_output() {
    posix_spawn_file_actions_addopen(&a, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&a, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
};

}  // namespace

SpawnAttributes::SpawnAttributes(short flags) {
  posix_spawnattr_init(&a_);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A child inherits the caller's blocked signals. Without the empty mask, a program started from
  // a thread where StopRequests has SIGTERM blocked would start with it blocked too.
  posix_spawnattr_setsigmask(&a_, &none);
  posix_spawnattr_setsigdefault(&a_, &all);
  posix_spawnattr_setflags(&a_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&a_); }

expected<Ran, PlatformError> run_program(const std::vector<std::string>& argv, Output output, const Env& env) {
  if (argv.empty()) return unexpected(PlatformError::process(EINVAL));
  Actions actions;
  Pipe out, err;
  if (output == Output::capture) {
    if (!out.open() || !err.open()) return unexpected(PlatformError::process(errno));
    posix_spawn_file_actions_adddup2(&actions.a, out.fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.a, err.fd[1], STDERR_FILENO);
  } else {
    actions.null_output();
  }
  const SpawnAttributes attr;
  auto words = argv;
  auto envs = environment(env);
  pid_t pid = 0;
  const int rc =
      ::posix_spawnp(&pid, words[0].c_str(), &actions.a, attr.get(), pointers(words).data(), pointers(envs).data());
  if (rc != 0) return unexpected(PlatformError::process(rc));
  Ran ran;
  if (output == Output::capture) {
    // Our copies of the write ends go, so the reads end when the child's do.
    out.close_write();
    err.close_write();
    drain(out.fd[0], err.fd[0], ran.out, ran.err);
  }
  // Waiting comes after draining: a child with more output than a pipe holds would block in its
  // write and never exit.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return unexpected(PlatformError::process(errno));
  // A child that calls exit(3) gives 3; one ended by a signal has no exit status and gives -1.
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.out = utf8::repair(ran.out);
  ran.err = utf8::repair(ran.err);
  return ran;
}

expected<void, PlatformError> start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return unexpected(PlatformError::process(EINVAL));
  Actions actions;
  actions.null_output();
  const SpawnAttributes attr(POSIX_SPAWN_SETSID);
  auto words = argv;
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, words[0].c_str(), &actions.a, attr.get(), pointers(words).data(), environ);
  if (rc != 0) return unexpected(PlatformError::process(rc));
  // Reaped when it ends, so it leaves no zombie behind for as long as this
  // process runs.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: it started all the same, and stays until we end.
  }
  return {};
}

}  // namespace korvan::platform
