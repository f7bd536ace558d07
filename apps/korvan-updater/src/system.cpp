// Programs, /proc and dpkg for the update run.
#include "system.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "korvan/base/files.hpp"
#include "korvan/base/json.hpp"
#include "korvan/platform/process.hpp"
#include "korvan/update/error.hpp"

namespace korvan::updater {

namespace fs = std::filesystem;
using update::os_text;

namespace {

}  // namespace

// An error means only that the program did not start. A program that ran and failed is a value
// with a nonzero code, which callers must check themselves.
expected<Ran, std::string> run_program(const std::vector<std::string>& argv, const Env& env) {
  auto ran = platform::run_program(argv, platform::Output::capture, env);
  if (!ran) return unexpected(os_text(ran.error().os_code));
  return std::move(*ran);
}

expected<void, std::string> start_detached(const std::vector<std::string>& argv) {
  if (auto started = platform::start_detached(argv); !started) return unexpected(os_text(started.error().os_code));
  return {};
}

// {"data":[{},{}]} gives 2; the elements themselves are not looked at.
std::uint64_t count_people(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return 0;
  const json::Value* data = v->find("data");
  return data && data->is_array() ? data->as_array().size() : 0;
}

expected<fs::path, std::string> stage_copy(const fs::path& program, const fs::path& updates) {
  std::error_code ec;
  // Only the parent is made here, as the updates folder itself is left to private_dir.
  fs::create_directories(updates.parent_path(), ec);
  if (ec) return unexpected(os_text(ec.value()));
  if (auto made = files::private_dir(updates); !made) return unexpected(os_text(made.error().code));
  const int from = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return unexpected(os_text(errno));
  files::Fd source(from);
  // The temporary lies in the target's own folder, so the rename stays within one file system.
  // mkostemp writes the final name into this string, which the unlink and the rename then use.
  std::string temp = (updates / ".korvan-updater-XXXXXX").string();
  const int to = ::mkostemp(temp.data(), O_CLOEXEC);
  if (to < 0) return unexpected(os_text(errno));
  // The code arrives by value, so the errno of the failed call is kept even if unlink sets
  // another.
  const auto fail = [&](int code) -> expected<fs::path, std::string> {
    ::unlink(temp.c_str());
    return unexpected(os_text(code));
  };
  {
    // Closed at the end of this block, before the rename: Linux refuses to execute a file that is
    // still open for writing.
    files::Fd target(to);
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      // A write may take less than it was given: of 65536 bytes with 40000 written, the next turn
      // sends the remaining 25536 from offset 40000.
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(errno);
        }
        off += w;
      }
    }
    // mkostemp creates the file without execute permission. Mode and contents are settled before
    // the rename, so the final name does not show a half-made program.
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
  // Removed before the result is looked at, so that a dpkg that did not start leaves no package
  // behind either.
  fs::remove(package, ec);
  if (!ran) return {update::RunState::failed, ran.error()};
  if (ran->code == 0) return {update::RunState::done, ""};
  return {update::RunState::failed, "dpkg " + std::to_string(ran->code)};
}

std::vector<std::string> users_running(const fs::path& program) {
  std::vector<std::string> out;
  std::error_code ec;
  // The kernel's exe link holds a resolved path, so a program path that goes through a symbolic
  // link would not match unless resolved too.
  const fs::path wanted = fs::weakly_canonical(program, ec);
  if (ec) return out;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code link_ec;
    // The link cannot be read for a process that has just ended or a kernel thread; such entries
    // are passed over.
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (link_ec || exe != wanted) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    // The numeric id stands in when the account has no name to look up, so the process is still
    // reported.
    std::string name = std::to_string(st.st_uid);
    passwd pw{}, *found = nullptr;
    char buf[4096];
    if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found) name = found->pw_name;
    // Several processes of one account give one entry, so restart_app starts the program once for
    // each account.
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
  // /proc/self/exe opens the very file this process runs, even if its path has been replaced
  // since.
  auto copy = stage_copy("/proc/self/exe", update::updates_dir());
  if (!copy) return unexpected(copy.error());
  return start_detached({copy->string(), "run-staged", install_folder.string()});
}

// systemctl is-active exits with 0 only for an active unit; a systemctl that cannot be started
// also reads as not running.
bool SystemPlatform::server_service_running() {
  auto ran = run_program({"systemctl", "is-active", "--quiet", std::string(kServerUnit)});
  return ran && ran->code == 0;
}

std::uint64_t SystemPlatform::count_users(const fs::path& server) {
  auto ran = run_program({server.string(), "users", "--json"});
  return ran ? count_people(ran->out) : 0;
}

// The 60 seconds told to the people are the same as kAnnounceLead, which run_staged sleeps
// afterwards; change both together.
void SystemPlatform::announce(const fs::path& server, std::string_view version) {
  (void)run_program({server.string(), "announce", "--update", std::string(version), "--seconds", "60"});
}

std::vector<std::string> SystemPlatform::app_users(const fs::path& app) { return users_running(app); }

Installed SystemPlatform::install_package(const fs::path& package) { return install_with({"dpkg"}, package); }

void SystemPlatform::restart_app(const std::vector<std::string>& users) {
  // "--machine=name@" reaches that account's own service manager, where the start unit lives. The
  // accounts are served one after another, and one failure does not keep the rest from being
  // tried.
  for (const auto& user : users)
    (void)run_program({"systemctl", "--user", "--machine=" + user + "@", "start", std::string(kStartUnit)});
}

}  // namespace korvan::updater
