// QUIC on loopback: 120-byte datagrams one way through one connection and
// through 64 connections of one server endpoint, against raw UDP with the same
// batching (sendmmsg/recvmmsg of 64) as the floor; and connection set-up
// (handshake to the first control message).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

using namespace korvan;
using namespace std::chrono_literals;
using quic::Udp;

constexpr std::size_t kPayload = 120;
constexpr auto kWindow = 1500ms;
const Udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

double g_raw = 0, g_one = 0, g_many = 0, g_handshake_us = 0;

double raw_udp_rate() {
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t al = sizeof(a);
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &al);
  timeval tv{0, 100000};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> got{0};
  std::thread receiver([&] {
    std::array<std::array<std::uint8_t, 2048>, 64> bufs;
    std::array<iovec, 64> iov;
    std::array<mmsghdr, 64> msgs{};
    for (int i = 0; i < 64; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop.load()) {
      int n = ::recvmmsg(rx, msgs.data(), 64, 0, nullptr);
      if (n > 0) got += static_cast<std::uint64_t>(n);
    }
  });
  std::array<std::uint8_t, kPayload> payload{};
  std::array<iovec, 64> iov;
  std::array<mmsghdr, 64> msgs{};
  for (int i = 0; i < 64; ++i) {
    iov[i] = {payload.data(), payload.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &a;
    msgs[i].msg_hdr.msg_namelen = sizeof(a);
  }
  std::this_thread::sleep_for(50ms);
  const auto start_count = got.load();
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < kWindow) ::sendmmsg(tx, msgs.data(), 64, 0);
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto count = got.load() - start_count;
  stop = true;
  receiver.join();
  ::close(rx);
  ::close(tx);
  return static_cast<double>(count) / elapsed;
}

// The server sends on every connection; the clients count what arrives.
double quic_rate(int connections) {
  asio::io_context server_io, client_io;
  auto server_work = asio::make_work_guard(server_io);
  auto client_work = asio::make_work_guard(client_io);
  std::thread st([&] { server_io.run(); });
  std::thread ct([&] { client_io.run(); });
  auto id = identity::Identity::generate();
  auto ep = quic::server_endpoint(server_io.get_executor(), id, kLoopback);
  if (!ep) return 0;
  const auto addr = ep->local_endpoint();
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::vector<Link> server_links, client_links;
  std::mutex m;
  asio::co_spawn(
      server_io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < connections; ++i) {
          auto l = co_await ep->accept();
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
          auto c = co_await quic::connect(addr, std::nullopt);
          if (!c) co_return;
          {
            std::lock_guard lock(m);
            client_links.push_back(c->link);
          }
          ready.fetch_add(1);
          for (;;) {
            auto d = co_await link::read_datagram(c->link);
            if (!d) co_return;
            got.fetch_add(1, std::memory_order_relaxed);
          }
        },
        asio::detached);
  }
  while (ready.load() < connections + 1) std::this_thread::sleep_for(5ms);
  std::uint64_t start_count = 0;
  std::chrono::steady_clock::time_point t0;
  std::atomic<bool> done{false};
  asio::co_spawn(
      server_io,
      [&]() -> asio::awaitable<void> {
        Bytes payload(kPayload, 0x11);
        // Let congestion windows open before measuring.
        auto warm = std::chrono::steady_clock::now();
        bool measuring = false;
        while (!stop.load()) {
          for (auto& l : server_links)
            for (int k = 0; k < 16; ++k) (void)link::send_datagram(l, payload);
          co_await asio::post(server_io, asio::use_awaitable);
          if (!measuring && std::chrono::steady_clock::now() - warm > 300ms) {
            measuring = true;
            start_count = got.load();
            t0 = std::chrono::steady_clock::now();
          }
          if (measuring && std::chrono::steady_clock::now() - t0 > kWindow) stop = true;
        }
        done = true;
      },
      asio::detached);
  while (!done.load()) std::this_thread::sleep_for(10ms);
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto count = got.load() - start_count;
  {
    std::lock_guard lock(m);
    for (auto& l : client_links) link::close(l, 0, std::string_view("done"));
  }
  asio::post(server_io, [&] {
    server_links.clear();
    *ep = quic::ServerEndpoint();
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
  return static_cast<double>(count) / elapsed;
}

void BM_RawUdp(benchmark::State& state) {
  for (auto _ : state) g_raw = raw_udp_rate();
  state.counters["dgram/s"] = g_raw;
}
BENCHMARK(BM_RawUdp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuicOneConnection(benchmark::State& state) {
  for (auto _ : state) g_one = quic_rate(1);
  state.counters["dgram/s"] = g_one;
}
BENCHMARK(BM_QuicOneConnection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Quic64Connections(benchmark::State& state) {
  for (auto _ : state) g_many = quic_rate(64);
  state.counters["dgram/s"] = g_many;
}
BENCHMARK(BM_Quic64Connections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Connect, open the control stream, send one Envelope, until the server has read it.
void BM_Handshake(benchmark::State& state) {
  asio::io_context io;
  auto id = identity::Identity::generate();
  auto ep = quic::server_endpoint(io.get_executor(), id, kLoopback);
  const auto addr = ep->local_endpoint();
  const std::string fp = identity::fingerprint(id.public_key());
  double total_us = 0;
  int n = 0;
  for (auto _ : state) {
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
          benchmark::DoNotOptimize(first);
          done = true;
        },
        asio::detached);
    while (!done) io.run_one();
    total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    ++n;
  }
  g_handshake_us = total_us / n;
  *ep = quic::ServerEndpoint();
  io.run_for(200ms);
}
BENCHMARK(BM_Handshake)->Iterations(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nraw UDP (sendmmsg/recvmmsg, 64 per call): %.0f datagrams/s\n", g_raw);
  std::printf("QUIC, 1 connection:   %.0f datagrams/s, ratio to raw UDP %.2f (target >= 0.6)\n", g_one,
              g_raw > 0 ? g_one / g_raw : 0.0);
  std::printf("QUIC, 64 connections: %.0f datagrams/s, ratio to raw UDP %.2f (target >= 0.6)\n", g_many,
              g_raw > 0 ? g_many / g_raw : 0.0);
  std::printf("handshake to first control message: %.0f us\n", g_handshake_us);
  return 0;
}
