// parse_reply and check_reply on any bytes: no crash, a parsed reply encodes
// back to exactly its signed part, and the check never accepts what does not
// parse.
#include <cstdlib>

#include "korvan/net/lan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  static const asio::ip::udp::endpoint from(asio::ip::make_address_v4("10.0.0.2"), 33702);
  const ByteSpan datagram(data, size);
  auto reply = lan::parse_reply(datagram);
  lan::Nonce nonce{};
  if (size >= 22) std::copy(data + 6, data + 22, nonce.begin());
  auto found = lan::check_reply(datagram, from, nonce);
  if (!reply) {
    if (found) std::abort();
    return 0;
  }
  const Bytes again = lan::encode_reply(reply->nonce, reply->key, reply->port, reply->second_port, reply->flags,
                                        reply->name, reply->version);
  if (again != reply->signed_part || again.size() + lan::kSignatureSize != size) std::abort();
  if (found && (found->name != reply->name || found->address.port() != reply->port)) std::abort();
  return 0;
}
