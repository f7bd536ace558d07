// A picture someone sends the AI, opened: checked, fitted into the service's
// longest side and byte limit, and encoded anew.
#include <cstddef>
#include <cstdint>

#include "korvan/server/ai/vision.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A small limit reaches the lower qualities and the halving too.
  const std::size_t limit = size % 2 ? korvan::vision::kByteLimit : 4096;
  auto prepared = korvan::vision::prepare(korvan::ByteSpan(data, size), korvan::vision::kLongestSide, limit);
  if (prepared && (prepared->bytes.size() > limit ||
                   (prepared->media_type != "image/png" && prepared->media_type != "image/jpeg")))
    __builtin_trap();
  return 0;
}
