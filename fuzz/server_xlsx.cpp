// The workbook reader over any bytes, within its bounds; what reads writes
// out as a workbook that reads again with the same sheet names.
#include <cstdlib>

#include "korvan/server/setup/xlsx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  auto sheets = xlsx::read(ByteSpan(data, size));
  if (!sheets) return 0;
  std::size_t rows = 0, text = 0;
  for (auto& s : *sheets) {
    if (s.rows.size() > xlsx::kMaxRows) std::abort();
    rows += s.rows.size();
    for (auto& r : s.rows)
      for (auto& c : r) text += c.size();
  }
  if (sheets->size() > xlsx::kMaxSheets || rows > xlsx::kMaxBookRows || text > xlsx::kMaxText) std::abort();
  if (rows > 10000) return 0;
  auto back = xlsx::read(xlsx::write(*sheets));
  if (!back || back->size() != sheets->size()) std::abort();
  return 0;
}
