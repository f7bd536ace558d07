// Chat payloads as they come out of an MLS application message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "korvan/crypto/e2e/chat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto payload = korvan::e2e::decode_chat(korvan::ByteSpan(data, size));
  if (!payload) return 0;
  // Whatever is accepted encodes back to the same bytes.
  auto again = korvan::e2e::encode_chat(*payload);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
