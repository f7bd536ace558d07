#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "korvan/client/lan_scan.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <deque>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <map>

#include "korvan/client/links.hpp"
#include "korvan/client/signal.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/net/lan.hpp"

namespace korvan::client {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

constexpr auto kScanTime = 1500ms;
constexpr auto kResendAfter = 500ms;

bool loopback(const asio::ip::address& a) { return a.is_loopback(); }

struct Found {
  lan::FoundServer server;
  udp::endpoint from;
};

struct Scan {
  explicit Scan(const asio::any_io_executor& ex) : wake(ex) {}
  Signal wake;
  std::deque<std::pair<Bytes, udp::endpoint>> arrived;
  bool resend = false, end = false, closed = false;
};

asio::awaitable<void> receive(std::shared_ptr<udp::socket> socket, std::shared_ptr<Scan> scan) {
  for (;;) {
    Bytes buf(lan::kReceiveBufferSize);
    udp::endpoint from;
    std::error_code ec;
    const auto n = co_await socket->async_receive_from(asio::buffer(buf), from,
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (scan->closed) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;  // a failed receive is passed over
    }
    buf.resize(n);
    scan->arrived.emplace_back(std::move(buf), from);
    scan->wake.raise();
  }
}

void send_probes(udp::socket& socket, const Bytes& probe, const std::vector<asio::ip::address_v4>& targets,
                 std::uint16_t port) {
  for (const auto& t : targets) {
    std::error_code ec;
    socket.send_to(asio::buffer(probe), udp::endpoint(t, port), 0, ec);  // a probe that cannot go is skipped
  }
}

}  // namespace

std::vector<asio::ip::address_v4> broadcast_targets() {
  std::vector<asio::ip::address_v4> out{asio::ip::address_v4::broadcast(), asio::ip::make_address_v4("127.0.0.1")};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask || !(i->ifa_flags & IFF_UP)) continue;
    const auto addr = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    const auto mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    const int prefix = __builtin_popcount(mask);
    if ((addr >> 24) == 127 || (addr >> 16) == 0xA9FE || prefix > 30) continue;
    const asio::ip::address_v4 b(addr | ~mask);
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  }
  ::freeifaddrs(list);
  return out;
}

asio::awaitable<std::vector<LanServer>> lan_scan(ScanOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto clock = options.clock ? options.clock : korvan::system_clock();
  if (options.targets.empty()) options.targets = broadcast_targets();
  lan::Nonce nonce{};
  crypto::random_bytes(nonce);
  std::vector<LanServer> result;

  auto socket = std::make_shared<udp::socket>(ex);
  std::error_code ec;
  socket->open(udp::v4(), ec);
  if (!ec) socket->bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return result;
  socket->set_option(asio::socket_base::broadcast(true), ec);  // without it only unicast targets answer

  const Bytes probe = lan::encode_probe(nonce);
  send_probes(*socket, probe, options.targets, options.port);
  auto scan = std::make_shared<Scan>(ex);
  auto end_timer = clock->timer(ex), resend_timer = clock->timer(ex);
  const auto start = clock->now();
  end_timer->arm(start + kScanTime, [scan] {
    scan->end = true;
    scan->wake.raise();
  });
  resend_timer->arm(start + kResendAfter, [scan] {
    scan->resend = true;
    scan->wake.raise();
  });
  asio::co_spawn(ex, receive(socket, scan), asio::detached);

  std::map<lan::Key, Found> found;
  while (!scan->end) {
    co_await scan->wake.wait();
    while (!scan->arrived.empty()) {
      auto [bytes, from] = std::move(scan->arrived.front());
      scan->arrived.pop_front();
      auto reply = lan::check_reply(bytes, from, nonce);
      if (!reply) continue;
      auto it = found.find(reply->key);
      // A server on this PC is better listed by its network address.
      if (it == found.end()) found.emplace(reply->key, Found{std::move(*reply), from});
      else if (loopback(it->second.from.address())) it->second = Found{std::move(*reply), from};
    }
    if (scan->resend) {
      scan->resend = false;
      send_probes(*socket, probe, options.targets, options.port);
    }
  }
  scan->closed = true;
  socket->close(ec);

  std::vector<Found> list;
  for (auto& [k, f] : found) list.push_back(std::move(f));
  auto lower = [](std::string s) {
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  std::stable_sort(list.begin(), list.end(), [&](const Found& a, const Found& b) {
    const auto la = lower(a.server.name), lb = lower(b.server.name);
    if (la != lb) return la < lb;
    const auto& x = a.server.address;
    const auto& y = b.server.address;
    if (x.address().is_v4() != y.address().is_v4()) return x.address().is_v4();
    if (x.address() != y.address()) return x.address() < y.address();
    return x.port() < y.port();
  });
  for (const auto& f : list) {
    auto key = identity::parse_public_key(f.server.key);
    if (!key) continue;
    result.push_back({endpoint_text(f.server.address), f.server.name, f.server.version, f.server.password,
                      identity::short_fingerprint(key->bytes()), loopback(f.from.address())});
  }
  co_return result;
}

}  // namespace korvan::client
