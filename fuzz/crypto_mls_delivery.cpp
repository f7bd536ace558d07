// The server's checks of group traffic: the input is a handshake message
// checked against a real group's group info, an uploaded group info, and,
// split in two, a group info and a message that both come from outside.
#include <cstddef>
#include <cstdint>

#include "korvan/crypto/mls/channel.hpp"
#include "korvan/crypto/mls/delivery.hpp"

using namespace korvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static identity::Identity id = identity::Identity::generate();
  static mls::MlsClient client = *mls::new_client(id);
  static mls::Group group = *mls::create_group(client, Bytes(36, 7));
  static Bytes info = *mls::group_info(group);
  const ByteSpan in(data, size);
  const ByteSpan key(id.public_key());
  (void)mls::handshake_acceptable(info, in, key);
  (void)mls::group_info_epoch(in, key);
  const std::size_t half = size / 2;
  (void)mls::handshake_acceptable(in.first(half), in.subspan(half), key);
  return 0;
}
