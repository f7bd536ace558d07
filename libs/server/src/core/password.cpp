// GCC 12 mistakes the coroutine frames' own delete for a mismatched one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "korvan/server/core/password.hpp"
#include "korvan/server/core/check_schedule.hpp"
#include "korvan/server/core/cpus.hpp"
#include "korvan/server/core/turns.hpp"

#include <argon2.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <time.h>
#include <vector>

#include "korvan/base/encoding.hpp"
#include "korvan/crypto/primitives.hpp"

namespace korvan::password {
namespace {

constexpr std::uint32_t kT = 2, kM = 19456, kP = 1;
constexpr std::size_t kSalt = 16, kHash = 32;

// 19 MiB per check: glibc would keep a freed block of that size in the
// thread's arena for the next one, so each check has a mapping of its own.
// A check thread keeps its mapping for its next check: mapping and
// unmapping per check would take the process's address-space lock for
// writing, and the io threads' own mappings (the QUIC connections' blocks)
// would wait behind the unmapping of 19 MiB. It keeps the pages too while
// it has more checks to run (argon2 has wiped them), and hands them back
// before it waits: faulting 19 MiB in again per check, the kernel zeroing
// each page, took a third of a check's time in a storm of logins.
class CheckMemory {
 public:
  bool keep = false;  // a check thread's

  ~CheckMemory() { drop(); }
  std::uint8_t* take(std::size_t bytes) {
    if (bytes > length_) {
      drop();
      void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      base_ = static_cast<std::uint8_t*>(p);
      length_ = bytes;
    }
    resident_ = true;
    return base_;
  }
  // After a check: a check thread's pages wait for its next check.
  void done() {
    if (!keep) drop();
  }
  // The pages go back (they read as zeros next time) a MiB at a time: each
  // step holds the address-space lock only for reading, and briefly.
  void give_back() {
    if (!resident_) return;
    resident_ = false;
    constexpr std::size_t kStep = std::size_t{1} << 20;
    for (std::size_t at = 0; at < length_; at += kStep)
      ::madvise(base_ + at, std::min(kStep, length_ - at), MADV_DONTNEED);
  }

 private:
  void drop() {
    if (base_) ::munmap(base_, length_);
    base_ = nullptr;
    length_ = 0;
  }
  std::uint8_t* base_ = nullptr;
  std::size_t length_ = 0;
  bool resident_ = false;  // touched since the pages last went back
};

thread_local CheckMemory check_memory;

std::chrono::nanoseconds cpu_spent(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return {};
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// argon2 cannot pause between its passes. On a kernel that lets the thread
// it picked run out its slice before one it wakes (EEVDF's run to parity,
// with a clock tick of 4 ms), an io thread woken by voice waited up to a
// tick behind a low check, and a storm of logins added 3 to 5 ms to a
// call's p99. While a low check fills its memory, a timer on its thread
// has it step off the CPU for 20 us every half millisecond, and a woken io
// thread runs then. Only there: argon2 takes no lock between taking its
// memory and handing it back, and a thread at nice 19 that gave way holding
// one (malloc's, the checks' own) could keep everyone behind it waiting
// while other programs take the CPU. Not the helpers: they run when other
// programs take the CPUs, and must not give way to them.
// A sleep, not sched_yield(): a yield puts the thread's next turn further
// back each time, and beside busy programs a check that yielded every half
// millisecond got a fraction of its own small share.
constexpr timespec kStepAsideSleep{0, std::chrono::nanoseconds(kStepAside).count()};

thread_local volatile sig_atomic_t filling = 0;
thread_local std::chrono::nanoseconds cpu_at_last_way{};

// Only after a while on the CPU: a check that gave way at once on every turn
// (the timer rings while it waits) would get no turn at all beside a busy
// program, and never end.
void give_way(int) {
  if (!filling) return;  // a signal that came as the timer stopped
  const int saved = errno;
  const auto cpu = cpu_spent(CLOCK_THREAD_CPUTIME_ID);
  if (steps_aside(cpu - cpu_at_last_way)) {
    cpu_at_last_way = cpu;
    (void)::nanosleep(&kStepAsideSleep, nullptr);
  }
  errno = saved;
}

class GiveWay {
 public:
  GiveWay() {
    static std::once_flag handler;
    static int number = 0;
    std::call_once(handler, [] {
      number = SIGRTMIN + 1;
      struct sigaction sa {};
      sa.sa_handler = give_way;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      if (::sigaction(number, &sa, nullptr) != 0) number = 0;
    });
    if (number == 0) return;
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = number;
    ev._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));  // glibc 2.36 names it no other way
    made_ = ::timer_create(CLOCK_MONOTONIC, &ev, &timer_) == 0;
    // Its sleep 20 us, not 70: the kernel lets a sleep run 50 us long.
    if (made_) (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  }
  ~GiveWay() {
    if (made_) (void)::timer_delete(timer_);
  }
  GiveWay(const GiveWay&) = delete;
  GiveWay& operator=(const GiveWay&) = delete;
  void filling_memory(bool on) {
    if (!made_) return;
    if (!on) filling = 0;
    itimerspec every{};
    if (on) every.it_value.tv_nsec = every.it_interval.tv_nsec = std::chrono::nanoseconds(kGiveWayEvery).count();
    (void)::timer_settime(timer_, 0, &every, nullptr);
    if (on) filling = 1;
  }

 private:
  timer_t timer_{};
  bool made_ = false;
};

thread_local GiveWay* way = nullptr;  // a low worker's

int map_memory(std::uint8_t** memory, std::size_t bytes) {
  *memory = check_memory.take(bytes);
  if (!*memory) return ARGON2_MEMORY_ALLOCATION_ERROR;
  if (way) way->filling_memory(true);
  return ARGON2_OK;
}
void unmap_memory(std::uint8_t*, std::size_t) {
  if (way) way->filling_memory(false);
  check_memory.done();
}

// A check's thread yields to the io threads: the batch class never
// preempts a thread it wakes beside, and at nice 19 an io thread woken by a
// voice datagram gets the CPU first even right after a burst of forwarding.
// At nice 10 (a ninth of the io thread's weight, not about a seventieth) the
// scheduler often found such a thread not yet due after its burst, and the
// datagram waited for the check's turn to end, up to a clock tick.
// Not the idle class: beside a game or a build on the same cores it would
// get no CPU at all. The helpers that step in for starved checks stay at the
// ordinary nice (a thread cannot raise its priority back once lowered).
// Each keeps its check memory.
constexpr int kCheckNice = 19;

void settle_check_thread(bool low) {
  check_memory.keep = true;
  const sched_param batch{};
  (void)::sched_setscheduler(0, SCHED_BATCH, &batch);
  if (low) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kCheckNice);
}

void wipe(std::string& s) { crypto::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size())); }

argon2_context context(Bytes& out, Bytes& pwd, Bytes& salt, std::uint32_t m, std::uint32_t t, std::uint32_t p,
                       std::uint32_t version) {
  argon2_context c{};
  c.out = out.data();
  c.outlen = static_cast<std::uint32_t>(out.size());
  c.pwd = pwd.data();
  c.pwdlen = static_cast<std::uint32_t>(pwd.size());
  c.salt = salt.data();
  c.saltlen = static_cast<std::uint32_t>(salt.size());
  c.t_cost = t;
  c.m_cost = m;
  c.lanes = p;
  c.threads = 1;
  c.version = version;
  c.allocate_cbk = map_memory;
  c.free_cbk = unmap_memory;
  c.flags = ARGON2_DEFAULT_FLAGS;
  return c;
}

std::optional<std::uint32_t> decimal(std::string_view text) {
  std::uint32_t v = 0;
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "name=value" with the name expected.
std::optional<std::uint32_t> param(std::string_view field, std::string_view name) {
  if (!field.starts_with(name) || field.size() <= name.size() || field[name.size()] != '=') return std::nullopt;
  return decimal(field.substr(name.size() + 1));
}

}  // namespace

expected<std::string, server::Error> hash(std::string_view password) {
  Bytes salt(kSalt);
  crypto::random_bytes(salt);
  Bytes out(kHash);
  Bytes pwd(password.begin(), password.end());
  auto c = context(out, pwd, salt, kM, kT, kP, ARGON2_VERSION_13);
  const int rc = argon2_ctx(&c, Argon2_id);
  crypto::secure_zero(pwd);
  if (rc != ARGON2_OK) return unexpected(server::Error::of(server::Error::Kind::hash, argon2_error_message(rc)));
  return "$argon2id$v=19$m=" + std::to_string(kM) + ",t=" + std::to_string(kT) + ",p=" + std::to_string(kP) + "$" +
         to_base64(salt, false) + "$" + to_base64(out, false);
}

std::optional<Phc> parse(std::string_view text) {
  if (!text.starts_with('$')) return std::nullopt;
  std::vector<std::string_view> fields;
  for (std::size_t at = 1;;) {
    const auto next = text.find('$', at);
    fields.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  Phc out;
  if (fields[0] == "argon2id") out.type = Phc::Type::id;
  else if (fields[0] == "argon2i") out.type = Phc::Type::i;
  else if (fields[0] == "argon2d") out.type = Phc::Type::d;
  else return std::nullopt;
  std::size_t next = 1;
  if (fields.size() == 5) {
    auto v = param(fields[1], "v");
    if (!v || (*v != 0x13 && *v != 0x10)) return std::nullopt;
    out.version = *v;
    next = 2;
  } else if (fields.size() != 4) {
    return std::nullopt;
  }
  // m, t and p, in that order.
  const auto params = fields[next];
  const auto c1 = params.find(',');
  if (c1 == std::string_view::npos) return std::nullopt;
  const auto c2 = params.find(',', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  auto m = param(params.substr(0, c1), "m");
  auto t = param(params.substr(c1 + 1, c2 - c1 - 1), "t");
  auto p = param(params.substr(c2 + 1), "p");
  if (!m || !t || !p) return std::nullopt;
  out.m = *m;
  out.t = *t;
  out.p = *p;
  auto salt = from_base64(fields[next + 1]);
  auto h = from_base64(fields[next + 2]);
  if (!salt || !h || salt->empty() || h->size() < 10 || h->size() > 64) return std::nullopt;
  out.salt = std::move(*salt);
  out.hash = std::move(*h);
  return out;
}

bool verify(std::string_view phc, std::string_view candidate) {
  auto p = parse(phc);
  if (!p) return false;
  Bytes out(p->hash.size());
  Bytes pwd(candidate.begin(), candidate.end());
  auto c = context(out, pwd, p->salt, p->m, p->t, p->p, p->version);
  const int rc =
      argon2_verify_ctx(&c, reinterpret_cast<const char*>(p->hash.data()), static_cast<argon2_type>(p->type));
  crypto::secure_zero(pwd);
  crypto::secure_zero(out);
  return rc == ARGON2_OK;
}

// The queue and the threads that carry out the CheckSchedule: which
// thread takes which check and when is its to say (check_schedule.hpp).
// A starved check is run again by a helper because at nice 19 it alone
// might not end within its login's deadline.
struct Checks::Shared {
  explicit Shared(std::size_t n) : schedule(n), low(n) {}
  std::atomic<std::size_t> pending{0};
  std::function<void()> before_check;
  std::mutex m;
  std::condition_variable cv;
  // Under m:
  server::Turns<std::function<void()>> queue;
  bool stopping = false;
  CheckSchedule schedule;
  struct Low {
    clockid_t clock{};           // its thread's CPU clock
    std::function<void()> task;  // the one it runs, for a helper to run again
  };
  std::vector<Low> low;

  static Readings read_clocks() {
    return {std::chrono::steady_clock::now(), cpu_spent(CLOCK_PROCESS_CPUTIME_ID), server::usable_cpus()};
  }
  std::vector<CpuTime> low_cpu() const {
    std::vector<CpuTime> out(low.size());
    for (std::size_t i = 0; i < low.size(); ++i)
      if (schedule.low_running(i)) out[i] = cpu_spent(low[i].clock);
    return out;
  }

  // Runs a check, the lock held before and after.
  void run_task(std::unique_lock<std::mutex>& lock, std::function<void()> task) {
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    schedule.check_ended(!queue.empty());
    cv.notify_all();
  }
  // A thread with nothing to run hands its check's pages back first.
  void rest(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    check_memory.give_back();
    lock.lock();
  }
  void run_next(std::unique_lock<std::mutex>& lock) { run_task(lock, queue.pop()); }

  void low_worker(std::size_t slot) {
    settle_check_thread(true);
    GiveWay giving_way;
    way = &giving_way;
    clockid_t clock{};
    (void)::pthread_getcpuclockid(::pthread_self(), &clock);
    std::unique_lock lock(m);
    low[slot].clock = clock;
    const auto ready = [&] { return stopping || schedule.low_takes(!queue.empty()); };
    for (;;) {
      if (!ready()) rest(lock);
      cv.wait(lock, ready);
      if (stopping) return;
      low[slot].task = queue.front();
      schedule.low_began(slot, cpu_spent(clock), read_clocks());
      run_next(lock);
      schedule.low_ended(slot);
      low[slot].task = nullptr;
    }
  }

  void helper() {
    settle_check_thread(false);
    std::unique_lock lock(m);
    const auto ready = [&] { return stopping || schedule.helper_wakes(!queue.empty()); };
    for (;;) {
      if (!ready()) rest(lock);
      cv.wait(lock, ready);
      if (stopping) return;
      using Kind = CheckSchedule::Step::Kind;
      const auto step = schedule.helper_step(!queue.empty(), read_clocks(), low_cpu());
      if (step.kind == Kind::run_again) {
        run_task(lock, low[step.slot].task);
        continue;
      }
      if (step.kind == Kind::run_next) {
        run_next(lock);
        continue;
      }
      // A look now and then while checks wait or run.
      rest(lock);
      cv.wait_for(lock, kHelperLook, [&] { return stopping; });
    }
  }
};

Checks::Checks(std::size_t at_once) : at_once_(at_once), shared_(std::make_shared<Shared>(at_once)) {}

// Checks not yet begun are dropped; their waiters went with the server.
Checks::~Checks() {
  {
    std::lock_guard lock(shared_->m);
    shared_->stopping = true;
    shared_->queue.clear();
  }
  shared_->cv.notify_all();
  for (auto& t : workers_) t.join();
}

void Checks::post(std::string network, std::function<void()> task) {
  std::call_once(made_, [&] {
    for (std::size_t i = 0; i < at_once_; ++i) workers_.emplace_back([s = shared_.get(), i] { s->low_worker(i); });
    for (std::size_t i = 0; i < at_once_; ++i) workers_.emplace_back([s = shared_.get()] { s->helper(); });
  });
  {
    std::lock_guard lock(shared_->m);
    shared_->queue.push(network, std::move(task));
  }
  shared_->cv.notify_all();
}

void Checks::set_before_check(std::function<void()> f) { shared_->before_check = std::move(f); }

std::size_t Checks::pending() const { return shared_->pending.load(); }

asio::awaitable<bool> Checks::run(std::function<bool()> check) {
  auto turn = run_in_turn({}, std::move(check));
  co_return (co_await std::move(turn)).ok;
}

asio::awaitable<Checks::Turn> Checks::run_in_turn(std::string network, std::function<bool()> check) {
  if (in_caller_) {
    if (shared_->before_check) shared_->before_check();
    co_return Turn{check(), true};
  }
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  // One check, run by its worker and perhaps again by a helper: the first
  // answer goes back, and what the check held goes with the last runner.
  struct Job {
    std::function<bool()> check;
    std::shared_ptr<Done> done;
    std::atomic<bool> given_up{false};
    std::mutex m;
    int runners = 0;        // under m
    bool answered = false;  // under m
    bool started = false;   // under m
  };
  auto job = std::make_shared<Job>();
  job->check = std::move(check);
  job->done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
  auto done = job->done;
  shared_->pending.fetch_add(1);
  post(std::move(network), [shared = shared_.get(), job] {
    bool run = false;
    {
      std::lock_guard lock(job->m);
      if (job->answered) return;
      run = !job->given_up.load();
      if (run) ++job->runners;
      job->started = job->started || run;
    }
    bool ok = false;
    if (run) {
      if (shared->before_check) shared->before_check();
      ok = job->check();
    }
    std::function<bool()> held;
    bool first = false;
    {
      std::lock_guard lock(job->m);
      if (run) --job->runners;
      first = !job->answered;
      job->answered = true;
      if (job->runners == 0) held = std::move(job->check);
    }
    // What the check held (a candidate password) goes before the answer.
    held = nullptr;
    if (!first) return;
    shared->pending.fetch_sub(1);
    job->done->try_send(asio::error_code{}, ok);
  });
  asio::error_code ec;
  const bool ok = co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    job->given_up.store(true);
    std::lock_guard lock(job->m);
    co_return Turn{false, job->started};
  }
  co_return Turn{ok, true};
}

namespace {
// The candidate is wiped when the check that holds it goes.
struct Candidate {
  std::string text;
  Candidate(std::string t) : text(std::move(t)) {}
  Candidate(const Candidate&) = delete;
  ~Candidate() { wipe(text); }
};
}  // namespace

asio::awaitable<bool> Checks::verify(std::string phc, std::string candidate) {
  auto turn = verify_in_turn({}, std::move(phc), std::move(candidate));
  co_return (co_await std::move(turn)).ok;
}

asio::awaitable<Checks::Turn> Checks::verify_in_turn(std::string network, std::string phc, std::string candidate) {
  auto held = std::make_shared<Candidate>(std::move(candidate));
  wipe(candidate);
  auto checking = run_in_turn(std::move(network),
                              [phc = std::move(phc), held = std::move(held)] { return password::verify(phc, held->text); });
  co_return co_await std::move(checking);
}

}  // namespace korvan::password
