#pragma once
// A datagram socket whose address to the world is a TURN relayed address:
// one UDP socket towards one TURN server and one TurnClient behind a lock. A
// QUIC endpoint runs on it as on a UDP socket; datagrams of peers that start
// with a STUN Binding request (browsers doing ICE) can go to a subscriber.
// The allocation is given back when the last handle goes or the runtime
// does, whichever comes first.
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "korvan/base/clock.hpp"
#include "korvan/net/datagram_socket.hpp"
#include "korvan/net/direct.hpp"
#include "korvan/net/teardown.hpp"
#include "korvan/turn/client.hpp"

namespace korvan::turn {

struct TurnError {
  enum class Kind { refused, no_answer, io, no_server };
  Kind kind = Kind::no_answer;
  std::string detail;  // refused: the server's reason; no_server: the whole text
  std::error_code io;  // io
  std::string text() const;
  bool operator==(const TurnError&) const = default;
};

class TurnSocket final : public net::DatagramSocket,
                         public net::Abandonable,
                         public std::enable_shared_from_this<TurnSocket> {
 public:
  static constexpr std::chrono::seconds kConnectDeadline{10};
  static constexpr std::chrono::seconds kRenewDeadline{40};
  static constexpr std::chrono::milliseconds kMaintenance{200};
  static constexpr std::size_t kMaxDiverted = 256;

  // Allocates on the server; the clock drives every wait and the maintenance.
  static asio::awaitable<expected<std::shared_ptr<TurnSocket>, TurnError>> connect(
      Address server, std::string username, std::string password, std::shared_ptr<korvan::Clock> clock);
  static asio::awaitable<expected<std::shared_ptr<TurnSocket>, TurnError>> connect(Address server,
                                                                                     std::string username,
                                                                                     std::string password);

  // Refreshes the live allocation now, under the credentials it was made with
  // (a TURN server refuses any other user on it), and waits for the answer.
  // Owners call it when new credentials arrive; those serve new allocations.
  asio::awaitable<expected<void, TurnError>> refresh();
  void permit(const Address& peer);
  expected<void, std::error_code> send_to(const Address& peer, ByteSpan payload);
  bool is_closed() const;
  std::size_t free_channels() const;
  // A new side queue for diverted peers; the earlier one ends.
  std::unique_ptr<direct::SideReceiver> subscribe(std::size_t capacity);
  void forget_peer(const Address& peer);

  const Address& server() const { return server_; }
  const Address& relayed() const { return relayed_; }
  const std::optional<Address>& mapped() const { return mapped_; }
  // Datagram bytes exchanged with the server through send_to, try_send and receiving.
  std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  std::string debug_text() const;

  // The datagram socket of a QUIC endpoint.
  asio::any_io_executor get_executor() override;
  void async_wait_readable(WaitHandler done) override;
  void async_wait_writable(WaitHandler done) override;
  expected<std::size_t, std::error_code> try_recv(std::span<net::RecvSlot> slots) override;
  expected<std::size_t, std::error_code> try_send(std::span<const net::SendItem> items) override;
  expected<Address, std::error_code> local_endpoint() const override { return relayed_; }
  std::size_t max_send_segments() const override { return 1; }
  std::size_t max_recv_segments() const override { return 1; }
  bool may_fragment() const override { return true; }
  // Ends pending waits; the allocation lives until the last handle goes.
  void close() override;

  TurnSocket(net::Udp::socket udp, Address server, Address relayed, std::optional<Address> mapped, TurnClient client,
             std::shared_ptr<korvan::Clock> clock);
  ~TurnSocket() override;
  // The runtime goes: the allocation is given back and the socket closed.
  void abandon() override;

 private:
  // Gives the allocation back and lets go of the socket and the timer; once.
  void end();
  void flush_locked();
  void maintain();
  void arm_maintenance();
  bool divert(const Address& peer, ByteSpan payload);

  const asio::any_io_executor ex_;
  std::optional<net::Udp::socket> udp_;  // none once ended
  const Address server_;
  const Address relayed_;
  const std::optional<Address> mapped_;
  std::shared_ptr<korvan::Clock> clock_;
  std::unique_ptr<korvan::Timer> timer_;

  mutable std::mutex client_mutex_;
  TurnClient client_;
  Bytes scratch_;  // under client_mutex_

  std::atomic<std::uint64_t> bytes_{0};

  mutable std::mutex subscriber_mutex_;  // taken before diverted_mutex_
  std::unique_ptr<direct::SideSender> subscriber_;
  mutable std::mutex diverted_mutex_;
  std::unordered_set<Address, net::EndpointHash, net::EndpointEq> diverted_;
};

}  // namespace korvan::turn
