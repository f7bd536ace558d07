#pragma once
// A UDP socket with batched receive and send (recvmmsg/sendmmsg), the local
// address of every arrival, merged receives (GRO) and segmented sends (GSO)
// where the kernel offers them. It enrols with its runtime's Teardown: a
// socket held past its runtime is closed and let go of when the runtime
// goes, and every later call fails (a wait asked for is dropped).
#include <asio/ip/udp.hpp>
#include <atomic>
#include <optional>

#include "korvan/net/datagram_socket.hpp"
#include "korvan/net/teardown.hpp"

namespace korvan::net {

class UdpSocket final : public DatagramSocket, public Abandonable {
 public:
  // The kernel buffers every socket asks for, sized for the server's peak:
  // a burst of 40 ms at a gigabit waits while the reading thread is away,
  // where the kernel's default (about 200 KB) drops it. They are limits,
  // not memory taken up front.
  static constexpr std::size_t kReceiveBuffer = std::size_t{4} << 20;
  static constexpr std::size_t kSendBuffer = std::size_t{2} << 20;
  struct Buffers {
    std::size_t receive = 0, send = 0;
  };
  // Asks for buffers of these sizes and reads back what the kernel gave:
  // it caps them at net.core.rmem_max and wmem_max, which a process as root
  // passes. A cap is logged, once per process.
  Buffers size_buffers(Buffers want);
  // Takes a bound socket; switches it to non-blocking and asks for arrival details.
  static expected<std::shared_ptr<UdpSocket>, std::error_code> wrap(Udp::socket socket);
  // Binds a new socket on the address.
  static expected<std::shared_ptr<UdpSocket>, std::error_code> bind(const asio::any_io_executor& ex,
                                                                    const Udp::endpoint& address);

  asio::any_io_executor get_executor() override;
  void async_wait_readable(WaitHandler done) override;
  void async_wait_writable(WaitHandler done) override;
  expected<std::size_t, std::error_code> try_recv(std::span<RecvSlot> slots) override;
  expected<std::size_t, std::error_code> try_send(std::span<const SendItem> items) override;
  expected<Udp::endpoint, std::error_code> local_endpoint() const override;
  std::size_t max_send_segments() const override { return gso_.load(std::memory_order_relaxed) ? 64 : 1; }
  std::size_t max_recv_segments() const override { return gro_ ? 64 : 1; }
  bool may_fragment() const override { return false; }
  void close() override;
  void abandon() override;

  explicit UdpSocket(Udp::socket socket);

 private:
  asio::any_io_executor ex_;
  std::optional<Udp::socket> socket_;  // none once its runtime went
  bool v6_ = false;
  bool gro_ = false;
  bool drained_ = false;  // the last receive found the socket empty
  std::atomic<bool> gso_{false};
};

}  // namespace korvan::net
