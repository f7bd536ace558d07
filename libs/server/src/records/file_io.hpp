#pragma once
// Whole-file reads and atomic rewrites for the records kept in files.
#include <filesystem>
#include <string>

#include "korvan/base/expected.hpp"

namespace korvan::server::records::file_io {

// The file's bytes, or the error text (a missing file included).
expected<std::string, std::string> read_file(const std::filesystem::path& path);
// Writes `data` to `tmp`, flushes it, renames it onto `path` and flushes the
// folder; the old file stays whole on any failure.
expected<void, std::string> write_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                         std::string_view data);

}  // namespace korvan::server::records::file_io
