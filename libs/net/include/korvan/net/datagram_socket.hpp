#pragma once
// The datagram socket a QUIC endpoint runs on: a plain UDP socket, the shared
// server port (direct::SplitSocket) or a relay allocation. Every call except
// the two waits is non-blocking.
#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <system_error>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"

namespace korvan::net {

using Udp = asio::ip::udp;

// Socket addresses hashed and compared whole: for IPv6 with flow label and scope id.
struct EndpointHash {
  std::size_t operator()(const Udp::endpoint& e) const noexcept;
};
struct EndpointEq {
  bool operator()(const Udp::endpoint& a, const Udp::endpoint& b) const noexcept;
};

// `a` cut to its first `v4_bits` (IPv4, also when mapped) or `v6_bits`.
asio::ip::address cut_to_prefix(const asio::ip::address& a, unsigned v4_bits, unsigned v6_bits);
// The network an address belongs to, for limits that one network shares:
// its /24 for IPv4 (also when mapped into IPv6), its /64 for IPv6.
asio::ip::address network_prefix(const asio::ip::address& a);
// The wider network around it: its /16 for IPv4, its /48 for IPv6.
asio::ip::address network_block(const asio::ip::address& a);

// One receive buffer and what arrived in it.
struct RecvSlot {
  std::span<std::uint8_t> buffer;  // room given by the caller
  Udp::endpoint source;
  std::size_t length = 0;   // bytes filled
  std::size_t segment = 0;  // size of each merged datagram; equal to length when single
  std::optional<asio::ip::address> local;  // the local address it was sent to, when known
};

// One datagram to send (or several equal segments when segment is set and the
// socket allows more than one send segment).
struct SendItem {
  Udp::endpoint dest;
  ByteSpan data;
  std::optional<asio::ip::address> local;  // source address to use, when known
  std::size_t segment = 0;
};

class DatagramSocket {
 public:
  using WaitHandler = std::function<void(std::error_code)>;
  virtual ~DatagramSocket() = default;

  virtual asio::any_io_executor get_executor() = 0;
  virtual void async_wait_readable(WaitHandler done) = 0;
  virtual void async_wait_writable(WaitHandler done) = 0;
  // Fills slots from the front; asio::error::would_block when nothing is there.
  virtual expected<std::size_t, std::error_code> try_recv(std::span<RecvSlot> slots) = 0;
  // Sends items from the front; returns how many left, or would_block.
  virtual expected<std::size_t, std::error_code> try_send(std::span<const SendItem> items) = 0;
  virtual expected<Udp::endpoint, std::error_code> local_endpoint() const = 0;
  virtual std::size_t max_send_segments() const = 0;
  virtual std::size_t max_recv_segments() const = 0;
  virtual bool may_fragment() const = 0;
  // Ends pending waits; later calls fail.
  virtual void close() = 0;
};

}  // namespace korvan::net
