/*
 * Spawns a program, reads its stdout and stderr through two pipes until both close, then waits for
 * it to end and returns the exit code with the collected text. One Deadline, set right after the
 * spawn, covers both the reading and the wait. When it passes, abandon() sends the kill and leaves
 * the reaping to a detached thread, so the caller gets timed_out without waiting for the process.
 */
#include "child_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "korvan/platform/process.hpp"

extern char** environ;

namespace korvan::desktop {
namespace {

// More is read but dropped: a program that prints without end must not fill memory.
constexpr std::size_t kOutputLimit = 64 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so one Fd alone closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
  bool open() {
    int fds[2];
    // Close-on-exec keeps a program started by another thread at the same moment from inheriting
    // the write ends, which would hold the pipes open after this child has ended.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = Fd(fds[0]);
    write = Fd(fds[1]);
    return true;
  }
};

class Deadline {
 public:
  explicit Deadline(std::optional<std::chrono::milliseconds> limit) {
    if (limit) until_ = std::chrono::steady_clock::now() + *limit;
  }
  // Milliseconds for poll: -1 without a limit, 0 once it has passed.
  int poll_ms() const {
    if (!until_) return -1;
    // Rounded up: 0.3 ms left becomes 1, since a 0 would make poll return at once and be taken for
    // the limit passing.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until_ - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
  }
  bool passed() const { return until_ && std::chrono::steady_clock::now() >= *until_; }

 private:
  std::optional<std::chrono::steady_clock::time_point> until_;
};

// A program past its time: ended when it is ours to end (one that pkexec
// raised is not), reaped whenever it ends.
void abandon(pid_t pid) {
  ::kill(pid, SIGKILL);
  // Without a waitpid the ended child would stay as a zombie; the thread does it so that the
  // caller need not wait.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void take(int fd, std::string& into, bool& open) {
  char buf[4096];
  auto n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    open = false;
    return;
  }
  // With 65000 bytes collected and 4096 read, 536 are kept; at 65536 none are, but reading goes on
  // so that the child does not block on a full pipe.
  auto keep = std::min(static_cast<std::size_t>(n), kOutputLimit - std::min(kOutputLimit, into.size()));
  into.append(buf, keep);
}

}  // namespace

expected<ProgramRun, RunFailure> run_program(const std::vector<std::string>& args,
                                             std::optional<std::chrono::milliseconds> limit) {
  if (args.empty()) return unexpected(RunFailure{RunFailure::Kind::missing, ENOENT});
  Pipe out, err;
  if (!out.open() || !err.open()) return unexpected(RunFailure{RunFailure::Kind::not_started, errno});

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  // Signals blocked or ignored here (the desktop's own handling) are not the child's.
  const platform::SpawnAttributes attr;

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return unexpected(RunFailure{rc == ENOENT ? RunFailure::Kind::missing : RunFailure::Kind::not_started, rc});
  // While this process held a write end, the reads below would never see the end of the output.
  out.write.reset();
  err.write.reset();

  const Deadline deadline(limit);
  ProgramRun run;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // poll skips an entry whose descriptor is -1. Both pipes are watched together, as a child
    // blocked on a full stderr would not get to close stdout.
    pollfd p[2] = {{out_open ? out.read.get() : -1, POLLIN, 0}, {err_open ? err.read.get() : -1, POLLIN, 0}};
    int n = ::poll(p, 2, deadline.poll_ms());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && deadline.passed())) {
      abandon(pid);
      return unexpected(RunFailure{RunFailure::Kind::timed_out, ETIMEDOUT});
    }
    if (n < 0) break;
    if (p[0].revents) take(out.read.get(), run.out, out_open);
    if (p[1].revents) take(err.read.get(), run.err, err_open);
  }

  // Its output closed; it may still be running.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // waitpid has no time limit, so poll waits on the process descriptor, which turns readable when
  // the child ends. Without a limit, or when the descriptor could not be opened, the waitpid below
  // blocks until the end.
  if (exited.get() >= 0 && limit) {
    pollfd p{exited.get(), POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, deadline.poll_ms());
    while (n < 0 && errno == EINTR);
    if (n == 0) {
      abandon(pid);
      return unexpected(RunFailure{RunFailure::Kind::timed_out, ETIMEDOUT});
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return unexpected(RunFailure{RunFailure::Kind::not_started, errno});
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace korvan::desktop
