// QUIC datagrams on loopback against raw UDP doing the same work, per core:
// 120-byte datagrams, one per packet (as a server forwarding voice sends
// them), counted where they arrive, with the CPU time the sending and the
// receiving thread spent on them (CLOCK_THREAD_CPUTIME_ID). Both senders are
// paced so that nothing is lost. Also connection set-up: the handshake to
// the first control message.
//
// The floor is raw UDP from one socket to 64 sockets, sendmmsg and recvmmsg
// in batches of 64. QUIC runs with 64 connections of one server endpoint,
// each handed one datagram a round (64 packets a round), and with one
// connection handed one datagram a round, also set against raw UDP to one
// socket making one call per datagram.
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/net/web.hpp"
#include "web_transport.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

using namespace korvan;
using namespace std::chrono_literals;
using quic::Udp;

constexpr std::size_t kPayload = 120;
constexpr int kBatch = 64;
constexpr auto kWindow = 1000ms;
constexpr auto kWarmUp = 300ms;
constexpr int kRuns = 5;
const Udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// Named threads, so that a profile tells the sides apart.
void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

double thread_cpu_seconds() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What one measured window cost.
struct Cost {
  double received = 0;  // datagrams
  double send_cpu = 0;  // seconds of the sending thread
  double recv_cpu = 0;  // seconds of the receiving thread
  double per_cpu_second() const { return received / (send_cpu + recv_cpu); }
  double send_ns() const { return send_cpu * 1e9 / received; }
  double recv_ns() const { return recv_cpu * 1e9 / received; }
};

// Raw UDP: one sending socket, `dests` receiving sockets served by one thread,
// `batch` datagrams handed to each sendmmsg.
Cost raw_udp(int dests, int batch) {
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int ep = ::epoll_create1(0);
  std::vector<int> rx(static_cast<std::size_t>(dests));
  std::vector<sockaddr_in> addr(rx.size());
  for (std::size_t i = 0; i < rx.size(); ++i) {
    rx[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    addr[i].sin_family = AF_INET;
    addr[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx[i], reinterpret_cast<sockaddr*>(&addr[i]), sizeof(addr[i]));
    socklen_t al = sizeof(addr[i]);
    ::getsockname(rx[i], reinterpret_cast<sockaddr*>(&addr[i]), &al);
    epoll_event ev{EPOLLIN, {.u32 = static_cast<std::uint32_t>(i)}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, rx[i], &ev);
  }
  // Pacing: the sender stays at most this many datagrams ahead of the receiver,
  // well within the receiving sockets' buffers.
  const std::uint64_t ahead = static_cast<std::uint64_t>(kBatch) * static_cast<std::uint64_t>(std::max(dests / 2, 1));
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> measuring{false};
  std::atomic<std::uint64_t> at_start{0};
  double recv_cpu0 = 0, recv_cpu1 = 0;
  std::thread receiver([&] {
    name_thread("raw-receive");
    std::vector<std::uint8_t> bufs(kBatch * 2048);
    std::array<iovec, kBatch> iov;
    std::array<mmsghdr, kBatch> msgs{};
    std::array<epoll_event, 64> events;
    bool was_measuring = false;
    std::uint64_t count = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      if (!was_measuring && measuring.load()) {
        was_measuring = true;
        at_start = count;
        recv_cpu0 = thread_cpu_seconds();
      }
      const int ready = ::epoll_wait(ep, events.data(), 64, 50);
      for (int e = 0; e < ready; ++e) {
        const int fd = rx[events[e].data.u32];
        for (;;) {
          for (std::size_t i = 0; i < kBatch; ++i) {
            iov[i] = {bufs.data() + i * 2048, 2048};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
          }
          const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
          if (n <= 0) break;
          count += static_cast<std::uint64_t>(n);
          got.store(count, std::memory_order_release);
          got.notify_one();
          if (n < kBatch) break;
        }
      }
    }
    recv_cpu1 = thread_cpu_seconds();
  });
  // One round: `batch` packets of one datagram, spread over the destinations.
  std::vector<std::uint8_t> payload(kPayload, 0x11);
  std::vector<iovec> iov(static_cast<std::size_t>(batch), iovec{payload.data(), kPayload});
  std::vector<mmsghdr> msgs(static_cast<std::size_t>(batch));
  for (int i = 0; i < batch; ++i) {
    auto& h = msgs[static_cast<std::size_t>(i)].msg_hdr;
    h.msg_name = &addr[static_cast<std::size_t>(i % dests)];
    h.msg_namelen = sizeof(sockaddr_in);
    h.msg_iov = &iov[static_cast<std::size_t>(i)];
    h.msg_iovlen = 1;
  }
  std::uint64_t sent = 0;
  auto round = [&] {
    for (;;) {
      const auto g = got.load(std::memory_order_acquire);
      if (sent - g < ahead) break;
      got.wait(g);
    }
    sent += static_cast<std::uint64_t>(::sendmmsg(tx, msgs.data(), static_cast<unsigned>(batch), 0));
  };
  const auto warm = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - warm < kWarmUp) round();
  measuring = true;
  const double send_cpu0 = thread_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  while (!(measuring && std::chrono::steady_clock::now() - t0 >= kWindow)) round();
  const double send_cpu1 = thread_cpu_seconds();
  // Everything sent arrives; the receiver's time stops with the last one.
  while (got.load() < sent) std::this_thread::yield();
  const std::uint64_t received = got.load() - at_start.load();
  stop = true;
  receiver.join();
  for (int fd : rx) ::close(fd);
  ::close(ep);
  ::close(tx);
  return Cost{static_cast<double>(received), send_cpu1 - send_cpu0, recv_cpu1 - recv_cpu0};
}

// QUIC: the server sends on every connection; the clients, on one thread of
// their own, count what arrives. With `web` the connections are WebTransport
// sessions on the browser endpoint, and their datagrams the session's.
Cost quic_datagrams(int connections, bool web = false) {
  asio::io_context server_io(1), client_io(1);
  auto server_work = asio::make_work_guard(server_io);
  auto client_work = asio::make_work_guard(client_io);
  std::thread st([&] {
    name_thread("quic-send");
    server_io.run();
  });
  std::thread ct([&] {
    name_thread("quic-receive");
    client_io.run();
  });
  auto id = identity::Identity::generate();
  auto ep = quic::server_endpoint(server_io.get_executor(), id, kLoopback);
  if (!ep) return {};
  auto addr = ep->local_endpoint();
  static const auto cert = *http::make_cert(id, 1'700'000'000, http::kWebValidity);
  std::shared_ptr<web::Endpoint> wep;
  if (web) {
    auto b = web::bind(server_io.get_executor(), kLoopback, cert.cert_der, cert.key_der.span());
    if (!b) return {};
    wep = *b;
    addr = wep->local_endpoint();
  }
  std::atomic<std::uint64_t> got{0};
  std::atomic<int> ready{0}, failed{0};
  std::vector<Link> server_links, client_links;
  std::mutex m;
  asio::co_spawn(
      server_io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < connections; ++i) {
          link::Result<Link> l;
          if (web) {
            auto op = wep->accept();
            l = co_await std::move(op);
          } else {
            auto op = ep->accept();
            l = co_await std::move(op);
          }
          if (!l) co_return;
          std::lock_guard lock(m);
          server_links.push_back(*l);
        }
        ready.fetch_add(1);
      },
      asio::detached);
  for (int i = 0; i < connections; ++i) {
    asio::co_spawn(
        client_io,
        [&]() -> asio::awaitable<void> {
          Link client;
          // The endpoint takes only a few unfinished handshakes per address
          // and refuses the rest at once: a refused one comes back, as a
          // client would, until every connection is up.
          for (int attempt = 0; !client; ++attempt) {
            if (attempt == 200) {
              failed.fetch_add(1);
              co_return;
            }
            if (attempt > 0) {
              asio::steady_timer later(co_await asio::this_coro::executor, 10ms);
              co_await later.async_wait(asio::use_awaitable);
            }
            if (web) {
              auto op = web::detail::connect(addr, cert.attestation.hash, web::detail::ClientOptions{});
              auto w = co_await std::move(op);
              if (w) client = w->link;
            } else {
              auto op = quic::connect(addr, std::nullopt);
              auto q = co_await std::move(op);
              if (q) client = q->link;
            }
          }
          {
            std::lock_guard lock(m);
            client_links.push_back(client);
          }
          ready.fetch_add(1);
          for (;;) {
            auto d = co_await link::read_datagram(client);
            if (!d) co_return;
            // Only the client thread counts: no read-modify-write per datagram.
            got.store(got.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
          }
        },
        asio::detached);
  }
  while (ready.load() < connections + 1 && failed.load() == 0) std::this_thread::sleep_for(5ms);
  if (failed.load() > 0) {
    std::fprintf(stderr, "quic datagrams: %d of %d connections never came up\n", failed.load(), connections);
    std::exit(1);
  }
  // Pacing: the sender waits while this many datagrams are on their way.
  const std::uint64_t ahead = static_cast<std::uint64_t>(kBatch) * static_cast<std::uint64_t>(std::max(connections / 2, 1));
  struct Marks {
    double cpu = 0;
    std::uint64_t got = 0;
  };
  Marks client_start, client_end;
  double send_cpu = 0;
  std::uint64_t sent_total = 0;
  std::atomic<bool> done{false};
  auto client_mark = [&](Marks& out) {
    std::atomic<bool> marked{false};
    asio::post(client_io, [&] {
      out = {thread_cpu_seconds(), got.load(std::memory_order_relaxed)};
      marked = true;
    });
    while (!marked.load()) std::this_thread::yield();
  };
  std::atomic<int> phase{0};  // 0 warm-up, 1 measuring, 2 stop
  asio::co_spawn(
      server_io,
      [&]() -> asio::awaitable<void> {
        Bytes payload(kPayload, 0x11);
        asio::steady_timer pause(server_io);
        double cpu0 = 0;
        bool measuring = false;
        while (phase.load() < 2) {
          if (!measuring && phase.load() == 1) {
            measuring = true;
            cpu0 = thread_cpu_seconds();
          }
          while (sent_total - got.load(std::memory_order_relaxed) >= ahead) {
            pause.expires_after(50us);
            co_await pause.async_wait(asio::use_awaitable);
          }
          for (auto& l : server_links)
            if (link::send_datagram(l, payload)) ++sent_total;
          co_await asio::post(server_io, asio::use_awaitable);
        }
        send_cpu = thread_cpu_seconds() - cpu0;
        done = true;
      },
      asio::detached);
  std::this_thread::sleep_for(kWarmUp);
  client_mark(client_start);
  phase = 1;
  std::this_thread::sleep_for(kWindow);
  phase = 2;
  while (!done.load()) std::this_thread::sleep_for(1ms);
  // What is still on its way arrives before the receiver's time stops.
  const auto last = std::chrono::steady_clock::now();
  while (got.load() < sent_total && std::chrono::steady_clock::now() - last < 1s) std::this_thread::yield();
  client_mark(client_end);
  {
    std::lock_guard lock(m);
    for (auto& l : client_links) link::close(l, 0, std::string_view("done"));
  }
  asio::post(server_io, [&] {
    server_links.clear();
    *ep = quic::ServerEndpoint();
    if (wep) wep->close(0, "done");
    wep.reset();
  });
  std::this_thread::sleep_for(200ms);
  asio::post(client_io, [&] { client_links.clear(); });
  std::this_thread::sleep_for(200ms);
  server_work.reset();
  client_work.reset();
  server_io.stop();
  client_io.stop();
  st.join();
  ct.join();
  return Cost{static_cast<double>(client_end.got - client_start.got), send_cpu, client_end.cpu - client_start.cpu};
}

// Connect, open the control stream, send one Envelope, until the server has read it: microseconds.
double handshake_us() {
  asio::io_context io;
  auto id = identity::Identity::generate();
  auto ep = quic::server_endpoint(io.get_executor(), id, kLoopback);
  const auto addr = ep->local_endpoint();
  const std::string fp = identity::fingerprint(id.public_key());
  std::vector<double> times;
  for (int i = 0; i < 50; ++i) {
    bool done = false;
    const auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto c = co_await quic::connect(addr, fp);
          if (!c) co_return;
          auto ctl = co_await control::open(c->link);
          auto hello = proto::Envelope::of(proto::Hello{0, "bench", "0", {}, "en"}, 1);
          auto sent = co_await control::send(ctl->send, hello);
          (void)sent;
          auto sl = co_await ep->accept();
          auto sctl = co_await control::accept(*sl);
          auto first = co_await control::recv(sctl->reader);
          (void)first;
          done = true;
        },
        asio::detached);
    while (!done) io.run_one();
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  *ep = quic::ServerEndpoint();
  io.run_for(200ms);
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Series {
  std::vector<double> rate, send_ns, recv_ns, received;
  void add(const Cost& c) {
    if (c.received <= 0) return;
    rate.push_back(c.per_cpu_second());
    send_ns.push_back(c.send_ns());
    recv_ns.push_back(c.recv_ns());
    received.push_back(c.received);
  }
  void print(const char* name) const {
    std::printf("%-34s %9.0f datagrams/CPU-s  send %6.0f ns  receive %6.0f ns  (%.0f received a window)\n", name,
                median(rate), median(send_ns), median(recv_ns), median(received));
  }
};

}  // namespace

int main() {
  name_thread("raw-send");
  // The figures swing from run to run on a shared machine: medians of five, interleaved.
  Series raw, raw1, quic64, quic1, web1, quic1_web;
  for (int run = 0; run < kRuns; ++run) {
    raw.add(raw_udp(64, kBatch));
    raw1.add(raw_udp(1, 1));
    quic64.add(quic_datagrams(64));
    quic1.add(quic_datagrams(1));
    web1.add(quic_datagrams(1, true));
    quic1_web.add(quic_datagrams(1));
  }
  std::printf("\n120-byte datagrams, one per packet, on loopback; medians of %d runs of %lld ms\n", kRuns,
              static_cast<long long>(kWindow.count()));
  raw.print("raw UDP, 64 destinations:");
  raw1.print("raw UDP, 1 destination, 1 a call:");
  quic64.print("QUIC, 64 connections:");
  quic1.print("QUIC, 1 connection:");
  const double floor = median(raw.rate);
  std::printf("QUIC per core against raw UDP: 64 connections %.2f, 1 connection %.2f (targets >= 0.8 and >= 0.6)\n",
              median(quic64.rate) / floor, median(quic1.rate) / floor);
  // One connection handed one datagram a round makes a system call per
  // packet on each side; this shows how much of the gap that alone is.
  std::printf("QUIC, 1 connection, against raw UDP making a call per datagram: %.2f\n",
              median(quic1.rate) / median(raw1.rate));
  web1.print("WebTransport, 1 session:");
  // Against QUIC measured right beside it, in the same rounds.
  std::printf("WebTransport session against a plain QUIC connection: %.2f (target >= 0.9)\n",
              median(web1.rate) / median(quic1_web.rate));
  std::printf("handshake to first control message: %.0f us (target: not slower than 1400-2100 us)\n", handshake_us());
  return 0;
}
