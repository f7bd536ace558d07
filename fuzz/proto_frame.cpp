// control::decode_frame over a buffer holding any bytes: the buffer is only
// ever shortened by whole frames, and every frame read re-frames stably.
#include <cstdlib>

#include "korvan/proto/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  Bytes buffer(data, data + size);
  for (;;) {
    const std::size_t before = buffer.size();
    auto env = control::decode_frame(buffer);
    if (!env) {
      if (buffer.size() != before) std::abort();
      return 0;
    }
    if (buffer.size() >= before) std::abort();
    auto frame = control::encode_frame(*env);
    if (!frame) std::abort();
    Bytes copy = *frame;
    auto back = control::decode_frame(copy);
    if (!back || !(*back == *env) || !copy.empty()) std::abort();
  }
}
