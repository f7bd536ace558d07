// Address validation: Retry tokens expire, the browser port validates too,
// and unfinished handshakes from one address or one network cannot fill the
// server (a flood of validated ClientHellos from many ports of one address
// while a client from another address connects; handshakes left hanging from
// many addresses of one network, with the refusal a client then hears).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <fstream>
#include <thread>

#include "korvan/testing/sanitizers.hpp"
#if KORVAN_TESTING_ASAN
// From the sanitizer runtime (its header does not come with GCC 12).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "core_host.hpp"
#include "korvan/net/udp_socket.hpp"
#include "korvan/net/web.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/loop.hpp"

namespace korvan::quic::detail {
namespace {

using namespace std::chrono_literals;

constexpr int kFlood = 10000;
constexpr std::size_t kMemoryBound = 64u << 20;

#if KORVAN_TESTING_ASAN
// AddressSanitizer keeps freed memory in quarantine, so the resident size
// says little: count what is allocated instead.
std::size_t memory_in_use() { return __sanitizer_get_current_allocated_bytes(); }
#else
std::size_t memory_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
#endif

sockaddr_in v4(const Udp::endpoint& e) {
  sockaddr_in a{};
  std::memcpy(&a, e.data(), sizeof(a));
  return a;
}

// A client core on a plain socket of its own, so that the test decides what
// leaves and when.
class RawClient {
 public:
  RawClient(const Udp::endpoint& server, asio::io_context& io, ngtcp2_tstamp now,
            const asio::ip::address_v4& from = asio::ip::address_v4::loopback())
      : server_(server), now_(now) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(from.to_uint());
    // Under the sanitizers on a loaded machine an answer can take seconds.
    const timeval wait{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    socklen_t len = sizeof(self);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof(self)) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) == 0;
    Udp::endpoint local;
    std::memcpy(static_cast<void*>(local.data()), &self, sizeof(self));
    local.resize(sizeof(self));
    host_ = std::make_unique<Host>(local, nullptr);
    conn_ = std::make_shared<Conn>(*host_, asio::make_strand(io.get_executor()), false, transport_config());
    ok_ = ok_ && conn_->init_client(server, std::nullopt, std::string(kAlpn), now).has_value();
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends what the core has to send.
  bool send() {
    conn_->write_out(now_);
    const auto to = v4(server_);
    for (auto& p : std::exchange(host_->out, {}))
      if (::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) ok_ = false;
    return ok_;
  }
  // Sends the packet as it is, past the core.
  bool send_raw(const Bytes& p) {
    const auto to = v4(server_);
    return ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) >= 0;
  }
  // The next datagram from the server (waiting at most 10 s), handed to the core.
  std::optional<Bytes> receive() {
    std::array<std::uint8_t, 2048> buf;
    const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    Bytes d(buf.begin(), buf.begin() + n);
    conn_->on_packet(d, server_, std::nullopt, now_);
    return d;
  }
  std::vector<Bytes> written() {
    conn_->write_out(now_);
    return std::exchange(host_->out, {});
  }
  bool ok() const { return ok_; }

 private:
  Udp::endpoint server_;
  ngtcp2_tstamp now_;
  int fd_ = -1;
  bool ok_ = false;
  std::unique_ptr<Host> host_;
  std::shared_ptr<Conn> conn_;
};

// The long-header packet type: 0 Initial, 2 Handshake, 3 Retry.
int packet_type(const Bytes& p) { return p.empty() || !(p[0] & 0x80) ? -1 : (p[0] & 0x30) >> 4; }

// The next Retry. The port may have just been another socket's: what a
// server still sends to that one (a refusal, a handshake resent) is passed over.
std::optional<Bytes> next_retry(RawClient& c) {
  for (;;) {
    auto answer = c.receive();
    if (!answer || packet_type(*answer) == 3) return answer;
  }
}

// A ClientHello, the server's Retry, the ClientHello again with the token.
bool validate(RawClient& c) { return c.send() && next_retry(c) && c.send(); }

// A server endpoint on loopback that validates addresses, on a thread of its
// own; it stops as it goes, whatever assertions left the test early.
struct ValidatingServer {
  explicit ValidatingServer(ServerOptions so = {}, std::chrono::milliseconds drain = 200ms) : drain_(drain) {
    so.require_address_validation = true;
    ep = server_endpoint(io.get_executor(), id, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), so);
    if (ep) thread = std::thread([this] { io.run(); });
  }
  ~ValidatingServer() {
    if (!ep) return;
    *ep = ServerEndpoint();
    work.reset();
    io.run_for(drain_);
    io.stop();
    thread.join();
  }
  ValidatingServer(const ValidatingServer&) = delete;
  ValidatingServer& operator=(const ValidatingServer&) = delete;

  identity::Identity id = identity::Identity::generate();
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  expected<ServerEndpoint, LinkError> ep = unexpected(LinkError{});
  std::thread thread;

 private:
  std::chrono::milliseconds drain_;
};

// One port of the flood: validated, then quiet for good.
bool flood_one(const Udp::endpoint& server, asio::io_context& io) {
  RawClient c(server, io, to_ts(std::chrono::steady_clock::now()));
  return validate(c);
}

TEST(QuicFlood, ValidatedHandshakesFromOneAddressLeaveRoomForOthers) {
  ValidatingServer server({}, 1s);
  ASSERT_TRUE(server.ep);
  auto& ep = server.ep;
  const auto at = ep->local_endpoint();
  const std::size_t idle = memory_in_use();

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

  // Another network's address connects while the flood goes on.
  bool other_connected = false;
  test::run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // (Awaitables built first: GCC 12 destroys temporaries of a co_await operand twice.)
    auto started = test::until([&] { return flooded.load() >= kFlood / 4; }, 60s);
    CO_ASSERT_TRUE(co_await std::move(started));
    // (From another network: the flood's own takes the flood's share.)
    auto sock = net::UdpSocket::bind(ex, Udp::endpoint(asio::ip::make_address("127.0.1.2"), 0));
    CO_ASSERT_TRUE(sock);
    auto connecting = connect_over(*sock, at, std::nullopt, ClientOptions{});
    auto c = co_await std::move(connecting);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    other_connected = c.has_value() && flooded.load() < kFlood;
    auto finished = test::until(
        [&] {
          peak = std::max(peak, memory_in_use());
          return flooded.load() >= kFlood;
        },
        120s);
    CO_ASSERT_TRUE(co_await std::move(finished));
  }, std::chrono::seconds(180));
  flooder.join();

  EXPECT_EQ(failed.load(), 0) << "ports whose Retry did not come";
  EXPECT_TRUE(other_connected) << "the other address connected during the flood";
  EXPECT_LT(peak - idle, kMemoryBound) << "idle " << idle << ", peak " << peak;
  // The flood holds no more than the open places but the newcomers' reserve.
  EXPECT_LE(ep->connection_count(), net::PlaceRules{}.open - net::PlaceRules{}.reserve + 1);
}

TEST(QuicRetry, TokensAreTakenOnlyWithinTheirLifetime) {
  struct Case {
    std::chrono::seconds age;
    bool taken;
  } cases[] = {{0s, true}, {kRetryTokenLifetime - 1s, true}, {kRetryTokenLifetime + 1s, false}};
  for (const auto& k : cases) {
    auto clock = std::make_shared<korvan::ManualClock>();
    ServerOptions so;
    so.clock = clock;
    ValidatingServer server(so);
    ASSERT_TRUE(server.ep);
    auto& ep = server.ep;
    {
      asio::io_context unused;
      RawClient c(ep->local_endpoint(), unused, to_ts(clock->now()));
      ASSERT_TRUE(c.send());
      ASSERT_TRUE(next_retry(c));
      auto with_token = c.written();
      ASSERT_FALSE(with_token.empty());
      clock->advance(k.age);
      // Right behind it, from the same port, a fresh Initial without a token,
      // which always gets a Retry: once that has come, the server has dealt
      // with the token.
      RawClient probe(ep->local_endpoint(), unused, to_ts(clock->now()));
      auto fresh = probe.written();
      for (auto& p : with_token) ASSERT_TRUE(c.send_raw(p));
      for (auto& p : fresh) ASSERT_TRUE(c.send_raw(p));
      for (;;) {
        auto answer = c.receive();
        ASSERT_TRUE(answer) << k.age.count() << " s";
        if (packet_type(*answer) == 3) break;
      }
      EXPECT_EQ(ep->connection_count(), k.taken ? 1u : 0u) << k.age.count() << " s";
    }
  }
}

asio::ip::address_v4 v4_of(const char* text) { return asio::ip::make_address_v4(text); }

// Handshakes left hanging fill what their network may hold (net::Places);
// a client that finds no room hears a refusal at once, and the others are
// served. Having logged in before opens the kept places, where a crowd of
// strangers never reaches.
TEST(QuicHandshakeCap, ANetworkOrAnAddressFillsOnlyItsShare) {
  struct Probe {
    std::string from;
    bool accepted;
  };
  struct Case {
    const char* name;
    // Hanging handshakes: `networks` networks from 1 up, 127.0.N.0/24 (or
    // 127.N.0.0/16 when `spread`), `per_address` handshakes from each of
    // `addresses` hosts from 1 up in each.
    int networks, addresses, per_address;
    std::vector<Probe> probes;
    bool spread = false;
  };
  const Case cases[] = {
      {"one address 240 times", 1, 1, 240, {{"127.0.1.1", false}, {"127.0.1.9", true}, {"127.9.0.1", true}}},
      {"20 /24s of one /16", 20, 1, 16,
       {{"127.0.30.1", false}, {"127.0.30.200", true}, {"127.0.1.200", true}, {"127.1.0.1", true}}},
      {"3 /16s, 2 addresses each", 3, 2, 60, {{"127.9.0.1", true}, {"127.1.0.1", false}}, true},
  };
  // Addresses that logged in before end in 200 or more.
  auto known = [](const asio::ip::address& a) { return (a.to_v4().to_uint() & 0xFF) >= 200; };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ValidatingServer server;
    ASSERT_TRUE(server.ep);
    auto& ep = server.ep;
    ep->set_known(known);
    [&] {
      asio::io_context unused;
      const auto now = to_ts(std::chrono::steady_clock::now());
      std::vector<std::unique_ptr<RawClient>> hanging;
      for (unsigned n = 1; n <= unsigned(k.networks); ++n)
        for (unsigned a = 1; a <= unsigned(k.addresses); ++a)
          for (int i = 0; i < k.per_address; ++i) {
            const auto from = asio::ip::address_v4((127u << 24) | (k.spread ? n << 16 : n << 8) | a);
            hanging.push_back(std::make_unique<RawClient>(ep->local_endpoint(), unused, now, from));
            ASSERT_TRUE(validate(*hanging.back())) << from;
          }
      // Each validated ClientHello was answered (or refused), so the server counts it.
      for (auto& h : hanging) ASSERT_TRUE(h->receive());
      std::size_t expected = ep->connection_count();
      ASSERT_LT(expected, hanging.size()) << "the crowd was refused some";
      for (const auto& p : k.probes) {
        RawClient c(ep->local_endpoint(), unused, now, v4_of(p.from.c_str()));
        ASSERT_TRUE(validate(c)) << p.from;
        // Served or refused, the answer comes at once.
        auto answer = c.receive();
        ASSERT_TRUE(answer) << p.from << " heard nothing";
        EXPECT_EQ(packet_type(*answer), 0) << p.from;
        if (p.accepted) ++expected;
        EXPECT_EQ(ep->connection_count(), expected) << p.from;
      }
    }();
  }
}

// A refused client ends its attempt at once with the refusal, instead of
// waiting out its handshake time-out.
TEST(QuicHandshakeCap, ARefusedClientSaysSoAtOnce) {
  ValidatingServer server;
  ASSERT_TRUE(server.ep);
  auto& ep = server.ep;
  [&] {
    asio::io_context unused;
    const auto now = to_ts(std::chrono::steady_clock::now());
    std::vector<std::unique_ptr<RawClient>> hanging;
    // More than one /24 may hold.
    for (unsigned a = 1; a <= net::PlaceRules{}.open; ++a) {
      hanging.push_back(std::make_unique<RawClient>(ep->local_endpoint(), unused, now,
                                                    asio::ip::address_v4((127u << 24) | (3u << 8) | (a % 250 + 1))));
      ASSERT_TRUE(validate(*hanging.back()));
    }
    for (auto& h : hanging) ASSERT_TRUE(h->receive());
    test::run_loop([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto sock = net::UdpSocket::bind(ex, Udp::endpoint(asio::ip::make_address("127.0.3.99"), 0));
      CO_ASSERT_TRUE(sock);
      ClientOptions co;
      co.transport.idle_timeout = 20s;
      const auto started = std::chrono::steady_clock::now();
      auto connecting = connect_over(*sock, ep->local_endpoint(), std::nullopt, co);
      auto c = co_await std::move(connecting);
      CO_ASSERT_FALSE(c);
      EXPECT_EQ(c.error().kind, LinkError::Kind::Busy) << c.error().text();
      // Well before the handshake time-out: the refusal ended it.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }, std::chrono::seconds(90));
  }();
}

// Once more than half of the handshake places are taken, a handshake begun
// gets 3 s instead of 10, and those begun before keep their 10 s. The
// endpoint runs on the test's clock: no one waits the seconds out.
TEST(QuicHandshakeCap, UnderPressureAHandshakeBegunAgesOutSooner) {
  auto clock = std::make_shared<korvan::ManualClock>();
  ServerOptions so;
  so.clock = clock;
  ValidatingServer server(so);
  ASSERT_TRUE(server.ep);
  auto& ep = server.ep;
  [&] {
    asio::io_context unused;
    const auto now = to_ts(clock->now());
    // Half of the places and one, then a crowd's few, each from a /16 of its own.
    constexpr net::PlaceRules rules;
    constexpr std::size_t kCalm = (rules.open + rules.kept) / 2 + 1, kCrowded = 8;
    std::vector<std::unique_ptr<RawClient>> hanging;
    for (std::size_t i = 0; i < kCalm + kCrowded; ++i) {
      const auto block = static_cast<unsigned>(1 + i % 200);
      hanging.push_back(std::make_unique<RawClient>(ep->local_endpoint(), unused, now,
                                                    asio::ip::address_v4((127u << 24) | (block << 16) | 1u)));
      ASSERT_TRUE(validate(*hanging.back()));
      // Answered one by one: each was counted before the next came.
      ASSERT_TRUE(hanging.back()->receive());
    }
    ASSERT_EQ(ep->connection_count(), kCalm + kCrowded);
    struct Step {
      std::chrono::milliseconds after;  // since they all began
      std::size_t left;
    } steps[] = {{rules.patience - 500ms, kCalm + kCrowded},
                 {rules.patience + 500ms, kCalm},
                 {transport_config().handshake_timeout + 500ms, 0}};
    auto at = std::chrono::milliseconds(0);
    for (const auto& s : steps) {
      clock->advance(s.after - at);
      at = s.after;
      // The endpoint's timer runs on its own thread once the clock is past it.
      EXPECT_TRUE(test::eventually([&] { return ep->connection_count() == s.left; }))
          << s.after.count() << " ms: " << ep->connection_count() << " left";
      // Nothing more goes without the clock.
      EXPECT_EQ(ep->connection_count(), s.left) << s.after.count() << " ms";
    }
  }();
}

// The browser port answers an Initial without a token with a Retry alone:
// no handshake state, no certificate flight to an address that never asked.
TEST(QuicRetry, TheBrowserPortAnswersATokenlessInitialOnlyWithRetry) {
  static const auto cert = *http::make_cert(identity::Identity::generate(), 1'700'000'000, http::kWebValidity);
  asio::io_context server_io;
  auto work = asio::make_work_guard(server_io);
  auto ep = web::bind(server_io.get_executor(), Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                      cert.cert_der, cert.key_der.span());
  ASSERT_TRUE(ep) << ep.error().text();
  std::thread server_thread([&] { server_io.run(); });
  [&] {
    asio::io_context unused;
    const auto now = to_ts(std::chrono::steady_clock::now());
    RawClient first((*ep)->local_endpoint(), unused, now, v4_of("127.0.5.1"));
    RawClient second((*ep)->local_endpoint(), unused, now, v4_of("127.0.5.1"));
    auto a = first.written();
    auto b = second.written();
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // Both leave from one port; the second one's Retry marks the end of
    // what the server had to say to the first.
    for (auto& p : a) ASSERT_TRUE(first.send_raw(p));
    for (auto& p : b) ASSERT_TRUE(first.send_raw(p));
    auto r1 = first.receive();
    ASSERT_TRUE(r1);
    EXPECT_EQ(packet_type(*r1), 3);
    auto r2 = first.receive();
    ASSERT_TRUE(r2);
    EXPECT_EQ(packet_type(*r2), 3);
    EXPECT_EQ((*ep)->connection_count(), 0u);
  }();
  // Closed, the endpoint lets go of everything and the server's loop runs dry.
  (*ep)->close(0, "done");
  *ep = nullptr;
  work.reset();
  server_thread.join();
}

}  // namespace
}  // namespace korvan::quic::detail
