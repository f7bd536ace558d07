// Datagrams from the TURN server into a client that has an allocation, a
// peer and a pending renewal: whatever comes, its answers point inside the
// datagram and its timers stay ahead of it.
#include <cstdlib>

#include "korvan/turn/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  using namespace std::chrono_literals;
  const turn::Instant t0{1000h};
  turn::TurnClient c("user", "pass", t0);
  const turn::Address peer(asio::ip::make_address("203.0.113.9"), 4000);
  c.add_peer(peer, t0);
  // Splits the input into datagrams at each two-byte length prefix.
  ByteReader r(ByteSpan(data, size));
  turn::Instant now = t0;
  while (!r.empty()) {
    std::uint16_t len = 0;
    ByteSpan d;
    if (!r.read_u16(len) || !r.read_bytes(std::min<std::size_t>(len, r.remaining()), d)) break;
    auto in = c.handle_input(d, now);
    if (in.kind == turn::TurnInput::Kind::ChannelData && in.offset + in.length > d.size()) std::abort();
    while (c.poll_transmit()) {
    }
    while (c.poll_event()) {
    }
    now += 100ms;
    c.handle_timeout(now);
    if (auto at = c.poll_timeout(); at && c.state() == turn::AllocationState::Allocated && *at + 600s < now)
      std::abort();
    (void)c.send_to(peer, d, now);
  }
  c.refresh_now(now);
  (void)c.take_renewal_result();
  c.close(now);
  return 0;
}
