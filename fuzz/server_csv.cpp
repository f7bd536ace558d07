// The CSV reader over any bytes; what it writes of a table reads back,
// unless the written first line holds more semicolons than commas (the
// reader then takes ";" for the separator, as it must) or the first cell
// begins with U+FEFF (the reader skips byte-order marks at the start).
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "korvan/server/setup/csv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  auto table = csv::read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!table) return 0;
  const auto text = csv::write(*table);
  std::string_view first(text);
  first = first.substr(0, first.find('\n'));
  if (std::count(first.begin(), first.end(), ';') > std::count(first.begin(), first.end(), ',')) return 0;
  if (!table->empty() && !(*table)[0].empty() && (*table)[0][0].starts_with("\xEF\xBB\xBF")) return 0;
  auto back = csv::read(text);
  if (!back) std::abort();
  // Rows without cells come back as one empty cell; all others as written.
  for (std::size_t i = 0; i < table->size(); ++i)
    if (!(*table)[i].empty() && (*back)[i] != (*table)[i]) std::abort();
  return 0;
}
