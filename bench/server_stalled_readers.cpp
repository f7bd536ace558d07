// Chat past clients that never read, against the korvan-server program as a
// user starts it: 60 clients log in from addresses of their own and then
// read nothing on their control stream (their QUIC stacks go on taking and
// acknowledging packets until their windows are full), while 4 members in
// the same channel chat 40 lines a second each, about 3.6 KB a line, and
// talk, and 6 more clients only read. Every client has a stack, socket and
// thread of its own, as a program of its own would: what one does never
// delays another.
//
// Rows: the members and readers alone; the same with the 60 reading; with
// the 60 not reading; and that again with lines of 60000 bytes, 40 a second
// in all (not when --line is given). Printed for each: the members' and the readers' chat
// delay p99 in each 5 s of sending (the worst against its target), lines
// delivered, readers cut, when the non-readers were cut counted from the
// server's "send budget passed", stream bytes delivered to the clients that
// read per server CPU-second, and the server's peak resident memory; the
// non-readers' memory is their peak above the row where they read.
// Targets: chat p99 under 200 ms and within 50 ms of the members-only row's,
// every line delivered, no reader cut, every non-reader cut within 10 s of
// the budget being passed, the non-readers' memory under the budget.
//
// BENCH_SERVER_CPUS (a taskset list) keeps the server to those CPUs; with
// --busy one spinning process is pinned beside it on each of them, as the
// games on a LAN party's server PC would be.
//
// Options: --stalled N (60), --readers N (6), --rate LINES (a second, over
// all members: 160), --seconds S (30), --window BYTES (the non-readers'
// receive windows; the client's defaults when not given), --line BYTES
// (3600; up to about 60000), --only-stalled (no rows without them or with
// them reading), --busy.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvan/crypto/identity.hpp"
#include "korvan/crypto/mls/messages.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/net/udp_socket.hpp"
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
using Steady = std::chrono::steady_clock;

constexpr int kMembers = 4;
constexpr std::size_t kLongLine = 60000;  // near the largest a control frame takes
constexpr double kLongLineRate = 40;      // lines a second over all members: 2.4 MB/s
constexpr std::uint32_t kLobby = 1;
constexpr std::uint16_t kTooMany = 259;

struct Options {
  int stalled = 60;
  int readers = 6;
  double rate = 160;
  int seconds = 30;
  std::optional<std::uint64_t> window;
  std::size_t line = 3600;
  bool only_stalled = false;
  bool busy = false;
};

constexpr double kP99Target = 200;       // ms
constexpr double kAboveQuiet = 50;       // ms over the members-only row
constexpr double kCutWithin = 10;        // s after the budget was passed

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

// ---- the program ----

struct Program {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string fingerprint;
  std::filesystem::path dir;
};

// Whether the program has said that its send budget was passed.
bool budget_passed(const Program& p) {
  std::ifstream f(p.dir / "out");
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  return text.find("send budget passed") != std::string::npos;
}

// One spinning process on each CPU of the list, as busy as a game.
std::vector<pid_t> start_busy(const char* cpus) {
  std::vector<pid_t> out;
  std::string list = cpus;
  for (std::size_t at = 0; at < list.size();) {
    auto comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    auto item = list.substr(at, comma - at);
    at = comma + 1;
    int first = 0, last = 0;
    if (auto dash = item.find('-'); dash != std::string::npos) {
      first = std::stoi(item.substr(0, dash));
      last = std::stoi(item.substr(dash + 1));
    } else {
      first = last = std::stoi(item);
    }
    for (int cpu = first; cpu <= last; ++cpu) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
        std::atomic<std::uint64_t> n{0};
        for (;;) n.fetch_add(1, std::memory_order_relaxed);
      }
      out.push_back(pid);
    }
  }
  return out;
}

// Started as a user starts it, in a fresh data folder; its port and
// fingerprint read from what it prints.
Program start_program() {
  Program p;
  char tmpl[] = "/tmp/korvan-stalled-XXXXXX";
  p.dir = ::mkdtemp(tmpl);
  const std::string out = (p.dir / "out").string();
  p.pid = ::fork();
  if (p.pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::setenv("XDG_DATA_HOME", (p.dir / "xdg").c_str(), 1);
    ::unsetenv("KORVAN_PASSWORD");
    const std::string data = (p.dir / "data").string();
    // BENCH_SERVER_CPUS (a taskset list) keeps the server to a few CPUs, as a small host would.
    if (const char* cpus = std::getenv("BENCH_SERVER_CPUS"))
      ::execlp("taskset", "taskset", "-c", cpus, KORVAN_SERVER_PROGRAM, "--data-dir", data.c_str(), "--bind",
               "127.0.0.1:0", "--no-lan", "--no-web", "--no-admin", nullptr);
    ::execl(KORVAN_SERVER_PROGRAM, KORVAN_SERVER_PROGRAM, "--data-dir", data.c_str(), "--bind", "127.0.0.1:0",
            "--no-lan", "--no-web", "--no-admin", nullptr);
    std::_Exit(127);
  }
  // What it prints goes on to a file, which it may write to as long as it runs.
  std::string text;
  for (int i = 0; i < 1000 && text.find("Stop:") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream f(out);
    text.assign(std::istreambuf_iterator<char>(f), {});
  }
  if (auto at = text.find("listening on UDP 127.0.0.1:"); at != std::string::npos)
    p.port = static_cast<std::uint16_t>(std::stoi(text.substr(at + 27)));
  if (auto at = text.find("Fingerprint: "); at != std::string::npos)
    p.fingerprint = text.substr(at + 13, text.find('\n', at) - at - 13);
  return p;
}

void stop_program(const Program& p) {
  ::kill(p.pid, SIGTERM);
  ::waitpid(p.pid, nullptr, 0);
  std::filesystem::remove_all(p.dir);
}

// ---- clients ----

struct Client {
  quic::Connected conn;
  control::Stream stream;
};

asio::awaitable<bool> log_in(Client& c, Udp::endpoint at, std::string fp, asio::ip::address from,
                             quic::ClientOptions options, std::string name) {
  auto socket = net::UdpSocket::bind(co_await asio::this_coro::executor, Udp::endpoint(from, 0));
  if (!socket) co_return false;
  auto connecting = quic::connect_over(*socket, at, fp, options);
  auto conn = co_await std::move(connecting);
  if (!conn) {
    std::fprintf(stderr, "connect failed: %s\n", conn.error().text().c_str());
    co_return false;
  }
  c.conn = std::move(*conn);
  co_return co_await bench::native_log_in(c.conn, c.stream, std::move(name));
}

struct Reading : Client {
  std::atomic<std::uint64_t> bytes{0};  // of the lines received
};

asio::awaitable<void> drain(std::shared_ptr<Reading> c) {
  for (;;) {
    auto e = co_await control::recv(c->stream.reader);
    if (!e || !*e) co_return;
    if (const auto* line = (*e)->get<proto::Mls>()) c->bytes.fetch_add(line->message.size());
  }
}

// A chat line as the server sees one: an MLS application message it cannot
// read, with its sender, number and sending time where the server leaves them.
Bytes chat_line(int member, std::uint32_t n, std::size_t size) {
  mls::PrivateMessage pm;
  pm.group_id = Bytes(16, 7);
  pm.epoch = 1;
  pm.encrypted_sender_data = Bytes(8, 1);
  pm.ciphertext = Bytes(size, 0x5A);
  ByteWriter w(pm.authenticated_data);
  w.u32(static_cast<std::uint32_t>(member));
  w.u32(n);
  w.u64(static_cast<std::uint64_t>(now_ns()));
  Bytes out;
  ByteWriter ow(out);
  mls::encode(ow, mls::MlsMessage{pm});
  return out;
}

struct Member : Client {
  int index = 0;
  std::atomic<bool> counting{false};
  std::mutex m;
  std::vector<std::pair<std::int64_t, std::int64_t>> delays_ns;  // sending time and delay, under m
  std::atomic<int> sent{0}, refused{0}, received{0};
  std::atomic<std::uint64_t> bytes{0};  // of the lines received
  std::vector<std::uint32_t> rtt_ms;  // the server's measures of every session's round trip, under m
};

asio::awaitable<void> read_chat(std::shared_ptr<Member> m) {
  for (;;) {
    auto e = co_await control::recv(m->stream.reader);
    if (!e || !*e) co_return;
    if (const auto* err = (*e)->get<proto::Error>()) {
      if (err->code == kTooMany) m->refused.fetch_add(1);
      continue;
    }
    if (const auto* st = (*e)->get<proto::Stats>()) {
      std::lock_guard lock(m->m);
      m->rtt_ms.push_back(st->rtt_ms);
      continue;
    }
    const auto* line = (*e)->get<proto::Mls>();
    if (!line) continue;
    auto decoded = mls::decode_all<mls::MlsMessage>(line->message);
    if (!decoded) continue;
    const auto* pm = std::get_if<mls::PrivateMessage>(&decoded->body);
    if (!pm) continue;
    ByteReader r(pm->authenticated_data);
    std::uint32_t member = 0, n = 0;
    std::uint64_t sent = 0;
    if (!r.read_u32(member) || !r.read_u32(n) || !r.read_u64(sent)) continue;
    const auto delay = now_ns() - static_cast<std::int64_t>(sent);
    m->received.fetch_add(1);
    m->bytes.fetch_add(line->message.size());
    std::lock_guard lock(m->m);
    m->delays_ns.emplace_back(static_cast<std::int64_t>(sent), delay);
  }
}

// Lines at a steady rate, whatever the answers, and a voice frame every 20 ms.
asio::awaitable<void> chat(std::shared_ptr<Member> m, double per_second, std::size_t line, Steady::time_point until) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto line_every = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / per_second));
  auto next_line = Steady::now() + line_every * m->index / kMembers;
  auto next_voice = Steady::now();
  std::uint32_t n = 0, rid = 100;
  std::uint16_t seq = 0;
  while (Steady::now() < until) {
    if (Steady::now() >= next_voice) {
      Bytes d(120, 0x33);
      d[0] = 0;
      d[1] = 0;
      d[6] = static_cast<std::uint8_t>(seq >> 8);
      d[7] = static_cast<std::uint8_t>(seq);
      ++seq;
      (void)link::send_datagram(m->conn.link, d);
      next_voice += 20ms;
    }
    if (Steady::now() >= next_line) {
      auto env = proto::Envelope::of(proto::Mls{kLobby, chat_line(m->index, n++, line), 1}, rid++);
      auto sending = control::send(m->stream.send, env);
      if (!co_await std::move(sending)) co_return;
      m->sent.fetch_add(1);
      next_line += line_every;
    }
    t.expires_at(std::min(next_line, next_voice));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Chat delays as one kind of client saw them.
struct Delays {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  std::vector<double> p99_by_5s;  // of the lines sent in each 5 s
  double worst_5s() const { return p99_by_5s.empty() ? 0 : *std::max_element(p99_by_5s.begin(), p99_by_5s.end()); }
};

struct Figures {
  Delays members, readers;
  int sent = 0, refused = 0, received = 0, expected = 0;
  int stalled_in = 0, cut_off = 0, readers_in = 0, readers_cut = 0;
  double passed_s = -1;  // when the server said its budget was passed
  double first_cut_s = -1, last_cut_s = -1;
  std::size_t peak_kib = 0;
  double cpu_s = 0;
  std::uint64_t bytes_read = 0;  // lines' bytes that the clients which read took
  std::vector<std::uint32_t> rtt_ms;  // the round trips the server measured to its clients
};

// A client on a stack and thread of its own, as a program of its own would
// be: what another client does never delays it.
template <class C>
class OwnStack {
 public:
  OwnStack() = default;
  ~OwnStack() { stop(); }
  OwnStack(const OwnStack&) = delete;
  OwnStack& operator=(const OwnStack&) = delete;

  // Logs in from `from`, then runs `then(client)` on the stack when it could.
  template <class Then>
  bool log_in(Udp::endpoint at, const std::string& fp, asio::ip::address from, quic::ClientOptions options,
              std::string name, Then then) {
    std::promise<bool> in;
    asio::co_spawn(io_, [&, name = std::move(name)]() mutable -> asio::awaitable<void> {
      auto login = ::log_in(*client, at, fp, from, options, std::move(name));
      const bool ok = co_await std::move(login);
      if (ok) then(client);
      in.set_value(ok);
    }, asio::detached);
    return in.get_future().get();
  }
  asio::io_context& io() { return io_; }
  // Closes the client's link and stops its stack; what it counted stays.
  void stop() {
    if (!thread_.joinable()) return;
    std::promise<void> closed;
    asio::post(io_, [&] {
      if (client->conn.link) link::close(client->conn.link, 0, "bench over");
      closed.set_value();
    });
    closed.get_future().wait();
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);

 public:
  const std::shared_ptr<C> client = std::make_shared<C>();

 private:
  std::thread thread_{[this] { io_.run(); }};
};

Delays delays_of(const std::vector<const Member*>& who, std::int64_t t0, int seconds) {
  Delays d;
  std::vector<std::int64_t> all;
  std::vector<std::vector<std::int64_t>> by_5s(static_cast<std::size_t>(seconds / 5 + 2));
  for (const auto* m : who)
    for (auto [at, delay] : m->delays_ns) {
      all.push_back(delay);
      by_5s[std::min(by_5s.size() - 1, static_cast<std::size_t>(std::max<std::int64_t>(0, at - t0) / 5'000'000'000))]
          .push_back(delay);
    }
  for (auto& b : by_5s) {
    if (b.empty()) continue;
    std::sort(b.begin(), b.end());
    d.p99_by_5s.push_back(b[b.size() * 99 / 100] / 1e6);
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    d.p50_ms = all[all.size() / 2] / 1e6;
    d.p99_ms = all[all.size() * 99 / 100] / 1e6;
    d.max_ms = all.back() / 1e6;
  }
  return d;
}

bool link_ended(const Client& c) { return c.conn.link && link::close_reason(c.conn.link).has_value(); }

// With `reading`, the same clients log in and read all that comes.
Figures run(const Options& o, int stalled_count, bool reading) {
  Figures f;
  auto program = start_program();
  if (program.port == 0) {
    std::fprintf(stderr, "the server did not start\n");
    std::exit(2);
  }
  const Udp::endpoint at(asio::ip::make_address("127.0.0.1"), program.port);
  std::fprintf(stderr, "server on port %u\n", program.port);

  // The non-readers, each on a stack and thread of its own: their endpoints
  // take packets, nothing reads their control streams (or, as readers,
  // everything is read).
  std::vector<std::unique_ptr<OwnStack<Reading>>> stalled;
  for (int i = 0; i < stalled_count; ++i) {
    auto& c = stalled.emplace_back(std::make_unique<OwnStack<Reading>>());
    quic::ClientOptions options;
    if (o.window) options.transport.stream_window = options.transport.connection_window = *o.window;
    const auto from = asio::ip::make_address_v4(0x7F000000u | (static_cast<std::uint32_t>(2 + i / 200) << 8) |
                                                static_cast<std::uint32_t>(1 + i % 200));
    auto& io = c->io();
    if (c->log_in(at, program.fingerprint, from, options, "still " + std::to_string(i), [&io, reading](auto client) {
          if (reading) asio::co_spawn(io, drain(client), asio::detached);
        }))
      ++f.stalled_in;
  }
  std::fprintf(stderr, "%d non-readers in\n", f.stalled_in);

  // Members chat; readers, with the same delay measure, only read.
  std::vector<std::unique_ptr<OwnStack<Member>>> members, readers;
  const auto start = Steady::now();
  {
    bool ok = true;
    for (int i = 0; i < kMembers + o.readers && ok; ++i) {
      auto& list = i < kMembers ? members : readers;
      auto& m = list.emplace_back(std::make_unique<OwnStack<Member>>());
      m->client->index = i;
      const auto from = asio::ip::make_address_v4(0x7F000000u | (10u << 8) | static_cast<std::uint32_t>(1 + i));
      auto& io = m->io();
      ok = m->log_in(at, program.fingerprint, from, quic::ClientOptions{},
                     (i < kMembers ? "member " : "reader ") + std::to_string(i),
                     [&io](auto member) { asio::co_spawn(io, read_chat(member), asio::detached); });
      if (ok && i >= kMembers) ++f.readers_in;
    }
    // Everyone hears every line: the chat begins once all are in.
    const auto until = Steady::now() + std::chrono::seconds(o.seconds);
    if (ok)
      for (auto& m : members)
        asio::co_spawn(m->io(), chat(m->client, o.rate / kMembers, o.line, until), asio::detached);
    if (!ok) std::fprintf(stderr, "a member or reader could not log in\n");
    // Watch the non-readers for the server's cut, and the server's memory.
    const auto end = start + std::chrono::seconds(o.seconds) + 3s;
    std::vector<bool> cut(stalled.size(), false);
    while (Steady::now() < end) {
      std::this_thread::sleep_for(100ms);
      f.peak_kib = std::max(f.peak_kib, resident_kib(program.pid));
      const double s = std::chrono::duration<double>(Steady::now() - start).count();
      if (f.passed_s < 0 && budget_passed(program)) f.passed_s = s;
      // A link's end is read from any thread.
      for (std::size_t i = 0; i < stalled.size(); ++i)
        if (!cut[i] && link_ended(*stalled[i]->client)) {
          cut[i] = true;
          ++f.cut_off;
          if (f.first_cut_s < 0) f.first_cut_s = s;
          f.last_cut_s = s;
        }
    }
    f.cpu_s = cpu_seconds(program.pid);
    for (auto& r : readers) f.readers_cut += link_ended(*r->client) ? 1 : 0;
  }
  for (auto& m : members) m->stop();
  for (auto& r : readers) r->stop();
  for (auto& c : stalled) c->stop();
  stop_program(program);

  const auto t0 = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  std::vector<const Member*> ms, rs;
  for (auto& own : members) {
    auto& m = own->client;
    ms.push_back(m.get());
    f.sent += m->sent.load();
    f.refused += m->refused.load();
    f.received += m->received.load();
    f.bytes_read += m->bytes.load();
  }
  for (auto& own : readers) {
    rs.push_back(own->client.get());
    f.received += own->client->received.load();
    f.bytes_read += own->client->bytes.load();
  }
  for (auto& c : stalled) f.bytes_read += c->client->bytes.load();
  for (const auto* m : ms) f.rtt_ms.insert(f.rtt_ms.end(), m->rtt_ms.begin(), m->rtt_ms.end());
  std::sort(f.rtt_ms.begin(), f.rtt_ms.end());
  f.members = delays_of(ms, t0, o.seconds);
  f.readers = delays_of(rs, t0, o.seconds);
  f.expected = (f.sent - f.refused) * (kMembers - 1 + f.readers_in);
  return f;
}

const char* met(bool ok) { return ok ? "met" : "not met"; }

void print_delays(const char* who, const Delays& d, double target) {
  std::printf("  %s' chat delay p50 %.2f ms, p99 %.2f ms, max %.2f ms; p99 by 5 s of sending (ms):", who, d.p50_ms,
              d.p99_ms, d.max_ms);
  for (auto v : d.p99_by_5s) std::printf(" %.0f", v);
  std::printf("; worst %.1f ms (target under %.0f ms: %s)\n", d.worst_5s(), target, met(d.worst_5s() < target));
}

// `quiet`: the worst 5 s p99 of the run without the others, which the
// others may raise by at most kAboveQuiet.
void print(const char* what, const char* clients, const Options& o, const Figures& f, double quiet) {
  std::printf("%s: %d %s logged in, %d members and %d readers, %.0f lines a second of %zu bytes, %d s\n", what,
              f.stalled_in, clients, kMembers, f.readers_in, o.rate, o.line, o.seconds);
  const double target = std::min(kP99Target, quiet + kAboveQuiet);
  print_delays("members", f.members, target);
  print_delays("readers", f.readers, target);
  std::printf("  lines sent %d, refused %d, delivered %d of %d (target all: %s)\n", f.sent, f.refused, f.received,
              f.expected, met(f.refused == 0 && f.received == f.expected));
  std::printf("  readers cut %d of %d (target 0: %s)\n", f.readers_cut, f.readers_in, met(f.readers_cut == 0));
  if (f.stalled_in > 0) {
    if (f.passed_s >= 0)
      std::printf("  send budget passed at %.1f s\n", f.passed_s);
    else
      std::printf("  send budget never passed\n");
    if (f.cut_off > 0)
      std::printf("  %s cut off: %d of %d, first at %.1f s, last at %.1f s", clients, f.cut_off, f.stalled_in,
                  f.first_cut_s, f.last_cut_s);
    else
      std::printf("  %s cut off: none", clients);
    if (std::strcmp(clients, "non-readers") == 0) {
      if (f.passed_s >= 0)
        std::printf(" (target all within %.0f s of the budget being passed: %s)", kCutWithin,
                    met(f.cut_off == f.stalled_in && f.last_cut_s - f.passed_s < kCutWithin));
      else
        std::printf(" (target within %.0f s of the budget being passed: not measured, it was not passed)", kCutWithin);
    }
    std::printf("\n");
  }
  std::printf("  stream bytes delivered to the clients that read: %.1f MB, %.1f MB per server CPU-second\n",
              static_cast<double>(f.bytes_read) / 1e6, f.cpu_s > 0 ? static_cast<double>(f.bytes_read) / 1e6 / f.cpu_s : 0);
  if (!f.rtt_ms.empty())
    std::printf("  round trips the server measured to its clients: median %u ms, p99 %u ms, max %u ms\n",
                f.rtt_ms[f.rtt_ms.size() / 2], f.rtt_ms[f.rtt_ms.size() * 99 / 100], f.rtt_ms.back());
  std::printf("  server's peak resident memory %.1f MiB, CPU %.1f s\n", f.peak_kib / 1024.0, f.cpu_s);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool line_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string("0"); };
    if (a == "--stalled") o.stalled = std::stoi(next());
    else if (a == "--readers") o.readers = std::stoi(next());
    else if (a == "--rate") o.rate = std::stod(next());
    else if (a == "--seconds") o.seconds = std::stoi(next());
    else if (a == "--window") o.window = std::stoull(next());
    else if (a == "--line") {
      o.line = std::stoull(next());
      line_given = true;
    }
    else if (a == "--only-stalled") o.only_stalled = true;
    else if (a == "--busy") o.busy = true;
  }
  const char* cpus = std::getenv("BENCH_SERVER_CPUS");
  std::vector<pid_t> busy;
  if (o.busy) {
    if (!cpus) {
      std::fprintf(stderr, "--busy needs BENCH_SERVER_CPUS\n");
      return 2;
    }
    busy = start_busy(cpus);
  }
  std::printf("server on CPUs %s, %s\n", cpus ? cpus : "all", busy.empty() ? "quiet" : "beside a busy loop on each");
  std::optional<Figures> alone, reading;
  // Without the members-only row the delay target is the absolute one.
  double quiet = kP99Target;
  if (!o.only_stalled) {
    alone = run(o, 0, false);
    quiet = std::max(alone->members.worst_5s(), alone->readers.worst_5s());
    print("without non-readers", "clients", o, *alone, quiet);
    reading = run(o, o.stalled, true);
    print("the same clients reading", "readers", o, *reading, quiet);
  }
  const auto stalled = run(o, o.stalled, false);
  print("with non-readers", "non-readers", o, stalled, quiet);
  if (!line_given) {
    Options long_lines = o;
    long_lines.line = kLongLine;
    long_lines.rate = std::min(o.rate, kLongLineRate);
    print("with non-readers, long lines", "non-readers", long_lines, run(long_lines, o.stalled, false), quiet);
  }
  for (auto pid : busy) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  const auto budget_mib = static_cast<double>(quic::SendBudget::kDefaultLimit >> 20);
  if (alone)
    std::printf("non-readers' peak resident memory above the members-only run: %.1f MiB\n",
                (static_cast<double>(stalled.peak_kib) - static_cast<double>(alone->peak_kib)) / 1024.0);
  if (reading) {
    const double above = (static_cast<double>(stalled.peak_kib) - static_cast<double>(reading->peak_kib)) / 1024.0;
    std::printf("non-readers' peak resident memory above the same clients reading: %.1f MiB (target under the "
                "%.0f MiB budget: %s)\n",
                above, budget_mib, met(above < budget_mib));
  }
  return 0;
}
