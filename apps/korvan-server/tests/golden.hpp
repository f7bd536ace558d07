#pragma once
// The console's golden texts in tests/golden, compared byte for byte;
// KORVAN_UPDATE_GOLDEN=1 writes them anew.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace korvan::test {

inline void expect_console_golden(std::string_view name, const std::string& written) {
  const auto golden = std::filesystem::path(KORVAN_HELP_GOLDENS).parent_path() / "golden" / std::string(name);
  if (std::getenv("KORVAN_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << written;
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(written, text.str()) << name;
}

}  // namespace korvan::test
