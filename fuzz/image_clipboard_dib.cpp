// The clipboard's bitmaps: their header checks, the file header put in front
// and the bitmap decoder.
#include <cstddef>
#include <cstdint>

#include "korvan/image/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto out = korvan::image::prepare_clipboard_dib(korvan::ByteSpan(data, size));
  if (out && !korvan::image::check(*out)) __builtin_trap();
  return 0;
}
