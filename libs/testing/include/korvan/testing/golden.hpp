#pragma once
// Golden texts compared byte for byte. One switch for every test binary:
// KORVAN_UPDATE_GOLDEN=1 writes each golden anew from what the code wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korvan::test {

inline bool updating_goldens() { return std::getenv("KORVAN_UPDATE_GOLDEN") != nullptr; }

inline std::string read_golden(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void expect_golden(const std::filesystem::path& file, const std::string& written) {
  if (updating_goldens()) std::ofstream(file, std::ios::binary) << written;
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_EQ(written, read_golden(file)) << file;
}

}  // namespace korvan::test
