#pragma once
// One table of cell texts as a CSV file: written in one fixed form (BOM,
// ",", CRLF), read with "," or ";", any number of BOMs, LF or CRLF.
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/server/records/error.hpp"

namespace korvan::csv {

using Row = std::vector<std::string>;
using Table = std::vector<Row>;

std::string write(const Table& table);
// "CSV must be UTF-8" or "CSV: a quoted cell is not closed".
expected<Table, server::Error> read(std::string_view bytes);

}  // namespace korvan::csv
