#pragma once
// Setup files: a Setup as one xlsx workbook, one CSV file per part or one
// JSON document, read back again, and the small cell readers the import
// plan uses.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/server/records/setup.hpp"
#include "korvan/server/setup/xlsx.hpp"
#include "korvan/server/store/store.hpp"

namespace korvan::exchange {

using server::records::Setup;
using xlsx::Sheet;

enum class FileKind : std::uint8_t { Xlsx, Csv, Json };

// From the extension of the path's file name, ignoring ASCII case.
std::optional<FileKind> file_kind(std::string_view path);

// One sheet per present part: Channels, Roles, Members, Medals.
std::vector<Sheet> sheets(const Setup& setup);
// The files to write, each a name without folder and its bytes.
std::vector<std::pair<std::string, Bytes>> write_file(const Setup& setup, FileKind kind, std::string_view stem);
// The CSV file of one sheet ("setup-channels.csv"), and those of every part
// in the order written.
std::string csv_part_name(std::string_view stem, std::string_view sheet);
std::vector<std::string> csv_part_names(std::string_view stem);
// `file_name` names a CSV file's one sheet in messages.
expected<Setup, server::Error> read_file(ByteSpan bytes, FileKind kind, std::string_view file_name);
// Every problem of every sheet, one per line.
expected<Setup, server::Error> from_sheets(const std::vector<Sheet>& sheets);

// "row {row}: {message}", or the message alone for row 0.
void row_error(std::vector<std::string>& errors, std::uint64_t row, std::string_view message);
// A rank 0 to 3 named by number, by the plan's names, by the server's names
// or by the fixed English names.
std::optional<std::uint32_t> rank_from_text(std::span<const std::string> names,
                                            std::span<const store::RankRole> ranks, std::string_view text);
// Unix milliseconds, or midnight UTC of a YYYY-MM-DD day.
std::optional<std::uint64_t> date_from_text(std::string_view text);
bool has_name(std::span<const std::string> names, std::string_view text);

// Letters A to Z folded to a to z, nothing else.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace korvan::exchange
