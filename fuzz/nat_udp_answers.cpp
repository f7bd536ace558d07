// The PCP and NAT-PMP answer tests over any datagram: no crash, and what they
// accept agrees with the bytes (an accepted success echoes the request).
#include <algorithm>
#include <cstdlib>

#include "korvan/nat/udp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  using namespace korvan::nat;
  const ByteSpan d(data, size);
  udp::PcpRequest req;
  // The request's nonce and port come from the input when it is long enough.
  if (size >= 42) {
    std::copy(data + 24, data + 36, req.nonce.begin());
    req.internal_port = static_cast<std::uint16_t>(data[40] << 8 | data[41]);
  }
  if (auto a = udp::read_pcp_answer(req, d); a && *a) {
    if (size < 60 || (*a)->nonce != req.nonce || (*a)->internal_port != req.internal_port || (*a)->protocol != 17)
      std::abort();
  }
  const std::uint16_t port = size >= 10 ? static_cast<std::uint16_t>(data[8] << 8 | data[9]) : 0;
  if (auto m = udp::read_natpmp_map_answer(port, d); m && *m) {
    if (size < 16 || (*m)->internal_port != port) std::abort();
  }
  if (auto e = udp::read_natpmp_address_answer(d); e && *e) {
    if ((*e)->address && ((*e)->result != 0 || (*e)->address->unspecified())) std::abort();
  }
  return 0;
}
