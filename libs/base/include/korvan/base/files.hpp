#pragma once
// Whole-file reads and atomic rewrites of files.
#include <filesystem>
#include <string>

#include "korvan/base/expected.hpp"

namespace korvan::files {

// The file's bytes, or the error text (a missing file included).
expected<std::string, std::string> read_file(const std::filesystem::path& path);
// Writes `data` to `tmp` (created with `mode`), flushes it, renames it onto
// `path` and flushes the folder; the old file stays whole on any failure.
expected<void, std::string> write_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                         std::string_view data, unsigned mode = 0644);

}  // namespace korvan::files
