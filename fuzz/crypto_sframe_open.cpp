// Received voice frames: header parsing, key lookup, replay window, opening.
#include <cstddef>
#include <cstdint>

#include "korvan/crypto/mls/channel.hpp"

using namespace korvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static identity::Identity id = identity::Identity::generate();
  static mls::MlsClient client = *mls::new_client(id);
  static mls::Group group = *mls::create_group(client, Bytes(36, 9));
  static mls::VoiceKeys keys = *mls::voice_keys(group);
  (void)keys.open(ByteSpan(data, size));
  return 0;
}
