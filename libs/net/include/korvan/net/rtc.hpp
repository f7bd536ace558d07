#pragma once
// Browsers over WebRTC data channels without signalling: the browser writes
// our answer itself, so the first STUN Binding Request from an address names
// the ICE fragments of its peer. The listener keeps one peer per address and
// hands each peer's Link on once its control channel "c" is open.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/bytes.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/net/datagram_socket.hpp"
#include "korvan/net/direct.hpp"
#include "korvan/net/link.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/net/web_cert.hpp"

namespace korvan::rtc {

using net::Udp;

struct UfragPair {
  std::string local;   // ours: before the first ':'
  std::string remote;  // the browser's: after it
  bool operator==(const UfragPair&) const = default;
};

// 4 to 256 characters of A-Z, a-z, 0-9, '+' and '/'.
bool is_ice_text(std::string_view s);
// The fragments of a Binding Request's first USERNAME: ours 22 to 256
// characters, the browser's 4 to 256, both ICE text.
std::optional<UfragPair> stun_username(ByteSpan datagram);

// "invalid ip ..." for an address no host candidate may have.
std::optional<std::string> host_candidate_error(const asio::ip::address& a);

// The queue of set-up links between the listener and the accept loop.
namespace detail {
struct LinkQueueState;
}
class LinkReceiver {
 public:
  explicit LinkReceiver(std::shared_ptr<detail::LinkQueueState> s) : s_(std::move(s)) {}
  ~LinkReceiver();
  LinkReceiver(const LinkReceiver&) = delete;
  LinkReceiver& operator=(const LinkReceiver&) = delete;
  // The next link; none once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<Link>> recv();

 private:
  std::shared_ptr<detail::LinkQueueState> s_;
};
class LinkSender {
 public:
  explicit LinkSender(std::shared_ptr<detail::LinkQueueState> s);
  ~LinkSender();
  LinkSender(const LinkSender&) = delete;
  LinkSender& operator=(const LinkSender&) = delete;
  // Waits for room; false when the receiver is gone.
  asio::awaitable<bool> send(Link link) const;
  // The runtime goes: waiting senders fail, the reader's wait ends and the
  // links not taken are let go.
  void abandon() const;

 private:
  std::shared_ptr<detail::LinkQueueState> s_;
};
struct LinkQueue {
  std::shared_ptr<LinkSender> sender;
  std::unique_ptr<LinkReceiver> receiver;
};
inline constexpr std::size_t kAcceptQueue = 16;
LinkQueue link_queue(std::size_t capacity = kAcceptQueue);

struct ListenerConfig {
  std::shared_ptr<const http::BrowserCert> cert;
  // The address browsers were told; a wildcard bind is fine.
  Udp::endpoint local;
  std::unique_ptr<direct::SideReceiver> source;
  std::function<void(const Udp::endpoint&, ByteSpan)> transmit;
  std::function<void(const Udp::endpoint&)> forget;
  // The address finished its DTLS handshake (the shared port keeps it from then on).
  std::function<void(const Udp::endpoint&)> established;
  // On the server's own port: at most this many peers of one IP address in their handshake.
  std::size_t handshakes_per_address = 4;
  std::shared_ptr<korvan::Clock> clock;
  // The server's budget of bytes held for peers that do not read; none: no bound over all peers.
  std::shared_ptr<quic::SendBudget> send_budget;
};

inline constexpr std::size_t kMaxPeers = 128;
inline constexpr std::size_t kPeerQueue = 256;

// Starts the endpoint task on `ex`; it runs until its source ends.
std::unique_ptr<LinkReceiver> start_listener(const asio::any_io_executor& ex, ListenerConfig config);

}  // namespace korvan::rtc
