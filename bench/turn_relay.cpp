// 120-byte datagrams both ways through a TurnSocket against a plain UDP pair
// in the same run. The "TURN server" is a loopback echo on its own thread that
// grants every request and reflects ChannelData, so what differs is the
// socket's own work: the lock, wrapping and unwrapping, the byte count.
// Target: the relayed round trip rate at least 0.6 of the plain one, and no
// heap allocation per received datagram.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "ratio.hpp"
#include "korvan/turn/socket.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
// The allocation count passes through these three: BM_TurnSocket raises g_counting around a
// receive, operator new adds to g_allocs, and main prints the result left in g_last_allocs. The
// first two are thread_local because the echo thread allocates at the same moments while decoding
// and encoding, and that must not count.
thread_local bool g_counting = false;
thread_local std::size_t g_allocs = 0;
// Stays at -1 if no datagram was ever received, for instance when the benchmark was filtered out.
double g_last_allocs = -1;
}  // namespace

// Counts the allocations of the thread while it asks for it.
void* operator new(std::size_t n) {
  if (g_counting) ++g_allocs;
  // malloc(0) may return null, which would be taken for exhaustion here, so a request for zero
  // bytes asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace korvan;
using Udp = net::Udp;
constexpr std::size_t kPayload = 120;
const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Grants every request and reflects ChannelData; a plain echo otherwise.
class EchoTurn {
 public:
  explicit EchoTurn(bool turn) : turn_(turn) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The 100 ms timeout lets run() look at stop_ again when nothing arrives; without it the join
    // in the destructor could wait forever.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The bind asked for port 0, so the port the kernel chose has to be read back for addr().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since run() uses fd_ at once.
    thread_ = std::thread([this] { run(); });
  }
  // The descriptor is closed only after the join, as run() may still be inside recvfrom on it. An
  // idle thread takes up to about 100 ms to notice.
  ~EchoTurn() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  Udp::endpoint addr() const { return Udp::endpoint(kLoopback, port_); }

 private:
  void run() {
    std::array<std::uint8_t, 2048> buf;
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A timeout gives -1 and an empty datagram 0; both go back to the stop_ check.
      if (n <= 0) continue;
      const ByteSpan d(buf.data(), static_cast<std::size_t>(n));
      // ChannelData returns unchanged, channel number included, so the client sees its own payload
      // as if the peer had sent it.
      if (!turn_ || stun::read_channel_data(d)) {
        ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        continue;
      }
      auto m = stun::decode(d);
      if (!m || m->message.cls != stun::Class::Request) continue;
      stun::Message r;
      r.method = m->message.method;
      r.cls = stun::Class::Success;
      // A STUN client matches a response to its request by this id.
      r.transaction_id = m->message.transaction_id;
      if (r.method == stun::Method::Allocate)
        r.attributes.push_back(
            stun::Attribute::with_address(stun::attr::XorRelayedAddress, Udp::endpoint(kLoopback, 49152)));
      const Bytes out = stun::encode(r);
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  bool turn_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_PlainUdp(benchmark::State& state) {
  EchoTurn echo(false);
  asio::io_context io;
  Udp::socket s(io, Udp::endpoint(kLoopback, 0));
  // Makes the receive below poll instead of sleep, as recv_one does for the relayed side, so both
  // loops wait in the same way.
  s.non_blocking(true);
  const auto to = echo.addr();
  std::array<std::uint8_t, kPayload> payload{};
  std::array<std::uint8_t, 2048> buf;
  for (auto _ : state) {
    s.send_to(asio::buffer(payload), to);
    Udp::endpoint from;
    std::error_code ec;
    do {
      s.receive_from(asio::buffer(buf), from, 0, ec);
    } while (ec == asio::error::would_block);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainUdp)->UseRealTime();

void BM_TurnSocket(benchmark::State& state) {
  EchoTurn server(true);
  asio::io_context io;
  // Stays null if connect fails or outlasts the five seconds. Declared after io, so this reference
  // is released before io is destroyed.
  std::shared_ptr<turn::TurnSocket> sock;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto op = turn::TurnSocket::connect(server.addr(), "user", "pass");
        auto r = co_await std::move(op);
        if (r) sock = *r;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(5));
  if (!sock) {
    state.SkipWithError("no allocation");
    return;
  }
  // Only an address to name in send_to: no socket is opened on it, and the echo comes from the
  // server.
  const Udp::endpoint peer(kLoopback, 40000);
  std::array<std::uint8_t, kPayload> payload{};
  std::array<std::uint8_t, 2048> buf;
  net::RecvSlot slot;
  // Polls until one datagram is in. The slot gets the whole array again before each try, whatever
  // the last call left in it.
  auto recv_one = [&] {
    for (;;) {
      slot.buffer = std::span<std::uint8_t>(buf);
      if (sock->try_recv(std::span<net::RecvSlot>(&slot, 1))) return;
    }
  };
  // Binds the channel first: the loop measures ChannelData only.
  sock->permit(peer);
  // 200 rounds with 200 us of sleep each give the binding at least 40 ms.
  for (int i = 0; i < 200; ++i) {
    (void)sock->send_to(peer, payload);
    slot.buffer = std::span<std::uint8_t>(buf);
    (void)sock->try_recv(std::span<net::RecvSlot>(&slot, 1));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Drains late echoes of the warm-up. One left over would satisfy the first recv_one at once, and
  // every later round would then be one datagram behind its own send.
  slot.buffer = std::span<std::uint8_t>(buf);
  while (sock->try_recv(std::span<net::RecvSlot>(&slot, 1))) slot.buffer = std::span<std::uint8_t>(buf);
  std::size_t received = 0;
  std::size_t allocs = 0;
  for (auto _ : state) {
    (void)sock->send_to(peer, payload);
    g_allocs = 0;
    // Counting covers recv_one alone, empty polls included, and leaves out what send_to allocates.
    g_counting = true;
    recv_one();
    g_counting = false;
    allocs += g_allocs;
    ++received;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["recv_allocs_per_datagram"] = received ? static_cast<double>(allocs) / received : 0.0;
  // Each run overwrites this, so main prints the last one: 5 allocations over 1000 datagrams would
  // show as 0.005.
  g_last_allocs = received ? static_cast<double>(allocs) / received : -1;
}
BENCHMARK(BM_TurnSocket)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto r = bench::run_benchmarks(argc, argv, 5);
  const double ratio = r.ratio("BM_PlainUdp", "BM_TurnSocket");
  std::printf("TurnSocket round trips against plain UDP: %.2f of the plain rate (target at least 0.60)\n", ratio);
  std::printf("heap allocations per received datagram: %.3f (target 0)\n", g_last_allocs);
  // A missed target shows only in the printed figures, not in the exit code.
  return 0;
}
