#pragma once
// Named sheets of cell texts as an xlsx workbook: written with a bold,
// frozen header row, inline strings and widths from the content; read back
// from workbooks of the common kinds (shared and inline strings, numbers,
// booleans, cached formula results).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/base/zip.hpp"
#include "korvan/server/records/error.hpp"

namespace korvan::xlsx {

// Row k (from 0) is sheet row k + 1; an empty text is an empty cell.
struct Sheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;
  bool operator==(const Sheet&) const = default;
};

// What a workbook may unfold to; beyond it the file is refused with a text
// that says which bound it passed. No setup comes near them: the export's
// answer holds at most 4 MiB.
inline constexpr std::size_t kMaxSheets = 64;
inline constexpr std::size_t kMaxRows = 65'536;      // per sheet
inline constexpr std::size_t kMaxBookRows = 262'144;  // all sheets, empty rows put in between included
inline constexpr std::size_t kMaxColumns = 16'384;   // per sheet, A to XFD
inline constexpr std::size_t kMaxCells = 1'048'576;  // all sheets; empty cells put in between count too
inline constexpr std::size_t kMaxText = 64u << 20;   // all sheets; a shared string counts in every cell

// The column letters of index j from 0: A, ..., Z, AA, ...
std::string column_name(std::size_t j);

Bytes write(const std::vector<Sheet>& sheets);
// The texts of zip::read, "not an xlsx workbook", "sheet {name}: missing".
expected<std::vector<Sheet>, server::Error> read(ByteSpan workbook);
// The first entry named `part`, leading "/" dropped and ASCII case ignored,
// as UTF-8 with U+FFFD for what is none.
std::optional<std::string> part_text(const std::vector<zip::Entry>& entries, std::string_view part);

}  // namespace korvan::xlsx
