// Envelope::decode on any bytes: no crash, and what decodes re-encodes to
// bytes that decode to the same Envelope and encode to the same bytes.
#include <cstdlib>

#include "korvan/proto/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvan::proto::Envelope;
  auto env = Envelope::decode({data, size});
  if (!env) return 0;
  korvan::Bytes once;
  env->encode(once);
  if (once.size() != env->encoded_len()) std::abort();
  auto again = Envelope::decode(once);
  if (!again || !(*again == *env)) std::abort();
  korvan::Bytes twice;
  again->encode(twice);
  if (twice != once) std::abort();
  return 0;
}
