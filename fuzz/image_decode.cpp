// The decode step of the chat-picture pipeline: format recognition, header
// limits and the four decoders.
#include <cstddef>
#include <cstdint>

#include "korvan/image/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto checked = korvan::image::check(korvan::ByteSpan(data, size));
  if (checked && checked->picture.rgba.size() != std::size_t{checked->picture.width} * checked->picture.height * 4)
    __builtin_trap();
  return 0;
}
