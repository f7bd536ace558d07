#include "korvan/desktop/log.hpp"

#include "korvan/base/utf8.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace korvan::desktop {

namespace {

// Plain buffers, so that the fault hook can reach them without allocating.
constexpr std::size_t kPathMax = 4096;
char g_path[kPathMax];
char g_old_path[kPathMax];
std::atomic<bool> g_path_set{false};

}  // namespace

bool set_log_path(const std::filesystem::path& path) {
  if (g_path_set.load()) return false;
  const std::string p = path.string();
  const std::string old = (path.parent_path() / "app.old.log").string();
  if (p.size() >= kPathMax || old.size() >= kPathMax) return false;
  std::memcpy(g_path, p.c_str(), p.size() + 1);
  std::memcpy(g_old_path, old.c_str(), old.size() + 1);
  g_path_set.store(true);
  return true;
}

std::filesystem::path log_path() {
  if (!g_path_set.load()) return {};
  return std::filesystem::path(g_path);
}

std::string clean_message(std::string_view message, std::string_view home) {
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    if (!home.empty() && message.substr(i, home.size()) == home) {
      out += kProfileMask;
      i += home.size();
      continue;
    }
    out += message[i++];
  }
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

void format_utc(std::string& out, std::int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86400;
  const std::int64_t rest = unix_seconds % 86400;
  // Days to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(y),
                              static_cast<long long>(m), static_cast<long long>(d),
                              static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                              static_cast<long long>(rest % 60));
  out.append(buf, static_cast<std::size_t>(n));
}

namespace detail {

// Past the limit the log moves aside once: only the writer that holds the
// file's lock and still finds that file at its name, too long, moves it.
// Two processes that both saw it too long would otherwise move it and then
// the new one over it, and the older lines would be lost.
static void rotate_if_full() noexcept {
  struct stat st;
  if (::stat(g_path, &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= kLogLimit) return;
  const int fd = ::open(g_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat held, named;
  if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 && ::stat(g_path, &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
      static_cast<std::uint64_t>(held.st_size) > kLogLimit)
    ::rename(g_path, g_old_path);
  ::close(fd);  // and with it the lock
}

void append_raw(const char* line, std::size_t len) noexcept {
  if (!g_path_set.load()) return;
  rotate_if_full();
  const int fd = ::open(g_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write of the whole line: lines of two processes interleave, never tear.
  [[maybe_unused]] const ssize_t n = ::write(fd, line, len);
  ::close(fd);
}

}  // namespace detail

void app_log(std::string_view message) {
  if (!g_path_set.load()) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string line;
  format_utc(line, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  line += " UTC ";
  const char* home = std::getenv("HOME");
  std::string_view h = home ? std::string_view(home) : std::string_view();
  if (!valid_utf8(h)) h = {};
  line += clean_message(message, h);
  line += '\n';
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(g_path).parent_path(), ec);
  detail::append_raw(line.data(), line.size());
}

}  // namespace korvan::desktop
