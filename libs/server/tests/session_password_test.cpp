// Password logins and channel passwords against a real server on loopback
// with io threads of its own: guesses side by side get no more checks than
// the limit allows, and the checks run a few at a time off the threads that
// carry the call.
#include <argon2.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "korvan/server/core/password.hpp"
#include "korvan/server/core/state.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/loop.hpp"
#include "hand_login.hpp"
#include "threaded_server.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

// Holds every password check on its thread until let go, and counts how
// many are held at once.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(m_);
    ++held_;
    most_ = std::max(most_, held_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --held_;
  }
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int held() {
    std::lock_guard lock(m_);
    return held_;
  }
  // The checks held once the first has arrived: the pool may reach the gate
  // after the answers to the other requests are already out.
  int held_once_one_arrived() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ > 0; });
    return held_;
  }
  int most() {
    std::lock_guard lock(m_);
    return most_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int held_ = 0, most_ = 0;
};

struct Guess : HandLogin {
  identity::Identity id = identity::Identity::generate();
  std::optional<std::uint32_t> code;  // the Error's, or 0 for an AuthResult
};

void note_answer(Guess& g, const std::optional<proto::Envelope>& answer) {
  if (!answer) return;
  if (const auto* e = answer->get<proto::Error>()) g.code = e->code;
  else if (answer->get<proto::AuthResult>()) g.code = 0;
}

asio::awaitable<void> try_login(std::shared_ptr<Guess> g, const ThreadedServer& srv, HandOptions options) {
  auto op = answer_by_hand(*g, srv.at, srv.fingerprint, g->id, "guess", "test", std::move(options));
  const auto answer = co_await std::move(op);
  note_answer(*g, answer);
}

// The same over the connection `g` already has.
asio::awaitable<void> log_in_on_connection(std::shared_ptr<Guess> g, std::string password) {
  auto op = answer_on_connection(*g, g->id, "guess", "test", HandOptions{std::move(password), {}, {}});
  const auto answer = co_await std::move(op);
  note_answer(*g, answer);
}

std::size_t count(const std::vector<std::shared_ptr<Guess>>& gs, std::uint32_t code) {
  return std::count_if(gs.begin(), gs.end(), [&](auto& g) { return g->code == code; });
}

// A hash of "open sesame" of `kib` KiB in one pass: far cheaper than the real one.
std::string cheap_hash(std::uint32_t kib) {
  const std::string_view pwd = "open sesame", salt = "0123456789abcdef";
  std::array<char, 128> phc{};
  EXPECT_EQ(argon2id_hash_encoded(1, kib, 1, pwd.data(), pwd.size(), salt.data(), salt.size(), 32, phc.data(), phc.size()),
            ARGON2_OK);
  return std::string(phc.data());
}

// The server's hash of "open sesame" swapped for one of a few milliseconds:
// these tests count and hold checks, and the real cost on a machine whose
// cores are all busy can outlast the login's deadline.
void cheap_password(ThreadedServer& srv) {
  const auto phc = cheap_hash(64);
  srv.server().update_config([&](server::Config& c) { c.password_hash = phc; });
}

server::StartConfig with_password() {
  server::StartConfig cfg;
  cfg.name = "Locked";
  cfg.password = "open sesame";
  return cfg;
}

std::size_t waiting_at_limit(server::Server& s) {
  return s.login_guard.with([](limits::FailureTable& t) { return t.waiting.size(); });
}

struct CrowdCase {
  const char* name;
  int logins;
  bool password;  // the server has one
  std::string typed;
  std::size_t in, wrong;  // the others are refused 259
};

// Friends behind one router log in at once, each check held until every
// login is either checked, waiting for its turn at the limit or refused:
// the right password or key lets all of them in, while parallel wrong
// passwords still get five checks (514) and the rest 259 without a check.
TEST(SessionPassword, LoginsAtOnceFromOneAddressAllGetInWhileGuessesGetOnlyTheLimitsChecks) {
  const CrowdCase cases[] = {
      {"6 with the password", 6, true, "open sesame", 6, 0},
      {"10 with the password", 10, true, "open sesame", 10, 0},
      {"16 with the password", 16, true, "open sesame", 16, 0},
      {"32 with the password", 32, true, "open sesame", 32, 0},
      {"6 without a password", 6, false, "", 6, 0},
      {"10 without a password", 10, false, "", 10, 0},
      {"16 without a password", 16, false, "", 16, 0},
      {"32 without a password", 32, false, "", 32, 0},
      {"12 wrong passwords", 12, true, "abracadabra", 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadedServer srv(c.password ? with_password() : server::StartConfig{}, identity::Identity::generate());
    ASSERT_TRUE(srv.started());
    if (c.password) cheap_password(srv);
    auto& held = c.password ? srv.server().password_checks : srv.server().proof_checks;
    Gate gate;
    held.set_before_check([&] { gate.pass(); });
    const std::size_t n = static_cast<std::size_t>(c.logins);
    run_loop([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Connected first: the logins, not the handshakes, come at once.
      std::vector<std::shared_ptr<Guess>> logins;
      const HandOptions plain;
      for (int i = 0; i < c.logins; ++i) {
        logins.push_back(std::make_shared<Guess>());
        auto connecting = connect_by_hand(srv.at, srv.fingerprint, plain);
        auto conn = co_await std::move(connecting);
        CO_ASSERT_TRUE(conn);
        logins.back()->conn = std::move(*conn);
      }
      for (auto& g : logins) asio::co_spawn(ex, log_in_on_connection(g, c.typed), asio::detached);
      const bool all_there = co_await until(
          [&] { return count(logins, 259) + held.pending() + waiting_at_limit(srv.server()) == n; }, 15000ms);
      gate.open();
      CO_ASSERT_TRUE(all_there);
      CO_ASSERT_TRUE(co_await until(
          [&] { return std::all_of(logins.begin(), logins.end(), [](auto& g) { return g->code.has_value(); }); },
          15000ms));
      EXPECT_EQ(count(logins, 0), c.in);
      EXPECT_EQ(count(logins, 514), c.wrong);
      EXPECT_EQ(count(logins, 259), n - c.in - c.wrong);
      if (c.wrong == 0) co_return;
      // The address stays blocked, the right password included.
      auto late = std::make_shared<Guess>();
      auto op = try_login(late, srv, HandOptions{"open sesame", {}, {}});
      co_await std::move(op);
      EXPECT_EQ(late->code, 259u);
    }, 40s);
  }
}

// Six right passwords from six addresses while a member talks: two checks
// run at a time, the others wait their turn, and the member's Ping is
// answered while both checking threads are held.
TEST(SessionPassword, ChecksRunTwoAtATimeWhileTheCallGoesOn) {
  constexpr int kLogins = 6;
  ThreadedServer srv(with_password(), identity::Identity::generate());
  ASSERT_TRUE(srv.started());
  cheap_password(srv);
  Gate gate;
  std::atomic<bool> holding{false};
  srv.server().password_checks.set_before_check([&] {
    if (holding) gate.pass();
  });
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto member = std::make_shared<Guess>();
    auto in = log_in_by_hand(*member, srv.at, srv.fingerprint, member->id, "member", "test",
                             HandOptions{"open sesame", {}, {}});
    CO_ASSERT_TRUE(co_await std::move(in));
    holding = true;
    std::vector<std::shared_ptr<Guess>> logins;
    for (int i = 0; i < kLogins; ++i) {
      logins.push_back(std::make_shared<Guess>());
      HandOptions o{"open sesame", {}, asio::ip::make_address("127.0.0." + std::to_string(10 + i))};
      asio::co_spawn(ex, try_login(logins.back(), srv, std::move(o)), asio::detached);
    }
    const bool queued = co_await until(
        [&] { return gate.held() == 2 && srv.server().password_checks.pending() == kLogins; }, 15000ms);
    bool ponged = false;
    if (queued) {
      CO_ASSERT_TRUE(co_await control::send(member->stream.send, proto::Envelope::of(proto::Ping{7, 0}, 9)));
      // Whatever the login sent first, then the answer.
      for (;;) {
        auto e = co_await control::recv(member->stream.reader);
        if (!e || !*e) break;
        if ((*e)->get<proto::Pong>()) {
          ponged = true;
          break;
        }
      }
    }
    gate.open();
    CO_ASSERT_TRUE(queued);
    EXPECT_TRUE(ponged);
    CO_ASSERT_TRUE(co_await until([&] { return count(logins, 0) == kLogins; }, 15000ms));
    EXPECT_EQ(gate.most(), 2);
  }, 40s);
}

// The newcomers' proofs of their keys are checked one at a time off the io
// threads, as the passwords are: while the check is held with three
// newcomers waiting for theirs, a member's Ping is answered, and once let go
// all three are let in.
TEST(SessionPassword, ProofsAreCheckedOffTheIoThreadsWhileTheCallGoesOn) {
  constexpr int kLogins = 3;
  server::StartConfig cfg;
  cfg.name = "Open";
  ThreadedServer srv(std::move(cfg), identity::Identity::generate());
  ASSERT_TRUE(srv.started());
  Gate gate;
  std::atomic<bool> holding{false};
  srv.server().proof_checks.set_before_check([&] {
    if (holding) gate.pass();
  });
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto member = std::make_shared<Guess>();
    auto in = log_in_by_hand(*member, srv.at, srv.fingerprint, member->id, "member", "test", HandOptions{});
    CO_ASSERT_TRUE(co_await std::move(in));
    holding = true;
    std::vector<std::shared_ptr<Guess>> logins;
    for (int i = 0; i < kLogins; ++i) {
      logins.push_back(std::make_shared<Guess>());
      HandOptions o{{}, {}, asio::ip::make_address("127.0.0." + std::to_string(30 + i))};
      asio::co_spawn(ex, try_login(logins.back(), srv, std::move(o)), asio::detached);
    }
    const bool queued = co_await until(
        [&] { return gate.held() == 1 && srv.server().proof_checks.pending() == kLogins; }, 15000ms);
    bool ponged = false;
    if (queued) {
      CO_ASSERT_TRUE(co_await control::send(member->stream.send, proto::Envelope::of(proto::Ping{7, 0}, 9)));
      for (;;) {
        auto e = co_await control::recv(member->stream.reader);
        if (!e || !*e) break;
        if ((*e)->get<proto::Pong>()) {
          ponged = true;
          break;
        }
      }
    }
    gate.open();
    CO_ASSERT_TRUE(queued);
    EXPECT_TRUE(ponged);
    CO_ASSERT_TRUE(co_await until([&] { return count(logins, 0) == kLogins; }, 15000ms));
    EXPECT_EQ(gate.most(), 1);
  }, 40s);
}

// A check's thread lets an io thread woken on the same CPU go first, yet
// keeps a share of the CPU: batch class, nice 19, not the idle class. (At
// nice 10 an io thread woken right after a burst of forwarding often waited
// for the check's turn to end.)
TEST(SessionPassword, ChecksRunInTheBatchClassAtALowerPriority) {
  std::atomic<int> policy{-1}, niceness{0};
  const auto phc = *password::hash("open sesame");
  run_loop([&]() -> asio::awaitable<void> {
    // Gone, its thread joined, before the loop its answers go to.
    password::Checks checks;
    // The first to run it is a low worker; on a busy machine a helper may
    // run it again.
    checks.set_before_check([&] {
      int none = -1;
      if (policy.compare_exchange_strong(none, ::sched_getscheduler(0)))
        niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    });
    auto op = checks.verify(phc, "open sesame");
    EXPECT_TRUE(co_await std::move(op));
  });
  EXPECT_EQ(policy.load(), SCHED_BATCH);
  EXPECT_EQ(niceness.load(), 19);
}

// Whether the calling thread is a check thread at the low nice, not a helper.
bool on_low_worker() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())) > 0; }

cpu_set_t own_cpus() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ::sched_getaffinity(0, sizeof mine, &mine);
  return mine;
}

// Moves the calling thread onto `cpu`.
void pin_to(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ::sched_setaffinity(0, sizeof one, &one);
}

std::chrono::nanoseconds cpu_of(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// argon2 cannot pause, so a running check gives its CPU back now and then:
// a thread of the check's own class and nice that waits for the check's CPU
// (as an io thread woken by voice waits for it) gets most of it. Before, the
// two shared it evenly, and the waiter waited out each of the check's slices.
TEST(SessionPassword, ARunningCheckGivesWayToAThreadWaitingForItsCpu) {
  const auto mine = own_cpus();
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;
  const auto thread_clock = [] {
    clockid_t c{};
    ::pthread_getcpuclockid(::pthread_self(), &c);
    return c;
  };
  std::atomic<bool> over{false};
  std::atomic<clockid_t> waiter_clock{};
  std::thread waiter([&] {
    pin_to(cpu);
    const sched_param batch{};
    ::sched_setscheduler(0, SCHED_BATCH, &batch);
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    waiter_clock = thread_clock();
    std::atomic<unsigned long> spins{0};
    while (!over) spins.fetch_add(1, std::memory_order_relaxed);
  });
  while (waiter_clock.load() == clockid_t{}) std::this_thread::yield();
  // About 10 ms of argon2: a stop beside busy programs waits for it.
  const auto phc = cheap_hash(8192);
  std::atomic<clockid_t> check_clock{};
  std::chrono::nanoseconds check_at{}, waiter_at{}, check_cpu{}, waiter_cpu{}, wall{};
  std::chrono::steady_clock::time_point began;
  run_loop([&]() -> asio::awaitable<void> {
    password::Checks checks(1);
    // The low worker's run, beside the waiter; a helper that steps in on a
    // busy machine runs where it may.
    checks.set_before_check([&] {
      if (!on_low_worker()) return;
      pin_to(cpu);
      check_at = cpu_of(CLOCK_THREAD_CPUTIME_ID);
      waiter_at = cpu_of(waiter_clock);
      began = std::chrono::steady_clock::now();
      check_clock = thread_clock();
    });
    auto op = checks.verify(phc, "open sesame");
    EXPECT_TRUE(co_await std::move(op));
    // A helper answered before the low worker began: nothing to compare.
    if (check_clock.load() == clockid_t{}) co_return;
    check_cpu = cpu_of(check_clock) - check_at;
    waiter_cpu = cpu_of(waiter_clock) - waiter_at;
    wall = std::chrono::steady_clock::now() - began;
  }, 40s);
  over = true;
  waiter.join();
  // On a machine whose cores are all busy a helper answers first, while the
  // check has hardly run: nothing to compare then.
  if (check_cpu < 5ms) GTEST_SKIP() << "the check ran only " << check_cpu.count() / 1000 << " us";
  // Other programs on that CPU (tests run side by side) take what the check
  // hands back before the waiter can: nothing to compare then either.
  if ((check_cpu + waiter_cpu) * 4 < wall * 3)
    GTEST_SKIP() << "the two had " << (check_cpu + waiter_cpu).count() / 1000 << " us of "
                 << wall.count() / 1000 << " us";
  EXPECT_GT(waiter_cpu, 2 * check_cpu) << "the check ran " << check_cpu.count() / 1000 << " us, the waiter "
                                       << waiter_cpu.count() / 1000 << " us";
}

// Ordinary busy programs (a game, a build) on the CPU of the check threads:
// processes of their own, each one loop, gone with this.
class BusyCpu {
 public:
  explicit BusyCpu(int loops) {
    const auto mine = own_cpus();
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
      if (CPU_ISSET(c, &mine)) {
        cpu_ = c;
        break;
      }
    for (int i = 0; i < loops; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        pin();
        std::atomic<unsigned long> spins{0};
        for (;;) spins.fetch_add(1, std::memory_order_relaxed);
      }
      if (pid > 0) loops_.push_back(pid);
    }
  }
  ~BusyCpu() {
    for (auto pid : loops_) ::kill(pid, SIGKILL);
    for (auto pid : loops_) ::waitpid(pid, nullptr, 0);
  }
  // Moves the calling thread onto the busy CPU.
  void pin() const { pin_to(cpu_); }

 private:
  int cpu_ = 0;
  std::vector<pid_t> loops_;
};

// The server's check threads (or the whole server, and its clients) share
// one CPU with ordinary busy programs: right passwords at once from one
// address (the real hash) are all let in within the login's deadline, and
// the address is charged nothing. With four loops the checks at nice 19
// alone would get less than a hundredth of the CPU.
TEST(SessionPassword, ABusyHostStillChecksPasswordsInTime) {
  struct Case {
    int logins, loops;
    bool whole_server;
  } cases[] = {{3, 2, false}, {12, 4, false}, {12, 4, true}};
  const auto mine = own_cpus();
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.logins) + " logins beside " + std::to_string(k.loops) + " loops" +
                 (k.whole_server ? ", the whole server on their CPU" : ""));
    // Gone before the server: a check at nice 19 still beside them would
    // hold up its end.
    auto busy = std::make_unique<BusyCpu>(k.loops);
    // Threads made from here on start where this one runs.
    if (k.whole_server) busy->pin();
    ThreadedServer srv(with_password(), identity::Identity::generate());
    ASSERT_TRUE(srv.started());
    srv.server().password_checks.set_before_check([&] { busy->pin(); });
    run_loop([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::vector<std::shared_ptr<Guess>> logins;
      for (int i = 0; i < k.logins; ++i) {
        logins.push_back(std::make_shared<Guess>());
        asio::co_spawn(ex, try_login(logins.back(), srv, HandOptions{"open sesame", {}, {}}), asio::detached);
      }
      CO_ASSERT_TRUE(co_await until(
          [&] { return std::all_of(logins.begin(), logins.end(), [](auto& g) { return g->code.has_value(); }); },
          20000ms));
      EXPECT_EQ(count(logins, 0), std::size_t(k.logins));
    }, 40s);
    EXPECT_EQ(srv.server().login_guard.with([](limits::FailureTable& t) { return t.records.size(); }), 0u);
    busy.reset();
    ::sched_setaffinity(0, sizeof mine, &mine);
  }
}

// A check that gives way still gets its turns beside a busy program: one
// under way when the server stops (a helper has answered its login) ends,
// and the stop with it. Had it given way on every turn, it would wait for
// the program to end.
TEST(SessionPassword, ACheckThatGivesWayStillEndsBesideABusyProgram) {
  // Milliseconds, not the real cost's tens: beside other busy programs as
  // well, a check at nice 19 gets a few thousandths of its CPU.
  const auto phc = cheap_hash(4096);
  std::future<void> stopped;
  auto busy = std::make_unique<BusyCpu>(1);
  std::atomic<bool> low_began{false};
  run_loop([&]() -> asio::awaitable<void> {
    // Gone, its threads joined, before the loop its answers go to.
    auto checks = std::make_unique<password::Checks>(1);
    checks->set_before_check([&] {
      if (!on_low_worker()) return;
      busy->pin();
      low_began = true;
    });
    auto op = checks->verify(phc, "open sesame");
    EXPECT_TRUE(co_await std::move(op));
    EXPECT_TRUE(low_began);
    stopped = std::async(std::launch::async, [c = std::move(checks)]() mutable { c.reset(); });
    EXPECT_TRUE(co_await until([&] { return stopped.wait_for(0s) == std::future_status::ready; }, 60000ms, 20ms));
  }, 90s);
  busy.reset();  // a check still under way ends now
}

// Checks held on the low workers, as a game at the ordinary nice holds a
// check at nice 19 off the CPU: the helpers run the held ones again and take
// the queued ones two at a time, and every answer is back within a login's
// deadline while the low workers are still held.
TEST(SessionPassword, HelpersTakeOverChecksHeldAtTheLowNiceTwoAtATime) {
  constexpr int kChecks = 6;
  Gate low;
  std::mutex m;
  std::condition_variable cv;
  int helping = 0, most_helping = 0;
  int answered = 0;  // outlives a late answer to a failed run
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Gone, its threads joined, before the loop its answers go to.
    password::Checks checks(2);
    checks.set_before_check([&] {
      if (on_low_worker()) return low.pass();
      // A helper's check waits a while for a second one beside it.
      std::unique_lock lock(m);
      most_helping = std::max(most_helping, ++helping);
      cv.notify_all();
      cv.wait_for(lock, 3s, [&] { return most_helping >= 2; });
      --helping;
    });
    for (int i = 0; i < kChecks; ++i)
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        auto op = checks.run([] { return true; });
        if (co_await std::move(op)) ++answered;
      }, asio::detached);
    // Polled at a pause: a spinning loop would count as this process's own
    // use of the CPU, not as other programs'.
    const bool all = co_await until([&] { return answered == kChecks; }, 10000ms, 10ms);
    const int held = low.held();
    low.open();
    CO_ASSERT_TRUE(all);
    // Beside other busy programs a low worker at nice 19 may not yet have
    // begun its check when the helpers take it over: then one is held.
    EXPECT_GE(held, 1);
    EXPECT_LE(held, 2);
    EXPECT_EQ(most_helping, 2);
  }, 40s);
}

// Where this process's writable anonymous mappings of at least `kib` KiB
// with less than a MiB resident start: address space kept for memory
// handed back.
std::set<std::string> held_back(std::size_t kib) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line, start;
  std::set<std::string> found;
  bool candidate = false, big = false;
  while (std::getline(smaps, line)) {
    std::istringstream in(line);
    std::string key, perms, offset, dev, inode, path;
    in >> key;
    std::size_t n = 0;
    if (key.back() != ':') {
      in >> perms >> offset >> dev >> inode >> path;
      candidate = perms == "rw-p" && inode == "0" && path.empty();
      start = key.substr(0, key.find('-'));
      big = false;
    } else if (key == "Size:" && in >> n) {
      big = n >= kib;
    } else if (key == "Rss:" && in >> n && candidate && big && n < 1024) {
      found.insert(start);
    }
  }
  return found;
}

// A check thread's checks share one mapping and hand its pages back after
// each: neither the address space is rewritten per check (the io threads'
// own mappings would wait behind it) nor the memory kept resident. On a
// loaded machine a helper may run a starved check again beside its worker,
// in a mapping of its own: at most one per thread, and the one that lost
// the race hands its pages back once it is done (at nice 19 beside busy
// programs, seconds after the answer; over 40 s on two cores running the
// costliest suites at once).
TEST(SessionPassword, ChecksOfAThreadShareOneMappingAndGiveItsPagesBack) {
  constexpr std::size_t kCheckKib = 19456;  // what the stored hash asks for
  const auto phc = *password::hash("open sesame");
  const auto before = held_back(kCheckKib);
  auto new_ones = [&] {
    std::set<std::string> d;
    const auto now = held_back(kCheckKib);
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::inserter(d, d.end()));
    return d;
  };
  std::set<std::string> kept;
  run_loop([&]() -> asio::awaitable<void> {
    password::Checks checks(1);
    for (const char* candidate : {"open sesame", "wrong", "open sesame"}) {
      auto op = checks.verify(phc, candidate);
      EXPECT_EQ(co_await std::move(op), std::string_view(candidate) == "open sesame");
      std::set<std::string> now;
      EXPECT_TRUE(test::eventually([&] {
        now = new_ones();
        return !now.empty() && std::includes(now.begin(), now.end(), kept.begin(), kept.end());
      }, 120s, 10ms)) << candidate;
      kept.insert(now.begin(), now.end());
    }
  }, 400s);
  EXPECT_GE(kept.size(), 1u);
  EXPECT_LE(kept.size(), 2u);  // the worker's and perhaps its helper's
  // The threads' mappings go with the pool.
  EXPECT_TRUE(new_ones().empty());
}

asio::awaitable<void> check_one(password::Checks& checks, std::string phc, std::atomic<int>& right,
                                std::atomic<int>& answered) {
  auto op = checks.verify(std::move(phc), "open sesame");
  if (co_await std::move(op)) ++right;
  ++answered;
}

long thread_minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// Checks that wait their turn run in the pages their thread's last check
// left resident (argon2 wipes them): the kernel does not fault 19 MiB in
// again for each. Once the thread has none to run the pages go back.
TEST(SessionPassword, ChecksThatWaitTheirTurnKeepTheThreadsPagesUntilNoneWaits) {
  constexpr std::size_t kCheckKib = 19456;
  constexpr int kChecks = 6;
  const long pages = static_cast<long>(kCheckKib * 1024 / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  const auto phc = *password::hash("open sesame");
  const auto before = held_back(kCheckKib);
  std::mutex m;
  std::vector<long> faults;  // of each check that came after another on its thread
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    password::Checks checks(1);
    Gate gate;
    std::atomic<int> started{0};
    checks.set_before_check([&] {
      // Faults since this thread's last check began: what that check cost.
      thread_local std::optional<long> last;
      const long now = thread_minor_faults();
      if (last) {
        std::lock_guard lock(m);
        faults.push_back(now - *last);
      }
      last = now;
      // The first check waits until all are queued.
      if (started.fetch_add(1) == 0) gate.pass();
    });
    std::atomic<int> right{0}, answered{0};
    for (int i = 0; i < kChecks; ++i) asio::co_spawn(ex, check_one(checks, phc, right, answered), asio::detached);
    CO_ASSERT_TRUE(co_await until([&] { return gate.held() >= 1 && checks.pending() == kChecks; }, 15000ms));
    gate.open();
    CO_ASSERT_TRUE(co_await until([&] { return answered == kChecks; }, 60000ms));
    EXPECT_EQ(right, kChecks);
    // Whichever thread runs the queue, the worker or (when other programs
    // starve it) a helper in pages of its own, runs some of it back to back:
    // such a check faults nothing in. Before, each faulted all its pages.
    std::lock_guard lock(m);
    EXPECT_GE(std::count_if(faults.begin(), faults.end(), [&](long f) { return f < pages / 10; }), 1)
        << "faults per check: " << ::testing::PrintToString(faults) << ", pages " << pages;
    EXPECT_TRUE(test::eventually([&] { return held_back(kCheckKib).size() > before.size(); }));
  }, 90s);
}

// The next Error on the stream, passing over everything else; nothing when the stream ends.
asio::awaitable<std::optional<proto::Envelope>> next_error(HandLogin& c) {
  for (;;) {
    auto e = co_await control::recv(c.stream.reader);
    if (!e || !*e) co_return std::nullopt;
    if ((*e)->get<proto::Error>()) co_return std::move(**e);
  }
}

// A member floods Joins of a password channel while its first check is
// held: each further Join is refused with 259 without a check, another
// member's Ping is answered meanwhile, and once let go the held Join is
// answered 518 and the right password lets the member in for all to see.
TEST(SessionPassword, ChannelPasswordFloodKeepsOneCheckAndTheCallGoesOn) {
  constexpr std::uint32_t kJoins = 20;
  server::StartConfig cfg;
  cfg.name = "Open";
  cfg.newcomer_role = 1;  // a Player, who may switch channels
  ThreadedServer srv(std::move(cfg), identity::Identity::generate());
  ASSERT_TRUE(srv.started());
  const auto hash = *password::hash("vault key");
  const auto vault = srv.server().with_state([&](server::State& s) {
    const auto id = state::add_channel(s, server::kLobby, "Vault", false);
    server::ChannelOptionsView o;
    o.password_hash = hash;
    state::set_channel_options(s, id, o);
    return id;
  });
  Gate gate;
  std::atomic<std::size_t> most_pending{0};
  srv.server().password_checks.set_before_check([&] { gate.pass(); });
  run_loop([&]() -> asio::awaitable<void> {
    auto hostile = std::make_shared<Guess>();
    auto member = std::make_shared<Guess>();
    auto in = log_in_by_hand(*hostile, srv.at, srv.fingerprint, hostile->id, "hostile", "test");
    CO_ASSERT_TRUE(co_await std::move(in));
    in = log_in_by_hand(*member, srv.at, srv.fingerprint, member->id, "member", "test");
    CO_ASSERT_TRUE(co_await std::move(in));
    for (std::uint32_t i = 0; i < kJoins; ++i) {
      const auto join = proto::Envelope::of(proto::Join{vault, "guess " + std::to_string(i)}, 100 + i);
      CO_ASSERT_TRUE(co_await control::send(hostile->stream.send, join));
    }
    // Every Join but the held one is answered while the first check waits.
    std::vector<std::uint32_t> codes, ids;
    for (std::uint32_t i = 0; i + 1 < kJoins; ++i) {
      auto e = co_await next_error(*hostile);
      if (!e) break;
      codes.push_back(e->get<proto::Error>()->code);
      ids.push_back(e->request_id);
      most_pending = std::max(most_pending.load(), srv.server().password_checks.pending());
    }
    bool ponged = false;
    if (codes.size() + 1 == kJoins) {
      CO_ASSERT_TRUE(co_await control::send(member->stream.send, proto::Envelope::of(proto::Ping{7, 0}, 9)));
      for (;;) {
        auto e = co_await control::recv(member->stream.reader);
        if (!e || !*e) break;
        if ((*e)->get<proto::Pong>()) {
          ponged = (*e)->request_id == 9;
          break;
        }
      }
    }
    const int held = gate.held_once_one_arrived();
    gate.open();
    CO_ASSERT_TRUE(codes.size() + 1 == kJoins);
    EXPECT_EQ(codes, std::vector<std::uint32_t>(kJoins - 1, 259));
    std::vector<std::uint32_t> later(kJoins - 1);
    std::iota(later.begin(), later.end(), 101);
    EXPECT_EQ(ids, later);
    EXPECT_EQ(most_pending.load(), 1u);
    EXPECT_EQ(held, 1);
    EXPECT_TRUE(ponged);
    auto first = co_await next_error(*hostile);
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->request_id, 100u);
    EXPECT_EQ(first->get<proto::Error>()->code, 518u);
    EXPECT_EQ(first->get<proto::Error>()->message, "wrong channel password");
    // The check is over: the right password gets in, and the member sees the move.
    const auto right = proto::Envelope::of(proto::Join{vault, "vault key"}, 200);
    CO_ASSERT_TRUE(co_await control::send(hostile->stream.send, right));
    bool seen = false;
    for (;;) {
      auto e = co_await control::recv(member->stream.reader);
      if (!e || !*e) break;
      const auto* u = (*e)->get<proto::UserState>();
      if (u && u->session == hostile->result.session && u->channel == vault) {
        seen = true;
        break;
      }
    }
    EXPECT_TRUE(seen);
  }, 40s);
}

}  // namespace
}  // namespace korvan::test
