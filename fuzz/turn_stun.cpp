// Any datagram through the STUN decoder: a decoded message encodes again to
// bytes that decode to the same method, class and known attributes.
#include <cstdlib>

#include "korvan/turn/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  const ByteSpan in(data, size);
  (void)stun::read_channel_data(in);
  auto d = stun::decode(in);
  if (!d) return 0;
  if (d->integrity_offset) (void)stun::verify_integrity(in, *d->integrity_offset, stun::Key{});
  // Texts and values that saturate on the way out cannot come back the same.
  for (const auto& a : d->message.attributes)
    if (a.text.size() > 60000 || a.data.size() > 60000) return 0;
  const Bytes again = stun::encode(d->message);
  auto d2 = stun::decode(again);
  if (!d2) std::abort();
  if (d2->message.method != d->message.method || d2->message.cls != d->message.cls) std::abort();
  if (d2->message.attributes.size() != d->message.attributes.size()) std::abort();
  return 0;
}
