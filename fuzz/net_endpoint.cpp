// The receive path of a listening server endpoint: any datagrams from any
// peers must neither crash it nor leave it unable to shut down.
#include <asio/io_context.hpp>
#include <deque>

#include "korvan/net/quic.hpp"

namespace {

using namespace korvan;
using quic::Udp;

// Stands in for a UDP socket without touching the network: datagrams wait in items until try_recv
// hands them out in order, and whatever the endpoint sends is dropped while reported as sent.
class FeedSocket final : public net::DatagramSocket {
 public:
  explicit FeedSocket(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  struct Item {
    Udp::endpoint from;
    Bytes data;
  };
  std::deque<Item> items;
  WaitHandler reader;

  // The handler is moved out and the member cleared before the call, because the handler may
  // register its next wait through async_wait_readable; clearing afterwards would lose that wait.
  // With no wait pending this does nothing.
  void ready() {
    if (auto r = std::move(reader)) {
      reader = nullptr;
      r({});
    }
  }
  asio::any_io_executor get_executor() override { return ex_; }
  void async_wait_readable(WaitHandler done) override { reader = std::move(done); }
  void async_wait_writable(WaitHandler done) override { done({}); }
  expected<std::size_t, std::error_code> try_recv(std::span<net::RecvSlot> slots) override {
    std::size_t n = 0;
    while (n < slots.size() && !items.empty()) {
      auto& it = items.front();
      // A datagram longer than the slot's buffer is cut to fit, and pop_front below discards the
      // rest.
      const std::size_t len = std::min(it.data.size(), slots[n].buffer.size());
      std::copy(it.data.begin(), it.data.begin() + static_cast<std::ptrdiff_t>(len), slots[n].buffer.begin());
      slots[n].source = it.from;
      slots[n].length = len;
      // A segment as long as the whole datagram keeps one datagram per slot, in line with
      // max_recv_segments.
      slots[n].segment = len;
      slots[n].local.reset();
      items.pop_front();
      ++n;
    }
    if (n == 0) return unexpected(std::error_code(asio::error::would_block));
    return n;
  }
  expected<std::size_t, std::error_code> try_send(std::span<const net::SendItem> sent) override {
    return sent.size();
  }
  expected<Udp::endpoint, std::error_code> local_endpoint() const override {
    return Udp::endpoint(asio::ip::make_address("127.0.0.1"), 33700);
  }
  std::size_t max_send_segments() const override { return 1; }
  std::size_t max_recv_segments() const override { return 1; }
  bool may_fragment() const override { return false; }
  // A wait still pending ends with operation_aborted, so its handler is not left uncalled.
  void close() override {
    if (auto r = std::move(reader)) {
      reader = nullptr;
      r(asio::error::operation_aborted);
    }
  }

 private:
  asio::any_io_executor ex_;
};

std::shared_ptr<quic::ServerTls> server_tls() {
  // Built on the first call and shared by all later inputs, so key and certificate generation
  // happens once per process.
  static auto tls = [] {
    auto id = identity::Identity::generate();
    auto cert = quic::server_cert(id);
    return *quic::server_config(cert->cert_der, cert->pkcs8_der);
  }();
  return tls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto sock = std::make_shared<FeedSocket>(io.get_executor());
  // Input: records of [peer byte][u16 length][bytes], so several peers and
  // several datagrams per peer reach the endpoint.
  ByteReader r(ByteSpan(data, size));
  while (!r.empty()) {
    std::uint8_t peer = 0;
    std::uint16_t len = 0;
    ByteSpan body;
    if (!r.read_u8(peer) || !r.read_u16(len)) break;
    // A length beyond the remaining input is clamped, so the last record takes what is left
    // instead of being thrown away.
    if (!r.read_bytes(std::min<std::size_t>(len, r.remaining()), body)) break;
    Bytes d(body.begin(), body.end());
    // Short records stand for padded Initials, which servers take only at 1200 bytes.
    if ((peer & 0x80) && d.size() < 1200) d.resize(1200, 0);
    // The low three bits pick one of eight ports: peer byte 0x83 gives port 1003 and, through its
    // high bit, padding to 1200 bytes.
    sock->items.push_back({Udp::endpoint(asio::ip::make_address("10.0.0.1"), static_cast<unsigned short>(1000 + (peer & 7))),
                           std::move(d)});
  }
  quic::ServerOptions options;
  options.max_connections = 8;
  // This is also the first record's peer byte, so an odd one turns validation on and gives that
  // record an odd port.
  options.require_address_validation = size > 0 && (data[0] & 1);
  {
    // The inner scope destroys the endpoint while io and sock still live, ahead of the final poll.
    // poll runs only handlers that are ready, so a pending timer cannot stall an input.
    auto ep = quic::server_endpoint_on(sock, server_tls(), options);
    io.poll();
    sock->ready();
    io.poll();
  }
  io.poll();
  return 0;
}
