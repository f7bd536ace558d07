// The data channel establishment messages a browser sends.
#include <cstddef>
#include <cstdint>

#include "rtc/dcep.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = korvan::rtc::dcep::read(korvan::ByteSpan(data, size));
  if (m) {
    if (auto* open = std::get_if<korvan::rtc::dcep::Open>(&*m)) {
      (void)korvan::rtc::dcep::options_of(*open);
      // What we read we can write again, byte for byte.
      auto again = korvan::rtc::dcep::write(*open);
      if (again != korvan::Bytes(data, data + size)) __builtin_trap();
    }
  }
  return 0;
}
