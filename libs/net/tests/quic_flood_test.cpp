// Unfinished handshakes from one address cannot fill the server: a flood of
// address-validated ClientHellos from many ports of one address, and a
// client from another address connecting in the middle of it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <fstream>
#include <thread>

#include "core_host.hpp"
#include "korvan/net/udp_socket.hpp"
#include "loop.hpp"

namespace korvan::quic::detail {
namespace {

using namespace std::chrono_literals;

constexpr int kFlood = 10000;
constexpr std::size_t kMemoryBound = 64u << 20;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

sockaddr_in v4(const Udp::endpoint& e) {
  sockaddr_in a{};
  std::memcpy(&a, e.data(), sizeof(a));
  return a;
}

// One port of the flood: a ClientHello, the server's Retry, the ClientHello
// again with the token; then the port goes quiet for good.
bool flood_one(const Udp::endpoint& server, asio::io_context& io) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  socklen_t len = sizeof(self);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0;
  Udp::endpoint local;
  std::memcpy(static_cast<void*>(local.data()), &self, sizeof(self));
  local.resize(sizeof(self));
  Host host(local, nullptr);
  auto c = std::make_shared<Conn>(host, asio::make_strand(io.get_executor()), false, transport_config());
  const auto now = to_ts(std::chrono::steady_clock::now());
  ok = ok && c->init_client(server, std::nullopt, std::string(kAlpn), now).has_value();
  const auto to = v4(server);
  auto send_all = [&] {
    c->write_out(now);
    for (auto& p : std::exchange(host.out, {}))
      if (::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) return false;
    return true;
  };
  ok = ok && send_all();
  std::array<std::uint8_t, 2048> buf;
  const auto n = ok ? ::recv(fd, buf.data(), buf.size(), 0) : -1;
  ok = n > 0;
  if (ok) {
    c->on_packet(ByteSpan(buf.data(), static_cast<std::size_t>(n)), server, std::nullopt, now);
    ok = send_all();
  }
  ::close(fd);
  return ok;
}

TEST(QuicFlood, ValidatedHandshakesFromOneAddressLeaveRoomForOthers) {
  auto id = identity::Identity::generate();
  asio::io_context server_io;
  auto work = asio::make_work_guard(server_io);
  ServerOptions so;
  so.require_address_validation = true;
  auto ep = server_endpoint(server_io.get_executor(), id, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), so);
  ASSERT_TRUE(ep);
  const auto at = ep->local_endpoint();
  std::thread server_thread([&] { server_io.run(); });
  const std::size_t idle = resident_bytes();

  std::atomic<int> flooded{0};
  std::atomic<int> failed{0};
  std::size_t peak = idle;
  std::thread flooder([&] {
    asio::io_context unused;
    for (int i = 0; i < kFlood; ++i) {
      if (!flood_one(at, unused)) failed.fetch_add(1);
      flooded.fetch_add(1);
    }
  });

  // Another address connects while the flood goes on.
  bool other_connected = false;
  test::run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // (Awaitables built first: GCC 12 destroys temporaries of a co_await operand twice.)
    auto started = test::until([&] { return flooded.load() >= kFlood / 4; }, 60s);
    CO_ASSERT_TRUE(co_await std::move(started));
    auto sock = net::UdpSocket::bind(ex, Udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    CO_ASSERT_TRUE(sock);
    auto connecting = connect_over(*sock, at, std::nullopt, ClientOptions{});
    auto c = co_await std::move(connecting);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    other_connected = c.has_value() && flooded.load() < kFlood;
    auto finished = test::until(
        [&] {
          peak = std::max(peak, resident_bytes());
          return flooded.load() >= kFlood;
        },
        120s);
    CO_ASSERT_TRUE(co_await std::move(finished));
  }, std::chrono::seconds(180));
  flooder.join();

  EXPECT_EQ(failed.load(), 0) << "ports whose Retry did not come";
  EXPECT_TRUE(other_connected) << "the other address connected during the flood";
  EXPECT_LT(peak - idle, kMemoryBound) << "idle " << idle << ", peak " << peak;
  // The flood holds no more than one address's share of unfinished handshakes.
  EXPECT_LE(ep->connection_count(), kMaxHandshakesPerAddress + 1);

  *ep = ServerEndpoint();
  work.reset();
  server_io.run_for(1s);
  server_io.stop();
  server_thread.join();
}

}  // namespace
}  // namespace korvan::quic::detail
