// The ZIP reader over any bytes: an archive that reads writes out as one
// that reads back to the same entries.
#include <cstdlib>

#include "korvan/base/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  auto entries = zip::read(ByteSpan(data, size));
  if (!entries) {
    if (entries.error().text().empty()) std::abort();
    return 0;
  }
  std::size_t total = 0;
  for (auto& e : *entries) {
    if (e.data.size() > zip::kMaxEntry) std::abort();
    total += e.data.size();
  }
  if (total > zip::kMaxTotal) std::abort();
  if (total > (1u << 20)) return 0;  // keep the round trip quick
  auto back = zip::read(zip::write(*entries));
  if (!back || *back != *entries) std::abort();
  return 0;
}
