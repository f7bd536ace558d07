#pragma once
// A chat line as the server sees one: an MLS application message it cannot
// read, carrying who sent it and its round where the server leaves them.
#include "korvan/base/bytes.hpp"
#include "korvan/crypto/mls/messages.hpp"

namespace korvan::test {

inline Bytes chat_line(int member, int round, std::size_t size = 3600) {
  mls::PrivateMessage pm;
  pm.group_id = Bytes(16, 7);
  pm.epoch = 1;
  pm.encrypted_sender_data = Bytes(8, 1);
  pm.ciphertext = Bytes(size, 0x5A);
  ByteWriter w(pm.authenticated_data);
  w.u32(static_cast<std::uint32_t>(member));
  w.u32(static_cast<std::uint32_t>(round));
  Bytes out;
  ByteWriter ow(out);
  mls::encode(ow, mls::MlsMessage{pm});
  return out;
}

}  // namespace korvan::test
