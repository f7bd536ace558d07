// The reader of the kernel's route answer over any bytes: no crash, and a
// route it gives has a next hop and a source, neither 0.0.0.0.
#include <cstdlib>

#include "korvan/platform/route.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan::platform;
  const std::uint32_t seq = size >= 12 ? std::uint32_t(data[8]) | std::uint32_t(data[9]) << 8 |
                                             std::uint32_t(data[10]) << 16 | std::uint32_t(data[11]) << 24
                                       : 0;
  auto r = read_route_answer({data, size}, seq);
  if (r && (r->gateway == Ipv4Bytes{} || r->local == Ipv4Bytes{})) std::abort();
  return 0;
}
