#pragma once
// The server's QUIC port shared with direct WebRTC peers: datagrams of peers
// whose first datagram was a STUN binding request go to a bounded side queue
// read by the WebRTC side; everything else goes to the QUIC endpoint.
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "korvan/base/clock.hpp"
#include "korvan/net/datagram_socket.hpp"

namespace korvan::direct {

using net::Udp;
using net::EndpointEq;
using net::EndpointHash;

struct SideItem {
  Udp::endpoint peer;
  Bytes data;
};

namespace detail {
struct SideState;
}

// The receiving end of a side queue.
class SideReceiver {
 public:
  explicit SideReceiver(std::shared_ptr<detail::SideState> s);
  ~SideReceiver();
  SideReceiver(const SideReceiver&) = delete;
  SideReceiver& operator=(const SideReceiver&) = delete;

  // The next item, or nothing once the queue was replaced or the socket is
  // gone and every item before that has been taken.
  asio::awaitable<std::optional<SideItem>> recv();
  std::optional<SideItem> try_recv();
  std::size_t size() const;

 private:
  std::shared_ptr<detail::SideState> s_;
};

// The sending end of a side queue of its own, for another socket that diverts
// datagrams (the relay socket); closing it ends the receiver once drained.
class SideSender {
 public:
  explicit SideSender(std::shared_ptr<detail::SideState> s);
  ~SideSender();
  SideSender(const SideSender&) = delete;
  SideSender& operator=(const SideSender&) = delete;
  // Offers without waiting; false when the queue is full or its receiver is gone.
  bool push(SideItem item) const;

 private:
  std::shared_ptr<detail::SideState> s_;
};
struct SideQueue {
  std::unique_ptr<SideSender> sender;
  std::unique_ptr<SideReceiver> receiver;
};
SideQueue side_queue(std::size_t capacity);

class SplitSocket final : public net::DatagramSocket, public std::enable_shared_from_this<SplitSocket> {
 public:
  // An entry the WebRTC side no longer uses and that saw no WebRTC traffic for
  // this long is forgotten.
  static constexpr std::chrono::seconds kIdleForget{30};
  static constexpr std::size_t kMaxPeers = 256;

  static expected<std::shared_ptr<SplitSocket>, std::error_code> create(Udp::socket socket);
  static std::shared_ptr<SplitSocket> create(std::shared_ptr<net::DatagramSocket> inner);
  explicit SplitSocket(std::shared_ptr<net::DatagramSocket> inner);
  ~SplitSocket() override;

  // A new side queue replacing the current one (whose receiver ends once drained).
  std::unique_ptr<SideReceiver> subscribe(std::size_t capacity);
  std::unique_ptr<SideReceiver> divert(std::size_t capacity) { return subscribe(capacity); }

  // Sends one datagram to a WebRTC peer from the local address it last used.
  expected<std::size_t, std::error_code> send_to(const Udp::endpoint& peer, ByteSpan data);
  void forget(const Udp::endpoint& peer);
  // The peer finished its DTLS handshake. Before that a Binding Request is
  // all it has shown, which anyone can send with a forged source: its entry
  // is not kept alive by traffic, and a QUIC datagram from the address goes
  // to QUIC and ends the entry.
  void established(const Udp::endpoint& peer);

  // Holding the socket only weakly: they do nothing once it is gone; the
  // sender ignores failures.
  std::function<void(const Udp::endpoint&, ByteSpan)> weak_sender();
  std::function<void(const Udp::endpoint&)> weak_forgetter();
  std::function<void(const Udp::endpoint&)> weak_establisher();

  // Asked before a new peer is taken from QUIC: true when the address is the
  // peer of a live QUIC connection. Called on the receiving side only.
  void set_quic_peer_check(std::function<bool(const Udp::endpoint&)> check);
  // Times the entries' idleness; the steady clock until set.
  void set_clock(std::shared_ptr<korvan::Clock> clock);
  std::size_t peer_count() const;
  bool has_peer(const Udp::endpoint& peer) const;
  std::string debug_text() const;

  // The datagram socket the QUIC endpoint uses.
  asio::any_io_executor get_executor() override;
  void async_wait_readable(WaitHandler done) override;
  void async_wait_writable(WaitHandler done) override;
  expected<std::size_t, std::error_code> try_recv(std::span<net::RecvSlot> slots) override;
  expected<std::size_t, std::error_code> try_send(std::span<const net::SendItem> items) override;
  expected<Udp::endpoint, std::error_code> local_endpoint() const override;
  std::size_t max_send_segments() const override;
  std::size_t max_recv_segments() const override;
  bool may_fragment() const override;
  void close() override;

 private:
  struct Peer {
    std::optional<asio::ip::address> local;
    std::chrono::steady_clock::time_point last_used;
    bool established = false;
  };
  bool divert_locked(const net::RecvSlot& slot, std::chrono::steady_clock::time_point now);
  void purge_locked(std::chrono::steady_clock::time_point now);

  std::shared_ptr<net::DatagramSocket> inner_;
  mutable std::mutex slot_mutex_;
  std::shared_ptr<detail::SideState> side_;
  mutable std::mutex peers_mutex_;
  std::unordered_map<Udp::endpoint, Peer, EndpointHash, EndpointEq> peers_;
  std::function<bool(const Udp::endpoint&)> quic_peer_;
  std::shared_ptr<korvan::Clock> clock_;
};

// A STUN binding request by its first bytes (RFC 5389 type and magic cookie).
bool is_stun_binding_request(ByteSpan data);
// A DTLS handshake record holding a ClientHello (RFC 7983: never QUIC). The
// WebRTC side answers a Binding Request and forgets the address until it
// comes back with one, so this starts a WebRTC peer too.
bool is_dtls_client_hello(ByteSpan data);

}  // namespace korvan::direct
