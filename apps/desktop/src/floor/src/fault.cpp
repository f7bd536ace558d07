#include "korvan/desktop/fault.hpp"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "korvan/desktop/log.hpp"

namespace korvan::desktop {

namespace {

// Fixed buffers only: the line is built inside signal handlers.
struct Buf {
  char data[2048];
  std::size_t len = 0;
  void put(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n && len < sizeof data; ++i) data[len++] = s[i];
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void num(unsigned long long v, int width) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 && n < 24);
    for (int i = n; i < width; ++i) put("0", 1);
    while (n > 0) put(&tmp[--n], 1);
  }
};

constexpr std::size_t kHomeMax = 1024;
char g_home[kHomeMax];
std::size_t g_home_len = 0;

struct Where {
  const char* file;
  unsigned line;
};
std::atomic<const Where*> g_where{nullptr};
std::atomic<bool> g_logged{false};
std::terminate_handler g_previous_terminate = nullptr;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

void timestamp(Buf& b) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const long long secs = ts.tv_sec < 0 ? 0 : ts.tv_sec;
  const long long days = secs / 86400, rest = secs % 86400;
  const long long z = days + 719468, era = z / 146097, doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  b.num(static_cast<unsigned long long>(y), 4);
  b.put("-");
  b.num(static_cast<unsigned long long>(m), 2);
  b.put("-");
  b.num(static_cast<unsigned long long>(d), 2);
  b.put(" ");
  b.num(static_cast<unsigned long long>(rest / 3600), 2);
  b.put(":");
  b.num(static_cast<unsigned long long>(rest / 60 % 60), 2);
  b.put(":");
  b.num(static_cast<unsigned long long>(rest % 60), 2);
}

// The message part, with the home folder masked and line breaks as blanks.
void put_clean(Buf& b, const char* s) {
  const std::size_t n = std::strlen(s);
  for (std::size_t i = 0; i < n;) {
    if (g_home_len > 0 && n - i >= g_home_len && std::memcmp(s + i, g_home, g_home_len) == 0) {
      b.put(kProfileMask.data(), kProfileMask.size());
      i += g_home_len;
      continue;
    }
    const char c = (s[i] == '\n' || s[i] == '\r') ? ' ' : s[i];
    b.put(&c, 1);
    ++i;
  }
}

void log_panic(const char* file, unsigned long line) {
  if (g_logged.exchange(true)) return;  // abort() after terminate: one line
  Buf b;
  timestamp(b);
  b.put(" UTC ");
  b.put("exit: panic at ");
  put_clean(b, file);
  b.put(":");
  b.num(line, 1);
  b.put("\n");
  detail::append_raw(b.data, b.len);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

void on_terminate() {
  const Where* where = g_where.load();
  if (where)
    log_panic(where->file, where->line);
  else
    log_panic("std::terminate", 0);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void on_signal(int sig) {
  log_panic(signal_name(sig), 0);
  // The fault goes on to whoever had the signal before (the default: a core).
  for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    if (kSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
  raise(sig);
}

}  // namespace

void install_fault_hook() {
  if (const char* home = std::getenv("HOME")) {
    const std::size_t n = std::strlen(home);
    if (n < kHomeMax) {
      std::memcpy(g_home, home, n);
      g_home_len = n;
    }
  }
  // A stack overflow leaves no stack to run the handler on: it gets one of its
  // own (for the installing thread, the one that runs the window).
  static char alternate[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alternate;
  ss.ss_size = sizeof alternate;
  sigaltstack(&ss, nullptr);
  g_previous_terminate = std::set_terminate(on_terminate);
  for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NODEFER | SA_ONSTACK;
    sigaction(kSignals[i], &sa, &g_previous[i]);
  }
}

void fatal(std::string_view, const char* file, unsigned line) {
  static thread_local Where kept;
  kept = Where{file, line};
  g_where.store(&kept);
  std::terminate();
}

}  // namespace korvan::desktop
