// Chat past clients that never read, against the korvan-server program as a
// user starts it: 20 clients log in from addresses of their own and then
// read nothing on their control stream (their QUIC stacks go on taking and
// acknowledging packets until their windows are full), while 4 members in
// the same channel chat 40 lines a second in all, about 3.6 KB each, and talk.
// Every client has a stack and thread of its own, as a program of its own
// would: what one does never delays another.
//
// Printed, for a run without the non-readers, one where the same clients log
// in and read, one where they stop reading, and that one again with lines of
// 60000 bytes (where a few non-readers fill the server's send window of each
// and the lines after it wait in their sessions' queues; not when --line is
// given): the members' chat delay p50,
// p99 and max, their lines refused with "too many messages", lines that
// never came, when the server cut the non-readers off, and the server's peak
// resident memory. What the non-readers hold is their peak above the run
// where they read: logged-in connections cost memory whether or not their
// peers read, the server-wide send budget bounds only what is held for
// peers that do not.
// Targets: with the non-readers, p99 under 50 ms and no line refused, and
// their memory above the readers' under the budget.
//
// Options: --stalled N (20), --rate LINES (40 a second, over all members),
// --seconds S (30), --window BYTES (the non-readers' receive windows; the
// client's defaults when not given), --line BYTES (3600; up to about
// 60000), --only-stalled (no run without them and none with them reading).
#include <fcntl.h>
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
constexpr std::uint32_t kLobby = 1;
constexpr std::uint16_t kTooMany = 259;

struct Options {
  int stalled = 20;
  double rate = 40;
  int seconds = 30;
  std::optional<std::uint64_t> window;
  std::size_t line = 3600;
  bool only_stalled = false;
};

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

asio::awaitable<void> drain(std::shared_ptr<Client> c) {
  for (;;) {
    auto e = co_await control::recv(c->stream.reader);
    if (!e || !*e) co_return;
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
};

asio::awaitable<void> read_chat(std::shared_ptr<Member> m) {
  for (;;) {
    auto e = co_await control::recv(m->stream.reader);
    if (!e || !*e) co_return;
    if (const auto* err = (*e)->get<proto::Error>()) {
      if (err->code == kTooMany) m->refused.fetch_add(1);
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

struct Figures {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  int sent = 0, refused = 0, received = 0, expected = 0;
  int stalled_in = 0, cut_off = 0;
  double first_cut_s = -1, last_cut_s = -1;
  std::size_t peak_kib = 0;
  double cpu_s = 0;
  std::vector<double> p99_by_5s;  // of the lines sent in each 5 s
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
  std::vector<std::unique_ptr<OwnStack<Client>>> stalled;
  for (int i = 0; i < stalled_count; ++i) {
    auto& c = stalled.emplace_back(std::make_unique<OwnStack<Client>>());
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

  std::vector<std::unique_ptr<OwnStack<Member>>> members;
  const auto start = Steady::now();
  {
    bool ok = true;
    for (int i = 0; i < kMembers && ok; ++i) {
      auto& m = members.emplace_back(std::make_unique<OwnStack<Member>>());
      m->client->index = i;
      const auto from = asio::ip::make_address_v4(0x7F000000u | (10u << 8) | static_cast<std::uint32_t>(1 + i));
      auto& io = m->io();
      ok = m->log_in(at, program.fingerprint, from, quic::ClientOptions{}, "member " + std::to_string(i),
                     [&io](auto member) { asio::co_spawn(io, read_chat(member), asio::detached); });
    }
    // Everyone hears every line: the chat begins once all are in.
    const auto until = Steady::now() + std::chrono::seconds(o.seconds);
    if (ok)
      for (auto& m : members)
        asio::co_spawn(m->io(), chat(m->client, o.rate / kMembers, o.line, until), asio::detached);
    if (!ok) std::fprintf(stderr, "a member could not log in\n");
    // Watch the non-readers for the server's cut, and the server's memory.
    const auto end = start + std::chrono::seconds(o.seconds) + 3s;
    std::vector<bool> cut(stalled.size(), false);
    while (Steady::now() < end) {
      std::this_thread::sleep_for(100ms);
      f.peak_kib = std::max(f.peak_kib, resident_kib(program.pid));
      // A link's end is read from any thread.
      std::vector<bool> now;
      for (auto& c : stalled) now.push_back(c->client->conn.link && link::close_reason(c->client->conn.link).has_value());
      const double s = std::chrono::duration<double>(Steady::now() - start).count();
      for (std::size_t i = 0; i < now.size(); ++i)
        if (now[i] && !cut[i]) {
          cut[i] = true;
          ++f.cut_off;
          if (f.first_cut_s < 0) f.first_cut_s = s;
          f.last_cut_s = s;
        }
    }
    f.cpu_s = cpu_seconds(program.pid);
  }
  for (auto& m : members) m->stop();
  for (auto& c : stalled) c->stop();
  stop_program(program);

  std::vector<std::int64_t> all;
  std::vector<std::vector<std::int64_t>> by_5s(static_cast<std::size_t>(o.seconds / 5 + 2));
  const auto t0 = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  for (auto& own : members) {
    auto& m = own->client;
    f.sent += m->sent.load();
    f.refused += m->refused.load();
    f.received += m->received.load();
    for (auto [at, d] : m->delays_ns) {
      all.push_back(d);
      by_5s[std::min(by_5s.size() - 1, static_cast<std::size_t>(std::max<std::int64_t>(0, at - t0) / 5'000'000'000))]
          .push_back(d);
    }
  }
  for (auto& b : by_5s) {
    std::sort(b.begin(), b.end());
    f.p99_by_5s.push_back(b.empty() ? 0.0 : b[b.size() * 99 / 100] / 1e6);
  }
  f.expected = (f.sent - f.refused) * (kMembers - 1);
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    f.p50_ms = all[all.size() / 2] / 1e6;
    f.p99_ms = all[all.size() * 99 / 100] / 1e6;
    f.max_ms = all.back() / 1e6;
  }
  return f;
}

void print(const char* what, const char* clients, const Options& o, const Figures& f) {
  std::printf("%s: %d %s logged in, %d members, %.0f lines a second of %zu bytes, %d s\n", what, f.stalled_in,
              clients, kMembers, o.rate, o.line, o.seconds);
  std::printf("  chat delay p50 %.2f ms, p99 %.2f ms, max %.2f ms (target p99 under 50 ms)\n", f.p50_ms, f.p99_ms,
              f.max_ms);
  std::printf("  lines sent %d, refused %d (target 0), delivered %d of %d\n", f.sent, f.refused, f.received,
              f.expected);
  if (f.stalled_in > 0) {
    if (f.cut_off > 0)
      std::printf("  %s cut off: %d, first at %.1f s, last at %.1f s\n", clients, f.cut_off, f.first_cut_s,
                  f.last_cut_s);
    else
      std::printf("  %s cut off: none\n", clients);
  }
  std::printf("  p99 by 5 s of sending (ms):");
  for (auto v : f.p99_by_5s) std::printf(" %.0f", v);
  std::printf("\n");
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
    else if (a == "--rate") o.rate = std::stod(next());
    else if (a == "--seconds") o.seconds = std::stoi(next());
    else if (a == "--window") o.window = std::stoull(next());
    else if (a == "--line") {
      o.line = std::stoull(next());
      line_given = true;
    }
    else if (a == "--only-stalled") o.only_stalled = true;
  }
  std::optional<Figures> alone, reading;
  if (!o.only_stalled) {
    alone = run(o, 0, false);
    print("without non-readers", "clients", o, *alone);
    reading = run(o, o.stalled, true);
    print("the same clients reading", "readers", o, *reading);
  }
  const auto stalled = run(o, o.stalled, false);
  print("with non-readers", "non-readers", o, stalled);
  if (!line_given) {
    Options long_lines = o;
    long_lines.line = kLongLine;
    print("with non-readers, long lines", "non-readers", long_lines, run(long_lines, o.stalled, false));
  }
  const auto budget_mib = static_cast<double>(quic::SendBudget::kDefaultLimit >> 20);
  if (alone)
    std::printf("non-readers' peak resident memory above the members-only run: %.1f MiB\n",
                (static_cast<double>(stalled.peak_kib) - static_cast<double>(alone->peak_kib)) / 1024.0);
  if (reading)
    std::printf("non-readers' peak resident memory above the same clients reading: %.1f MiB (target: under the "
                "%.0f MiB budget)\n",
                (static_cast<double>(stalled.peak_kib) - static_cast<double>(reading->peak_kib)) / 1024.0,
                budget_mib);
  return 0;
}
