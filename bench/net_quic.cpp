// QUIC on loopback: 120-byte datagrams one way through one connection and
// through 64 connections of one server endpoint, and connection set-up
// (handshake to the first control message).
//
// Each round both sides get 64 datagrams, as raw UDP's sendmmsg of 64 takes
// them. Given 64 at once, one QUIC connection packs 11 into a packet and sends
// the packets as one segmented send; 64 connections given one each send 64
// packets of one datagram. The floor is raw UDP sending those same packets
// the same way (one system call a round, segmented where QUIC segments,
// merged receives, default socket buffers), so that the ratio is what QUIC
// costs on top of the kernel. Raw UDP with one datagram per packet is printed
// for reference; against it, packing alone gives one connection a ratio
// well above 1.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "ratio.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

using namespace korvan;
using namespace std::chrono_literals;
using quic::Udp;

constexpr std::size_t kPayload = 120;
constexpr auto kWindow = 1000ms;
const Udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// 120-byte DATAGRAM frames (1 + 2 + 120 bytes) in a 1452-byte short-header
// packet (39 bytes of header, packet number and tag): 11.
constexpr int kPerPacket = 11;
// Each round both senders hand over 64 datagrams, shared out evenly over the
// connections (or destinations), as raw UDP's sendmmsg of 64 takes them.
constexpr int kRoundDatagrams = 64;

// Raw UDP between plain sockets: `dests` receiving sockets served by one
// thread, one sending socket. Each call sends one round, kRoundDatagrams
// datagrams spread evenly over the destinations, `per_packet` of them to a
// packet; with `segmented`, the packets to one destination leave as one
// segmented send where the kernel offers it (as the endpoint sends them). The
// receiver reads with recvmmsg of 64 and merged receives. Socket buffers stay
// at the defaults, as on the QUIC endpoints.
double raw_udp_rate(int dests, int per_packet, bool segmented) {
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int ep = ::epoll_create1(0);
  std::vector<int> rx(static_cast<std::size_t>(dests));
  std::vector<sockaddr_in> addr(rx.size());
  const int on = 1;
  for (std::size_t i = 0; i < rx.size(); ++i) {
    rx[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    addr[i].sin_family = AF_INET;
    addr[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx[i], reinterpret_cast<sockaddr*>(&addr[i]), sizeof(addr[i]));
    socklen_t al = sizeof(addr[i]);
    ::getsockname(rx[i], reinterpret_cast<sockaddr*>(&addr[i]), &al);
    ::setsockopt(rx[i], IPPROTO_UDP, UDP_GRO, &on, sizeof(on));
    epoll_event ev{EPOLLIN, {.u32 = static_cast<std::uint32_t>(i)}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, rx[i], &ev);
  }
  int seg = 0;
  socklen_t seglen = sizeof(seg);
  const bool gso = segmented && ::getsockopt(tx, IPPROTO_UDP, UDP_SEGMENT, &seg, &seglen) == 0;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> got{0};
  std::thread receiver([&] {
    constexpr std::size_t kBuf = 65536;
    std::vector<std::uint8_t> bufs(64 * kBuf);
    std::array<iovec, 64> iov;
    std::array<mmsghdr, 64> msgs{};
    alignas(cmsghdr) std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>, 64> control;
    std::array<epoll_event, 64> events;
    while (!stop.load()) {
      const int ready = ::epoll_wait(ep, events.data(), 64, 100);
      for (int e = 0; e < ready; ++e) {
        const int fd = rx[events[e].data.u32];
        for (;;) {
          for (std::size_t i = 0; i < 64; ++i) {
            iov[i] = {bufs.data() + i * kBuf, kBuf};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = control[i].data();
            msgs[i].msg_hdr.msg_controllen = control[i].size();
          }
          const int n = ::recvmmsg(fd, msgs.data(), 64, MSG_DONTWAIT, nullptr);
          if (n <= 0) break;
          std::uint64_t count = 0;
          for (int i = 0; i < n; ++i) {
            auto& h = msgs[static_cast<std::size_t>(i)].msg_hdr;
            std::size_t segment = msgs[static_cast<std::size_t>(i)].msg_len;
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c))
              if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
                int s = 0;
                std::memcpy(&s, CMSG_DATA(c), sizeof(s));
                segment = static_cast<std::size_t>(s);
              }
            // Every packet holds whole datagrams; a shorter last one holds fewer.
            const std::size_t len = msgs[static_cast<std::size_t>(i)].msg_len;
            if (segment > 0) count += (len / segment) * (segment / kPayload) + (len % segment) / kPayload;
          }
          got.fetch_add(count, std::memory_order_relaxed);
          if (n < 64) break;
        }
      }
    }
  });
  // One call: one round, kRoundDatagrams / dests datagrams to each destination.
  const std::size_t packet_bytes = static_cast<std::size_t>(per_packet) * kPayload;
  const std::size_t dest_bytes = static_cast<std::size_t>(kRoundDatagrams / dests) * kPayload;
  std::vector<std::uint8_t> payload(dest_bytes, 0x11);
  std::vector<iovec> iov;
  std::vector<mmsghdr> msgs;
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  if (gso) {
    auto* c = reinterpret_cast<cmsghdr*>(control.data());
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto g = static_cast<std::uint16_t>(packet_bytes);
    std::memcpy(CMSG_DATA(c), &g, sizeof(g));
  }
  for (std::size_t d = 0; d < rx.size(); ++d) {
    for (std::size_t off = 0; off < dest_bytes; off += gso ? dest_bytes : packet_bytes) {
      const std::size_t len = gso ? dest_bytes : std::min(packet_bytes, dest_bytes - off);
      iov.push_back({payload.data() + off, len});
      mmsghdr m{};
      m.msg_hdr.msg_name = &addr[d];
      m.msg_hdr.msg_namelen = sizeof(addr[d]);
      if (len > packet_bytes) {
        m.msg_hdr.msg_control = control.data();
        m.msg_hdr.msg_controllen = control.size();
      }
      msgs.push_back(m);
    }
  }
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::this_thread::sleep_for(50ms);
  const auto start_count = got.load();
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < kWindow)
    for (std::size_t i = 0; i < msgs.size(); i += 64)
      ::sendmmsg(tx, msgs.data() + i, static_cast<unsigned>(std::min<std::size_t>(64, msgs.size() - i)), 0);
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto count = got.load() - start_count;
  stop = true;
  receiver.join();
  for (int fd : rx) ::close(fd);
  ::close(ep);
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
            // Only the client thread counts: no atomic read-modify-write per
            // datagram, as the raw receiver pays none either.
            got.store(got.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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
        const int per_link = kRoundDatagrams / connections;
        // Let congestion windows open before measuring.
        auto warm = std::chrono::steady_clock::now();
        bool measuring = false;
        while (!stop.load()) {
          for (auto& l : server_links)
            for (int k = 0; k < per_link; ++k) (void)link::send_datagram(l, payload);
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

// Each run's time is the time per datagram, so that the runner's medians
// and ratios are those of the rates.
template <class Rate>
void per_datagram(benchmark::State& state, Rate rate) {
  for (auto _ : state) {
    const double r = rate();
    if (r <= 0) {
      state.SkipWithError("no datagrams arrived");
      break;
    }
    state.SetIterationTime(1.0 / r);
    state.counters["dgram/s"] = r;
  }
}

void BM_RawUdpOneDatagramPerPacket(benchmark::State& state) {
  per_datagram(state, [] { return raw_udp_rate(1, 1, false); });
}
void BM_RawUdpSamePackets(benchmark::State& state) {
  per_datagram(state, [] { return raw_udp_rate(1, kPerPacket, true); });
}
void BM_RawUdpSamePackets64Destinations(benchmark::State& state) {
  per_datagram(state, [] { return raw_udp_rate(64, kPerPacket, true); });
}
void BM_QuicOneConnection(benchmark::State& state) {
  per_datagram(state, [] { return quic_rate(1); });
}
void BM_Quic64Connections(benchmark::State& state) {
  per_datagram(state, [] { return quic_rate(64); });
}
BENCHMARK(BM_RawUdpOneDatagramPerPacket)->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RawUdpSamePackets)->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RawUdpSamePackets64Destinations)->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_QuicOneConnection)->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Quic64Connections)->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);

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
  benchmark::DoNotOptimize(total_us / n);
  *ep = quic::ServerEndpoint();
  io.run_for(200ms);
}
BENCHMARK(BM_Handshake)->Iterations(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The rates swing from run to run on a shared machine: medians of five, interleaved.
  auto r = korvan::bench::run_benchmarks(argc, argv, 5);
  auto rate = [&](const char* name) {
    const double t = r.time(name);  // ns per datagram
    return t > 0 ? 1e9 / t : 0.0;
  };
  std::printf("\nraw UDP, one datagram per packet, sendmmsg/recvmmsg of 64: %.0f datagrams/s\n",
              rate("BM_RawUdpOneDatagramPerPacket"));
  std::printf("raw UDP, the packets QUIC sends (%d datagrams each, segmented sends, merged receives):\n", kPerPacket);
  std::printf("  1 destination:   %.0f datagrams/s\n", rate("BM_RawUdpSamePackets"));
  std::printf("  64 destinations: %.0f datagrams/s\n", rate("BM_RawUdpSamePackets64Destinations"));
  std::printf("QUIC, 1 connection:   %.0f datagrams/s, ratio to the same packets %.2f (target >= 0.6), "
              "to one datagram per packet %.2f\n",
              rate("BM_QuicOneConnection"), r.ratio("BM_RawUdpSamePackets", "BM_QuicOneConnection"),
              r.ratio("BM_RawUdpOneDatagramPerPacket", "BM_QuicOneConnection"));
  std::printf("QUIC, 64 connections: %.0f datagrams/s, ratio to the same packets %.2f (target >= 0.6), "
              "to one datagram per packet %.2f\n",
              rate("BM_Quic64Connections"), r.ratio("BM_RawUdpSamePackets64Destinations", "BM_Quic64Connections"),
              r.ratio("BM_RawUdpOneDatagramPerPacket", "BM_Quic64Connections"));
  std::printf("handshake to first control message: %.0f us\n", r.time("BM_Handshake"));
  return 0;
}
