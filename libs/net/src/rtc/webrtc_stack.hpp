#pragma once
// The stack of one browser peer: ICE-lite answers, DTLS server, SCTP data
// channels with "c" (0) and "v" (2) made on both sides and "b" by DCEP.
#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "korvan/base/expected.hpp"
#include "korvan/net/datagram_socket.hpp"
#include "dtls.hpp"
#include "stack.hpp"

namespace korvan::rtc {

struct PeerConfig {
  ByteSpan certificate;  // DER
  ByteSpan private_key;  // PKCS#8 DER
  // Empty: taken from the first connectivity check that holds under it.
  std::string local_ufrag;
  std::string remote_ufrag;
  // Made from a ClientHello whose cookie held, which proved the address.
  std::optional<DtlsPrestate> cookie;
};

inline constexpr std::chrono::seconds kIceTimeout{30};
inline constexpr std::chrono::seconds kStatsEvery{2};

// `wake` is called from the SCTP timer when it left something to send.
expected<std::unique_ptr<Stack>, std::string> make_stack(const PeerConfig& config, const net::Udp::endpoint& remote,
                                                         TimePoint now, asio::any_io_executor ex,
                                                         std::function<void()> wake);

}  // namespace korvan::rtc
