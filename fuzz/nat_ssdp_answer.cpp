// The SSDP answer reader over any datagram: no crash, and an accepted answer
// names a private LAN host whose URL reads back the same.
#include <cstdlib>

#include "korvan/nat/ssdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan::nat;
  auto url = ssdp::read_answer(korvan::ByteSpan(data, size));
  if (!url) return 0;
  if (!is_private_lan(url->host)) std::abort();
  auto again = http::parse_url(url->to_string());
  if (!again || !(*again == *url)) std::abort();
  ssdp::Collector c(url->host);
  c.offer(url->host, korvan::ByteSpan(data, size));
  c.offer(url->host, korvan::ByteSpan(data, size));
  if (c.locations().size() != 1) std::abort();
  return 0;
}
