#pragma once
// The console's golden texts in tests/golden.
#include <filesystem>
#include <string>
#include <string_view>

#include "korvan/testing/golden.hpp"

namespace korvan::test {

inline void expect_console_golden(std::string_view name, const std::string& written) {
  expect_golden(std::filesystem::path(KORVAN_HELP_GOLDENS).parent_path() / "golden" / std::string(name), written);
}

}  // namespace korvan::test
