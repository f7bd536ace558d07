// MLSMessage and GroupInfo decoding, joining from the bytes, and processing
// them as a received message in a small group.
#include <cstddef>
#include <cstdint>

#include "korvan/crypto/mls/channel.hpp"

using namespace korvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static identity::Identity id = identity::Identity::generate();
  static mls::MlsClient client = *mls::new_client(id);
  static mls::Group group = *mls::create_group(client, Bytes(36, 7));
  const ByteSpan in(data, size);
  (void)mls::message_epoch(in);
  (void)mls::join_external(client, in);
  mls::Group copy = group;
  (void)mls::receive(copy, in);
  return 0;
}
