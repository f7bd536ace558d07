// Voice forwarding of a real server on loopback: 64 logged-in QUIC clients
// in one channel, 8 of them sending a 120-byte voice datagram every 20 ms
// (then 256 clients and 16 senders). The server runs in a child process, so
// its CPU time (all its threads, from /proc) and its resident memory are its
// own. The floor is the same fan-out over the same kind of QUIC connections
// by a bare endpoint that sends every datagram on to every other connection,
// without logins, checks, budgets or the shared state.
//
// The server process takes the first CPU of this program's affinity mask and
// the clients the others (run it under taskset -c with a few CPUs), and the
// clients run on several threads: one client thread that cannot keep up adds
// its own queueing to the latency of both runs. BENCH_SERVER_WRAP names a
// program that starts the server process (heaptrack, or a perf script).
//
// Printed, for three pairs of runs, first with the senders spread over the
// 20 ms frame as people talk, then all in phase: forwarded datagrams per server CPU-second
// for both, receive latency p50 and p99 for both; then the medians of the
// pairs' ratio (target: forwarding costs at most 1.5x the floor) and added
// latency (target: p99 below 2 ms). Beside each pair, where Debian's
// mumble-server is installed, the reference self-hosted voice server under
// the same load on its UDP voice path (bench/mumble_peer.hpp); then the
// median of Korvan's forwarded datagrams per server CPU-second against its
// (target: at least 3x). First the server's resident memory per
// idle logged-in client (target: at most 55 KiB) beside a bare endpoint's,
// counted from the empty server after one client has come and gone, once it
// has settled. Last, a login storm: a password server with the 64-client
// channel talking, quiet for 10 s and then for 10 s with 64 right-password
// logins at once from 64 addresses, round after round: the listeners' added
// latency p99 during the storm against the quiet run (target: under 2 ms
// more) and the server's peak resident memory during each (target: under
// 64 MB above the quiet run). "--storm" runs the storm alone, "--forward"
// the forwarding pairs alone, "--memory" the memory alone. Then friends
// behind one router: 32 right-password logins at once from one address while
// the channel talks, on a quiet host and with 4 busy loops on the server's
// CPUs: all in (targets: the last within 5 s quiet, within the 10 s login
// deadline loaded), listeners' p99 during the quiet run under 2 ms above the
// quiet channel's, and 64 at once on the quiet host (all in within 5 s).
// "--crowd" runs that alone. Last, right logins during a wrong-password
// storm: 80 addresses in eight /24s keep five guesses each in flight, and a
// right login from a fresh address every 4 s gets in (target: each within
// 5 s). "--guess-storm" runs that alone.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/net/udp_socket.hpp"
#include "korvan/server/host/start.hpp"
#include "busy_loops.hpp"
#include "mumble_peer.hpp"
#include "native_login.hpp"
#include "process_usage.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

using namespace korvan;
using bench::cpu_seconds;
using bench::resident_kib;
using namespace std::chrono_literals;
using Udp = asio::ip::udp;

constexpr std::size_t kDatagram = 120;
constexpr auto kWarmUp = 500ms;
constexpr auto kWindow = 3000ms;
constexpr auto kStormWindow = 10000ms;
constexpr int kStormLogins = 64;
constexpr std::string_view kPassword = "bench password";

const Udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- CPUs ----

// The server's CPU and the clients' CPUs, from this process's affinity mask.
// BENCH_SERVER_CPU_COUNT gives the server that many of the first CPUs (one
// unless told), as a host with a few cores would.
struct Cpus {
  std::optional<int> server;  // the first of the server's
  cpu_set_t servers{};
  int server_count = 0;
  cpu_set_t clients{};
  int client_count = 0;
};

Cpus split_cpus() {
  Cpus c;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0 || CPU_COUNT(&mask) < 2) return c;
  int wanted = 1;
  if (const char* n = std::getenv("BENCH_SERVER_CPU_COUNT")) wanted = std::clamp(std::atoi(n), 1, CPU_COUNT(&mask) - 1);
  CPU_ZERO(&c.servers);
  CPU_ZERO(&c.clients);
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (!CPU_ISSET(i, &mask)) continue;
    if (c.server_count < wanted) {
      if (!c.server) c.server = i;
      CPU_SET(i, &c.servers);
      ++c.server_count;
      continue;
    }
    CPU_SET(i, &c.clients);
    ++c.client_count;
  }
  return c;
}

const Cpus& cpus() {
  static const Cpus c = split_cpus();
  return c;
}

// Threads that run the clients: one per client CPU, at least two.
int client_threads() { return std::clamp(cpus().client_count, 2, 4); }

// ---- the child process ----

struct Child {
  pid_t pid = 0;     // the serving process
  pid_t forked = 0;  // what was started (a wrapper, or the same)
  std::uint16_t port = 0;
  std::string fingerprint;
};

asio::awaitable<void> fan_out(std::shared_ptr<std::vector<Link>> links, Link self) {
  for (;;) {
    auto d = co_await link::read_datagram(self);
    if (!d) co_return;
    for (auto& l : *links)
      if (!(l == self)) (void)link::send_datagram(l, *d);
  }
}

asio::awaitable<void> floor_accept(std::shared_ptr<quic::ServerEndpoint> ep) {
  auto ex = co_await asio::this_coro::executor;
  auto links = std::make_shared<std::vector<Link>>();
  for (;;) {
    auto l = co_await ep->accept();
    if (!l) co_return;
    links->push_back(*l);
    asio::co_spawn(ex, fan_out(links, *l), asio::detached);
  }
}

// The korvan server, or the bare fan-out, on one thread: the body of the
// child process. Its port and fingerprint go to `out`.
enum class Mode { server, bare, locked };

int serve(Mode mode, int out) {
  const bool bare = mode == Mode::bare;
  asio::io_context io;
  auto id = identity::Identity::generate();
  std::shared_ptr<quic::ServerEndpoint> keep;
  std::optional<server::ServerHandle> handle;
  std::uint16_t port = 0;
  if (bare) {
    auto ep = quic::server_endpoint(io.get_executor(), id, kLoopback);
    if (!ep) return 2;
    keep = std::make_shared<quic::ServerEndpoint>(std::move(*ep));
    port = keep->local_endpoint().port();
    asio::co_spawn(io, floor_accept(keep), asio::detached);
  } else {
    server::StartConfig cfg;
    cfg.name = "bench";
    cfg.bind = kLoopback;
    cfg.lan = false;
    if (mode == Mode::locked) cfg.password = std::string(kPassword);
    auto started = server::bind_and_start(io.get_executor(), cfg, id);
    if (!started) return 2;
    handle.emplace(std::move(*started));
    port = handle->endpoint->local_endpoint().port();
  }
  std::string line = std::to_string(port) + " " + identity::fingerprint(id.public_key()) + " " +
                     std::to_string(::getpid()) + "\n";
  if (::write(out, line.data(), line.size()) < 0) return 3;
  ::close(out);
  io.run();
  return 0;
}

// A fresh process of this program that serves (nothing of this process's
// memory or threads comes along), on the server's CPU.
Child spawn(Mode mode) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  std::fflush(stdout);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (cpus().server) ::sched_setaffinity(0, sizeof cpus().servers, &cpus().servers);
    std::string fd = std::to_string(fds[1]);
    const char* flag = mode == Mode::bare ? "--serve-bare" : mode == Mode::locked ? "--serve-locked" : "--serve";
    if (const char* wrap = std::getenv("BENCH_SERVER_WRAP"))
      ::execlp(wrap, wrap, self.c_str(), flag, fd.c_str(), nullptr);
    ::execl(self.c_str(), self.c_str(), flag, fd.c_str(), nullptr);
    std::_Exit(127);
  }
  ::close(fds[1]);
  char buf[256] = {};
  auto n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  Child c;
  c.pid = c.forked = pid;
  std::istringstream in(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
  in >> c.port >> c.fingerprint >> c.pid;
  return c;
}

void stop(const Child& c) {
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.forked, nullptr, 0);
}

// ---- the clients, in this process ----

// Each client's receiver runs on its connection's thread of the moment; the
// figures are read by the measuring task.
struct Client {
  quic::Connected conn;
  control::Stream stream;
  std::atomic<bool> counting{false};
  std::mutex m;
  std::vector<std::int64_t> latency_ns;  // under m
};

// True when the first answer to the Auth is an AuthResult.
asio::awaitable<bool> log_in(Client& c, int n, std::string password) {
  co_return co_await bench::native_log_in(c.conn, c.stream, "bench " + std::to_string(n), std::move(password));
}

asio::awaitable<void> drain_control(std::shared_ptr<Client> c) {
  for (;;) {
    auto e = co_await control::recv(c->stream.reader);
    if (!e || !*e) co_return;
  }
}

asio::awaitable<void> receive(std::shared_ptr<Client> c) {
  for (;;) {
    auto d = co_await link::read_datagram(c->conn.link);
    if (!d) co_return;
    const auto at = now_ns();
    if (!c->counting.load(std::memory_order_relaxed) || d->size() < 16) continue;
    std::int64_t sent;
    std::memcpy(&sent, d->data() + 8, sizeof sent);
    std::lock_guard lock(c->m);
    c->latency_ns.push_back(at - sent);
  }
}

// Sends from `offset` into its 20 ms frame on: talkers of one channel are in
// phase only by chance, so the senders of a run are spread over the frame
// unless told to send together.
asio::awaitable<void> speak(std::shared_ptr<Client> c, std::chrono::steady_clock::time_point until,
                            std::chrono::nanoseconds offset = {}) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + offset;
  std::uint16_t seq = 0;
  while (next < until) {
    Bytes d(kDatagram, 0x5A);
    d[0] = 0x00;
    d[1] = 0;
    std::memset(d.data() + 2, 0, 4);
    d[6] = static_cast<std::uint8_t>(seq >> 8);
    d[7] = static_cast<std::uint8_t>(seq);
    ++seq;
    const auto ts = now_ns();
    std::memcpy(d.data() + 8, &ts, sizeof ts);
    (void)link::send_datagram(c->conn.link, d);
    next += 20ms;
    t.expires_at(next);
    co_await t.async_wait(asio::use_awaitable);
  }
}

struct Figures {
  std::uint64_t forwarded = 0;
  double cpu = 0;
  double p50_ms = 0, p99_ms = 0;
  std::size_t rss_idle_kib = 0, rss_empty_kib = 0;
  std::size_t rss_cold_kib = 0;  // before the first client
};

// Logins go on for a while after the last one is answered (their news to
// everybody, the connections' own housekeeping), and every housekeeping tick
// (2 s) sends everybody the statistics of everybody in the channel: the
// figure is taken after two ticks, once the memory has settled.
asio::awaitable<std::size_t> settled_kib(pid_t pid) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(5s);
  co_await t.async_wait(asio::use_awaitable);
  std::size_t kib = resident_kib(pid);
  for (int i = 0; i < 10; ++i) {
    t.expires_after(500ms);
    co_await t.async_wait(asio::use_awaitable);
    const auto now = resident_kib(pid);
    const bool settled = now <= kib + 64 && kib <= now + 64;
    kib = now;
    if (settled) break;
  }
  co_return kib;
}

std::chrono::nanoseconds phase_of(int i, int senders, bool in_phase) {
  return in_phase ? std::chrono::nanoseconds{} : std::chrono::nanoseconds(20ms) * i / std::max(senders, 1);
}

asio::awaitable<void> measure(const Child& child, bool login, int clients, int senders, bool in_phase,
                              Figures& out) {
  const Udp::endpoint at(asio::ip::make_address("127.0.0.1"), child.port);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  // The first client pages in the code of the handshake and the login and
  // sets up what is made once on first use; none of that is any client's
  // own memory. The empty server is measured once such a client has come
  // and gone.
  out.rss_cold_kib = resident_kib(child.pid);
  {
    Client first;
    auto conn = co_await quic::connect(at, child.fingerprint);
    if (!conn) {
      std::fprintf(stderr, "connect failed: %s\n", conn.error().text().c_str());
      co_return;
    }
    first.conn = std::move(*conn);
    auto first_login = log_in(first, clients, std::string());
    if (login && !co_await std::move(first_login)) {
      std::fprintf(stderr, "login failed\n");
      co_return;
    }
    link::close(first.conn.link, 0, "bench warm-up over");
  }
  // Only the runs without speakers are there for the memory.
  const bool memory = senders == 0;
  if (memory) out.rss_empty_kib = co_await settled_kib(child.pid);
  std::vector<std::shared_ptr<Client>> all;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_shared<Client>();
    auto conn = co_await quic::connect(at, child.fingerprint);
    if (!conn) {
      std::fprintf(stderr, "connect failed: %s\n", conn.error().text().c_str());
      co_return;
    }
    c->conn = std::move(*conn);
    if (login) {
      auto logging_in = log_in(*c, i, std::string());
      if (!co_await std::move(logging_in)) {
        std::fprintf(stderr, "login failed\n");
        co_return;
      }
      asio::co_spawn(ex, drain_control(c), asio::detached);
    }
    asio::co_spawn(ex, receive(c), asio::detached);
    all.push_back(c);
  }
  if (memory) out.rss_idle_kib = co_await settled_kib(child.pid);

  const auto start = std::chrono::steady_clock::now() + kWarmUp;
  const auto end = start + kWindow;
  for (int i = 0; i < senders; ++i)
    asio::co_spawn(ex, speak(all[static_cast<std::size_t>(i)], end, phase_of(i, senders, in_phase)), asio::detached);
  t.expires_at(start);
  co_await t.async_wait(asio::use_awaitable);
  for (auto& c : all) c->counting.store(true);
  const double cpu0 = cpu_seconds(child.pid);
  t.expires_at(end);
  co_await t.async_wait(asio::use_awaitable);
  t.expires_after(100ms);  // the last datagrams on their way
  co_await t.async_wait(asio::use_awaitable);
  const double cpu1 = cpu_seconds(child.pid);
  std::vector<std::int64_t> lat;
  for (auto& c : all) {
    c->counting.store(false);
    std::lock_guard lock(c->m);
    out.forwarded += c->latency_ns.size();
    lat.insert(lat.end(), c->latency_ns.begin(), c->latency_ns.end());
  }
  out.cpu = cpu1 - cpu0;
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    out.p50_ms = lat[lat.size() / 2] / 1e6;
    out.p99_ms = lat[lat.size() * 99 / 100] / 1e6;
  }
  for (auto& c : all) link::close(c->conn.link, 0, "bench over");
}

// Runs the clients against a child on the client CPUs and several threads.
Figures drive(const Child& child, bool login, int clients, int senders, bool in_phase = false) {
  Figures f;
  asio::io_context io;
  asio::co_spawn(io, measure(child, login, clients, senders, in_phase, f), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < client_threads(); ++i) threads.emplace_back([&io] { io.run_for(60s); });
  for (auto& t : threads) t.join();
  return f;
}

Figures run(bool bare, int clients, int senders, bool in_phase) {
  auto child = spawn(bare ? Mode::bare : Mode::server);
  auto f = drive(child, !bare, clients, senders, in_phase);
  stop(child);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Pairs of runs, the server's and the floor's, one after the other: a busy
// machine moves single runs, so the figures are the medians of the pairs.
const char* met(bool ok) { return ok ? "met" : "not met"; }

void report(int clients, int senders, int pairs, bool in_phase) {
  const std::uint64_t expected =
      static_cast<std::uint64_t>(senders) * (clients - 1) * (kWindow / 20ms);
  auto per_cpu = [](const Figures& f) { return f.cpu > 0 ? f.forwarded / f.cpu : 0.0; };
  std::printf("\n%d clients, %d senders %s, %lld ms (expected about %llu deliveries), %d pairs of runs\n", clients,
              senders, in_phase ? "in phase" : "spread over the 20 ms frame", static_cast<long long>(kWindow.count()),
              static_cast<unsigned long long>(expected), pairs);
  // The reference voice server under the same load, in each round beside
  // the other two, where it is installed.
  const bool reference = bench::mumble::installed();
  if (!reference)
    std::printf("  reference voice server: skipped, %s is not installed (Debian's mumble-server)\n",
                bench::mumble::kServerProgram);
  std::vector<double> costs, added50, added99, against_reference;
  for (int i = 0; i < pairs; ++i) {
    auto server = run(false, clients, senders, in_phase);
    auto floor = run(true, clients, senders, in_phase);
    std::printf("  server: %llu forwarded, %.3f CPU-s, %.0f per CPU-second, latency p50 %.3f ms p99 %.3f ms\n",
                static_cast<unsigned long long>(server.forwarded), server.cpu, per_cpu(server), server.p50_ms,
                server.p99_ms);
    std::printf("  floor:  %llu forwarded, %.3f CPU-s, %.0f per CPU-second, latency p50 %.3f ms p99 %.3f ms\n",
                static_cast<unsigned long long>(floor.forwarded), floor.cpu, per_cpu(floor), floor.p50_ms,
                floor.p99_ms);
    // A run that took its whole CPU shows how much CPU there was, not what
    // forwarding costs: such a pair has no cost figure.
    const double full = 0.95 * std::chrono::duration<double>(kWindow).count();
    if (server.cpu >= full || floor.cpu >= full)
      std::printf("  (a CPU was busy the whole window: no cost figure from this pair)\n");
    else
      costs.push_back(per_cpu(server) > 0 ? per_cpu(floor) / per_cpu(server) : 0);
    added50.push_back(server.p50_ms - floor.p50_ms);
    added99.push_back(server.p99_ms - floor.p99_ms);
    if (!reference) continue;
    // Its voice packet carries as many bytes as Korvan's datagram, its
    // 4-byte seal included.
    auto ref = bench::mumble::run(clients, senders, kDatagram - 8, cpus().servers, kWarmUp, kWindow,
                                  client_threads(), in_phase);
    if (!ref.failure.empty()) {
      std::printf("  reference: failed: %s\n", ref.failure.c_str());
      continue;
    }
    const double ref_per = ref.cpu > 0 ? ref.forwarded / ref.cpu : 0.0;
    std::printf("  reference (mumble-server): %llu forwarded (%.0f%% of expected), %.3f CPU-s, %.0f per CPU-second, "
                "latency p50 %.3f ms p99 %.3f ms\n",
                static_cast<unsigned long long>(ref.forwarded), 100.0 * ref.forwarded / expected, ref.cpu, ref_per,
                ref.p50_ms, ref.p99_ms);
    against_reference.push_back(ref_per > 0 ? per_cpu(server) / ref_per : 0);
  }
  const double cost = median(costs), p99 = median(added99);
  if (costs.empty())
    std::printf("  forwarding cost against the floor: not measured, every pair took a whole CPU\n");
  else
    std::printf("  forwarding cost against the floor: %.2fx (target at most 1.5x: %s)\n", cost,
                met(cost > 0 && cost <= 1.5));
  std::printf("  added latency: p50 %.3f ms, p99 %.3f ms (target p99 below 2 ms: %s)\n", median(added50), p99,
              met(!added99.empty() && p99 < 2.0));
  if (!against_reference.empty())
    std::printf("  forwarded per server CPU-second against the reference voice server: %.2fx (target at least 3x: "
                "%s)\n",
                median(against_reference), met(median(against_reference) >= 3.0));
}


// ---- the login storm ----

struct Storm {
  std::atomic<int> admitted{0}, refused{0}, failed{0};
  std::atomic<std::int64_t> last_ns{0};  // when the latest login ended
};

// One newcomer from its own loopback address (or all from 127.0.0.1, friends
// behind one router): connect, log in with the password, leave. Eight
// newcomers to a /24, so that the places each network may hold before login
// do not turn the storm into refusals.
asio::awaitable<void> storm_login(Udp::endpoint at, std::string fp, int n, std::shared_ptr<Storm> counts,
                                  std::shared_ptr<std::atomic<int>> left, bool one_address) {
  const auto network = static_cast<std::uint32_t>(1 + n / 8), host = static_cast<std::uint32_t>(1 + n % 8);
  const auto from = one_address ? asio::ip::make_address_v4("127.0.0.1")
                                : asio::ip::make_address_v4(0x7F000000u | (network << 8) | host);
  auto socket = net::UdpSocket::bind(co_await asio::this_coro::executor, Udp::endpoint(from, 0));
  Client c;
  bool ok = false;
  if (socket) {
    // (Operations are made before they are awaited: GCC 12 mishandles
    // temporaries of class type inside a co_await expression.)
    const quic::ClientOptions options;
    auto connecting = quic::connect_over(*socket, at, fp, options);
    auto conn = co_await std::move(connecting);
    if (conn) {
      c.conn = std::move(*conn);
      auto login = log_in(c, 1000 + n, std::string(kPassword));
      ok = co_await std::move(login);
      (ok ? counts->admitted : counts->refused).fetch_add(1);
      link::close(c.conn.link, 0, "storm over");
    }
  }
  if (!socket || !c.conn.link) counts->failed.fetch_add(1);
  counts->last_ns.store(std::max(counts->last_ns.load(), now_ns()));
  left->fetch_sub(1);
}

// Rounds of kStormLogins logins at once until `until`.
asio::awaitable<void> storm(Udp::endpoint at, std::string fp, std::chrono::steady_clock::time_point until,
                            std::shared_ptr<Storm> counts, std::shared_ptr<std::atomic<int>> rounds) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  while (std::chrono::steady_clock::now() < until) {
    auto left = std::make_shared<std::atomic<int>>(kStormLogins);
    for (int i = 0; i < kStormLogins; ++i)
      asio::co_spawn(ex, storm_login(at, fp, i, counts, left, false), asio::detached);
    while (left->load() > 0) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    rounds->fetch_add(1);
  }
}

struct Window {
  double p99_ms = 0;
  std::size_t peak_kib = 0;
};

// One counting window over every listener, with the server's resident
// memory sampled every 20 ms.
asio::awaitable<Window> count_window(const Child& child, std::vector<std::shared_ptr<Client>>& all,
                                     std::chrono::milliseconds length) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (auto& c : all) {
    std::lock_guard lock(c->m);
    c->latency_ns.clear();
  }
  for (auto& c : all) c->counting.store(true);
  Window w;
  const auto end = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < end) {
    w.peak_kib = std::max(w.peak_kib, resident_kib(child.pid));
    t.expires_after(20ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  std::vector<std::int64_t> lat;
  for (auto& c : all) {
    c->counting.store(false);
    std::lock_guard lock(c->m);
    lat.insert(lat.end(), c->latency_ns.begin(), c->latency_ns.end());
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) w.p99_ms = lat[lat.size() * 99 / 100] / 1e6;
  co_return w;
}

// The 64 listeners of the password server, logged in and listening; none
// when one fails.
asio::awaitable<std::vector<std::shared_ptr<Client>>> listeners(const Child& child) {
  const Udp::endpoint at(asio::ip::make_address("127.0.0.1"), child.port);
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<Client>> all;
  for (int i = 0; i < 64; ++i) {
    auto c = std::make_shared<Client>();
    auto connecting = quic::connect(at, child.fingerprint);
    auto conn = co_await std::move(connecting);
    if (!conn) {
      std::fprintf(stderr, "connect failed\n");
      co_return std::vector<std::shared_ptr<Client>>{};
    }
    c->conn = std::move(*conn);
    auto login = log_in(*c, i, std::string(kPassword));
    if (!co_await std::move(login)) {
      std::fprintf(stderr, "login failed\n");
      co_return std::vector<std::shared_ptr<Client>>{};
    }
    asio::co_spawn(ex, drain_control(c), asio::detached);
    asio::co_spawn(ex, receive(c), asio::detached);
    all.push_back(c);
  }
  co_return all;
}

asio::awaitable<void> measure_storm(const Child& child, asio::any_io_executor storm_ex, Window& quiet, Window& loud,
                                    std::shared_ptr<Storm> counts, std::shared_ptr<std::atomic<int>> rounds) {
  const Udp::endpoint at(asio::ip::make_address("127.0.0.1"), child.port);
  auto ex = co_await asio::this_coro::executor;
  auto joining = listeners(child);
  auto all = co_await std::move(joining);
  if (all.empty()) co_return;
  const auto talk_end = std::chrono::steady_clock::now() + kWarmUp + 2 * kStormWindow + 1s;
  for (int i = 0; i < 8; ++i) asio::co_spawn(ex, speak(all[static_cast<std::size_t>(i)], talk_end), asio::detached);
  asio::steady_timer t(ex);
  t.expires_after(kWarmUp);
  co_await t.async_wait(asio::use_awaitable);
  auto quiet_window = count_window(child, all, kStormWindow);
  quiet = co_await std::move(quiet_window);
  asio::co_spawn(storm_ex,
                 storm(at, child.fingerprint, std::chrono::steady_clock::now() + kStormWindow, counts, rounds),
                 asio::detached);
  auto loud_window = count_window(child, all, kStormWindow);
  loud = co_await std::move(loud_window);
  // The last round on its way out.
  while (std::chrono::steady_clock::now() < talk_end) {
    t.expires_after(100ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  for (auto& c : all) link::close(c->conn.link, 0, "bench over");
}

// The listeners' loop runs `measure` on client threads; the newcomers' own
// handshakes, key pairs and proofs run on threads of their own: on the
// listeners' threads they would queue ahead of the voice being measured, a
// cost of this program and not of the server.
void run_with_newcomers(const std::function<asio::awaitable<void>(asio::any_io_executor)>& measure,
                        std::chrono::seconds limit) {
  asio::io_context io, newcomer_io;
  auto newcomer_work = asio::make_work_guard(newcomer_io);
  asio::co_spawn(io, measure(newcomer_io.get_executor()), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < client_threads(); ++i) threads.emplace_back([&io, limit] { io.run_for(limit); });
  std::vector<std::thread> newcomer_threads;
  for (int i = 0; i < 2; ++i) newcomer_threads.emplace_back([&newcomer_io, limit] { newcomer_io.run_for(limit); });
  for (auto& t : threads) t.join();
  newcomer_work.reset();
  newcomer_io.stop();
  for (auto& t : newcomer_threads) t.join();
}

void storm_report() {
  auto child = spawn(Mode::locked);
  Window quiet, loud;
  auto counts = std::make_shared<Storm>();
  auto rounds = std::make_shared<std::atomic<int>>(0);
  run_with_newcomers(
      [&](asio::any_io_executor newcomers) { return measure_storm(child, newcomers, quiet, loud, counts, rounds); },
      60s);
  stop(child);
  std::printf("\nlogin storm: 64 clients, 8 senders, %d right-password logins at once from %d addresses, %lld ms\n",
              kStormLogins, kStormLogins, static_cast<long long>(kStormWindow.count()));
  std::printf("  storm: %d rounds, %d logged in, %d refused, %d not connected\n", rounds->load(),
              counts->admitted.load(), counts->refused.load(), counts->failed.load());
  std::printf("  listeners' latency p99: quiet %.3f ms, storm %.3f ms: %.3f ms added (target under 2 ms)\n",
              quiet.p99_ms, loud.p99_ms, loud.p99_ms - quiet.p99_ms);
  std::printf("  server's peak resident memory: quiet %.1f MiB, storm %.1f MiB: %.1f MiB more (target under 64 MB)\n",
              quiet.peak_kib / 1024.0, loud.peak_kib / 1024.0,
              (static_cast<double>(loud.peak_kib) - static_cast<double>(quiet.peak_kib)) / 1024.0);
}

}  // namespace

// ---- friends behind one router ----

constexpr int kCrowdLogins = 32;
constexpr int kManyLogins = 64;
constexpr auto kCrowdWindow = 10000ms;  // the login's deadline

struct CrowdRun {
  int admitted = 0, refused = 0, failed = 0;
  double last_ms = 0;  // from the start to the last answer
  Window window;
};

// `logins` right-password logins at once from 127.0.0.1 while the
// listeners talk, `busy` loops on the server's CPUs meanwhile.
asio::awaitable<CrowdRun> crowd(const Child& child, asio::any_io_executor crowd_ex,
                                std::vector<std::shared_ptr<Client>>& all, int busy, int logins = kCrowdLogins) {
  const Udp::endpoint at(asio::ip::make_address("127.0.0.1"), child.port);
  BusyLoops loops(busy, cpus().servers);
  auto counts = std::make_shared<Storm>();
  auto left = std::make_shared<std::atomic<int>>(logins);
  const auto started = now_ns();
  for (int i = 0; i < logins; ++i)
    asio::co_spawn(crowd_ex, storm_login(at, child.fingerprint, i, counts, left, true), asio::detached);
  auto counting = count_window(child, all, kCrowdWindow);
  CrowdRun r;
  r.window = co_await std::move(counting);
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (left->load() > 0) {
    t.expires_after(20ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  r.admitted = counts->admitted.load();
  r.refused = counts->refused.load();
  r.failed = counts->failed.load();
  r.last_ms = static_cast<double>(counts->last_ns.load() - started) / 1e6;
  co_return r;
}

asio::awaitable<void> measure_crowd(const Child& child, asio::any_io_executor crowd_ex, Window& quiet, CrowdRun& calm,
                                    CrowdRun& loaded, CrowdRun& many) {
  auto joining = listeners(child);
  auto all = co_await std::move(joining);
  if (all.empty()) co_return;
  const auto talk_end = std::chrono::steady_clock::now() + kWarmUp + 6 * kCrowdWindow;
  for (int i = 0; i < 8; ++i) asio::co_spawn(co_await asio::this_coro::executor,
                                             speak(all[static_cast<std::size_t>(i)], talk_end), asio::detached);
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(kWarmUp);
  co_await t.async_wait(asio::use_awaitable);
  auto quiet_window = count_window(child, all, kCrowdWindow);
  quiet = co_await std::move(quiet_window);
  auto first = crowd(child, crowd_ex, all, 0);
  calm = co_await std::move(first);
  auto second = crowd(child, crowd_ex, all, 4);
  loaded = co_await std::move(second);
  auto third = crowd(child, crowd_ex, all, 0, kManyLogins);
  many = co_await std::move(third);
  for (auto& c : all) link::close(c->conn.link, 0, "bench over");
}

void crowd_report() {
  auto child = spawn(Mode::locked);
  Window quiet;
  CrowdRun calm, loaded, many;
  run_with_newcomers(
      [&](asio::any_io_executor newcomers) { return measure_crowd(child, newcomers, quiet, calm, loaded, many); },
      120s);
  stop(child);
  std::printf("\nfriends behind one router: 64 clients, 8 senders, %d right-password logins at once from one address\n",
              kCrowdLogins);
  for (const auto* r : {&calm, &loaded})
    std::printf("  %s: %d logged in, %d refused, %d not connected (target all in); last in after %.0f ms (target "
                "within %s)\n",
                r == &calm ? "quiet host" : "4 busy loops on the server's CPUs", r->admitted, r->refused, r->failed,
                r->last_ms, r == &calm ? "5 s" : "the 10 s login deadline");
  std::printf("  listeners' latency p99: quiet %.3f ms, during the logins %.3f ms: %.3f ms added (target under 2 ms)\n",
              quiet.p99_ms, calm.window.p99_ms, calm.window.p99_ms - quiet.p99_ms);
  std::printf("  %d at once, quiet host: %d logged in, %d refused, %d not connected (target all in: %s); last in after "
              "%.0f ms (target within 5 s: %s)\n",
              kManyLogins, many.admitted, many.refused, many.failed, met(many.admitted == kManyLogins), many.last_ms,
              met(many.admitted == kManyLogins && many.last_ms < 5000));
}

// ---- a right login during a wrong-password storm ----

constexpr int kGuessers = 80, kGuessesInFlight = 5, kRightLogins = 5;
constexpr auto kRightLoginEvery = 4s;

// One login from `from` on a socket of its own: whether it got in.
asio::awaitable<bool> login_from(Udp::endpoint at, std::string fp, asio::ip::address from, int n, std::string password) {
  auto socket = net::UdpSocket::bind(co_await asio::this_coro::executor, Udp::endpoint(from, 0));
  if (!socket) co_return false;
  const quic::ClientOptions options;
  auto connecting = quic::connect_over(*socket, at, fp, options);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return false;
  Client c;
  c.conn = std::move(*conn);
  auto login = log_in(c, n, std::move(password));
  const bool in = co_await std::move(login);
  link::close(c.conn.link, 0, "bench over");
  co_return in;
}

// One guess after another from `from` until `stop`; after a quick refusal
// (no check, the address is at its limit) it knocks again a moment later.
asio::awaitable<void> keep_guessing(Udp::endpoint at, std::string fp, asio::ip::address from, int n,
                                    const std::atomic<bool>& stop) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!stop.load()) {
    const auto started = std::chrono::steady_clock::now();
    auto guess = login_from(at, fp, from, n, "not the password");
    (void)co_await std::move(guess);
    if (std::chrono::steady_clock::now() - started < 100ms) {
      pause.expires_after(250ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
}

// The right password from `from`, asked again with back-off as the client
// does within its 10 s: the time to an AuthResult, none when it never came.
asio::awaitable<std::optional<double>> right_login(Udp::endpoint at, std::string fp, asio::ip::address from, int n) {
  const auto started = std::chrono::steady_clock::now();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (auto wait = 250ms; std::chrono::steady_clock::now() - started < 10s; wait *= 2) {
    auto login = login_from(at, fp, from, n, std::string(kPassword));
    if (co_await std::move(login))
      co_return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    pause.expires_after(wait);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return std::nullopt;
}

void guess_storm_report() {
  auto child = spawn(Mode::locked);
  const Udp::endpoint at(asio::ip::make_address("127.0.0.1"), child.port);
  std::atomic<bool> over{false};
  // A thread for each guessing address, its guesses on its own sockets.
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuessers; ++i)
    guessers.emplace_back([&, i] {
      asio::io_context io;
      const auto from = asio::ip::make_address("127.0." + std::to_string(60 + i / 10) + "." + std::to_string(1 + i % 10));
      for (int k = 0; k < kGuessesInFlight; ++k)
        asio::co_spawn(io, keep_guessing(at, child.fingerprint, from, 2000 + i, over), asio::detached);
      io.run_for(std::chrono::seconds(120));
    });
  std::vector<std::optional<double>> times;
  for (int r = 0; r < kRightLogins; ++r) {
    std::this_thread::sleep_for(r == 0 ? 500ms : kRightLoginEvery);
    std::optional<double> took;
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto op = right_login(at, child.fingerprint, asio::ip::make_address("127.0." + std::to_string(70 + r) + ".1"), r);
      took = co_await std::move(op);
    }, asio::detached);
    io.run_for(std::chrono::seconds(30));
    times.push_back(took);
  }
  over = true;
  for (auto& t : guessers) t.join();
  stop(child);
  std::printf("\nright logins during a wrong-password storm: %d addresses in 8 /24s, %d guesses each in flight\n",
              kGuessers, kGuessesInFlight);
  bool all = true;
  double worst = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (times[i]) std::printf("  login %zu: in after %.0f ms\n", i + 1, *times[i]);
    else std::printf("  login %zu: not in\n", i + 1);
    all = all && times[i];
    if (times[i]) worst = std::max(worst, *times[i]);
  }
  std::printf("  every one in: %s; the slowest %.0f ms (target under 5 s: %s)\n", met(all), worst,
              met(all && worst < 5000));
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]).starts_with("--serve")) {
    const std::string_view m = argv[1];
    return serve(m == "--serve-bare" ? Mode::bare : m == "--serve-locked" ? Mode::locked : Mode::server,
                 std::atoi(argv[2]));
  }
  const bool storm_only = argc == 2 && std::string_view(argv[1]) == "--storm";
  const bool crowd_only = argc == 2 && std::string_view(argv[1]) == "--crowd";
  const bool guesses_only = argc == 2 && std::string_view(argv[1]) == "--guess-storm";
  const bool forward_only = argc == 2 && std::string_view(argv[1]) == "--forward";
  const bool memory_only = argc == 2 && std::string_view(argv[1]) == "--memory";
  // Memory of idle logged-in people first, while this process is still small.
  if (cpus().server) {
    ::sched_setaffinity(0, sizeof cpus().clients, &cpus().clients);
    std::printf("server on %d CPUs from CPU %d, clients on %d CPUs in %d threads\n", cpus().server_count,
                *cpus().server, cpus().client_count, client_threads());
  }
  if (storm_only) {
    storm_report();
    return 0;
  }
  if (crowd_only) {
    crowd_report();
    return 0;
  }
  if (guesses_only) {
    guess_storm_report();
    return 0;
  }
  if (forward_only) {
    for (const bool in_phase : {false, true}) {
      report(64, 8, 3, in_phase);
      report(256, 16, 3, in_phase);
    }
    return 0;
  }
  auto child = spawn(Mode::server);
  auto f = drive(child, true, 256, 0);
  stop(child);
  const double per = (static_cast<double>(f.rss_idle_kib) - static_cast<double>(f.rss_empty_kib)) / 256.0;
  std::printf("server resident memory: %zu KiB empty (%zu KiB before its first client), %zu KiB with 256 idle clients: "
              "%.1f KiB each (target at most 55 KiB)\n",
              f.rss_empty_kib, f.rss_cold_kib, f.rss_idle_kib, per);
  // The same connections to the bare endpoint: what QUIC alone keeps.
  auto bare = spawn(Mode::bare);
  auto g = drive(bare, false, 256, 0);
  stop(bare);
  std::printf("bare endpoint: %.1f KiB per connection\n",
              (static_cast<double>(g.rss_idle_kib) - static_cast<double>(g.rss_empty_kib)) / 256.0);
  if (memory_only) return 0;
  for (const bool in_phase : {false, true}) {
    report(64, 8, 3, in_phase);
    report(256, 16, 3, in_phase);
  }
  storm_report();
  crowd_report();
  guess_storm_report();
  return 0;
}
