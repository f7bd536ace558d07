// Programs, /proc and dpkg for the update run.
#include "system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "korvan/base/files.hpp"
#include "korvan/base/json.hpp"
#include "korvan/base/utf8_repair.hpp"
#include "korvan/update/error.hpp"

extern char** environ;

namespace korvan::updater {

namespace fs = std::filesystem;
using update::os_text;

namespace {

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// The process's environment with `env`'s names replaced.
std::vector<std::string> environment(const Env& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) {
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
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

expected<Ran, std::string> run_program(const std::vector<std::string>& argv, const Env& env) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return unexpected(os_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int code = errno;
    ::close(out[0]);
    ::close(out[1]);
    return unexpected(os_text(code));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  auto words = argv;
  auto envs = environment(env);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, words[0].c_str(), &actions, nullptr, pointers(words).data(),
                                pointers(envs).data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  Ran ran;
  if (rc == 0) drain(out[0], err[0], ran.out, ran.err);
  ::close(out[0]);
  ::close(err[0]);
  if (rc != 0) return unexpected(os_text(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return unexpected(os_text(errno));
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.out = utf8::repair(ran.out);
  ran.err = utf8::repair(ran.err);
  return ran;
}

expected<void, std::string> start_detached(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto words = argv;
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, words[0].c_str(), &actions, &attr, pointers(words).data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return unexpected(os_text(rc));
  return {};
}

std::uint64_t count_people(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return 0;
  const json::Value* data = v->find("data");
  return data && data->is_array() ? data->as_array().size() : 0;
}

expected<fs::path, std::string> stage_copy(const fs::path& program, const fs::path& updates) {
  std::error_code ec;
  fs::create_directories(updates.parent_path(), ec);
  if (ec) return unexpected(os_text(ec.value()));
  if (auto made = files::private_dir(updates); !made) return unexpected(os_text(made.error().code));
  const int from = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return unexpected(os_text(errno));
  files::Fd source(from);
  std::string temp = (updates / ".korvan-updater-XXXXXX").string();
  const int to = ::mkostemp(temp.data(), O_CLOEXEC);
  if (to < 0) return unexpected(os_text(errno));
  const auto fail = [&](int code) -> expected<fs::path, std::string> {
    ::unlink(temp.c_str());
    return unexpected(os_text(code));
  };
  {
    files::Fd target(to);
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(errno);
        }
        off += w;
      }
    }
    if (::fchmod(to, 0700) != 0 || ::fsync(to) != 0) return fail(errno);
  }
  // A rename, not a rewrite: a staged copy that runs keeps its own file.
  const fs::path path = updates / kUpdaterProgram;
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return path;
}

Installed install_with(const std::vector<std::string>& dpkg, const fs::path& package) {
  auto argv = dpkg;
  argv.push_back("-i");
  argv.push_back(package.string());
  auto ran = run_program(argv, {{"DEBIAN_FRONTEND", "noninteractive"}});
  std::error_code ec;
  fs::remove(package, ec);
  if (!ran) return {update::state::failed, ran.error()};
  if (ran->code == 0) return {update::state::done, ""};
  return {update::state::failed, "dpkg " + std::to_string(ran->code)};
}

std::vector<std::string> users_running(const fs::path& program) {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path wanted = fs::weakly_canonical(program, ec);
  if (ec) return out;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (link_ec || exe != wanted) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    std::string name = std::to_string(st.st_uid);
    passwd pw{}, *found = nullptr;
    char buf[4096];
    if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found) name = found->pw_name;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::shared_ptr<Clock> SystemPlatform::clock() { return system_clock(); }

void SystemPlatform::sleep(std::chrono::milliseconds d) { pause(*system_clock(), d); }

expected<fs::path, std::string> SystemPlatform::own_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected(os_text(ec.value()));
  return path;
}

expected<void, std::string> SystemPlatform::start_staged(const fs::path& install_folder) {
  auto copy = stage_copy("/proc/self/exe", update::updates_dir());
  if (!copy) return unexpected(copy.error());
  return start_detached({copy->string(), "run-staged", install_folder.string()});
}

bool SystemPlatform::server_service_running() {
  auto ran = run_program({"systemctl", "is-active", "--quiet", std::string(kServerUnit)});
  return ran && ran->code == 0;
}

std::uint64_t SystemPlatform::count_users(const fs::path& server) {
  auto ran = run_program({server.string(), "users", "--json"});
  return ran ? count_people(ran->out) : 0;
}

void SystemPlatform::announce(const fs::path& server, std::string_view version) {
  (void)run_program({server.string(), "announce", "--update", std::string(version), "--seconds", "60"});
}

std::vector<std::string> SystemPlatform::app_users(const fs::path& app) { return users_running(app); }

Installed SystemPlatform::install_package(const fs::path& package) { return install_with({"dpkg"}, package); }

void SystemPlatform::restart_app(const std::vector<std::string>& users) {
  for (const auto& user : users)
    (void)run_program({"systemctl", "--user", "--machine=" + user + "@", "start", std::string(kStartUnit)});
}

}  // namespace korvan::updater
