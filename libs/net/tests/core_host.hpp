/*
 * Lets a test run a connection without sockets and collect its datagrams in `out`. They arrive
 * there by two ways, copied in the order of the calls: the connection fills packet_room() and then
 * reports the length to packet_written(), or it hands finished bytes to send_now(). Of the other
 * notices only ended() leaves a trace, a count.
 */
#pragma once
// A host for a connection core without an endpoint: it keeps what the
// connection writes for the test to carry.
#include <vector>

#include "quic_conn.hpp"

namespace korvan::quic::detail {

// Collects what its connection writes.
class Host final : public ConnHost {
 public:
  Host(Udp::endpoint addr, std::shared_ptr<ServerTls> tls) : addr_(addr), tls_(std::move(tls)) {
    // A fixed value, so whatever is derived from it is the same in each run.
    secret.fill(0x5A);
  }
  const Udp::endpoint& local_address() const override { return addr_; }
  ByteSpan reset_secret() const override { return secret; }
  std::shared_ptr<const ServerTls> server_tls() const override { return tls_; }
  void route(const CidKey&, const std::shared_ptr<Conn>&) override {}
  void unroute(const CidKey&) override {}
  void peer_added(const Udp::endpoint&) override {}
  void peer_removed(const Udp::endpoint&) override {}
  std::uint8_t* packet_room() override { return room_.data(); }
  void packet_written(const Udp::endpoint&, const std::optional<asio::ip::address>&, std::size_t len) override {
    // The room is one buffer used again for the next packet, so its bytes are copied out at once.
    // `len` may not exceed kMaxPacket, the size of the room.
    out.emplace_back(room_.begin(), room_.begin() + static_cast<std::ptrdiff_t>(len));
  }
  void send_now(const Udp::endpoint&, const std::optional<asio::ip::address>&, ByteSpan data) override {
    out.emplace_back(data.begin(), data.end());
  }
  void write_blocked(const std::shared_ptr<Conn>&) override {}
  void established(const std::shared_ptr<Conn>&) override {}
  void wake(const std::shared_ptr<Conn>&) override {}
  void ended(const std::shared_ptr<Conn>&) override { ++ended_count; }

  std::array<std::uint8_t, 32> secret{};
  std::vector<Bytes> out;
  int ended_count = 0;

 private:
  Udp::endpoint addr_;
  std::shared_ptr<ServerTls> tls_;
  std::array<std::uint8_t, kMaxPacket> room_{};
};

}  // namespace korvan::quic::detail
