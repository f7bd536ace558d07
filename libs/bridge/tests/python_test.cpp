// What the bridge writes, read by another JSON reader: Python's json module.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "goldens.hpp"
#include "korvan/base/json.hpp"

namespace korvan::bridge {
namespace {

namespace fs = std::filesystem;

// Finds the checker under KORVAN_SOURCE_DIR when that is set, else beside this source file. The
// fallback rests on the path the compiler was given, so a relative one resolves only from the
// matching working directory.
std::string script() {
  const char* root = std::getenv("KORVAN_SOURCE_DIR");
  const fs::path tests = root ? fs::path(root) / "libs/bridge/tests" : fs::path(__FILE__).parent_path();
  return (tests / "fixtures/json_check.py").string();
}

// Runs the checker over one line per input; its output, one line per input.
std::vector<std::string> python(std::string_view mode, const std::vector<std::string>& lines) {
  // The process id keeps test programs running at the same time apart. Calls within one process
  // share the directory, so each removes it before returning.
  const auto dir = fs::temp_directory_path() / ("korvan-bridge-python-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The inner scope closes the stream, so the whole input is on disk before the checker starts.
    std::ofstream in(dir / "in", std::ios::binary);
    for (const auto& l : lines) in << l << '\n';
  }
  const std::string cmd = "python3 '" + script() + "' " + std::string(mode) + " '" + (dir / "in").string() + "' > '" +
                          (dir / "out").string() + "'";
  const int rc = std::system(cmd.c_str());
  std::vector<std::string> out;
  std::ifstream result(dir / "out", std::ios::binary);
  for (std::string l; std::getline(result, l);) out.push_back(l);
  fs::remove_all(dir);
  // A failed run does not stop here; callers check the number of lines before they index into the
  // result.
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

TEST(Python, ReadsEveryWrittenTextToItsStructure) {
  auto goldens = test::event_goldens();
  for (auto& g : test::record_goldens()) goldens.push_back(std::move(g));
  std::vector<std::string> lines;
  for (const auto& g : goldens) lines.push_back(g.written);
  auto read = python("texts", lines);
  ASSERT_EQ(read.size(), goldens.size());
  for (std::size_t i = 0; i < goldens.size(); ++i) EXPECT_EQ(read[i], goldens[i].expected) << goldens[i].name;
}

// Writes the low byte first, each byte as two hex digits: 0x3f4ccccd over 4 bytes gives
// "cdcc4c3f".
std::string hex_le(std::uint64_t bits, int bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < bytes; ++i, bits >>= 8) {
    s.push_back(digits[(bits >> 4) & 15]);
    s.push_back(digits[bits & 15]);
  }
  return s;
}

TEST(Python, FloatsReadBackToTheirBits) {
  // The fixed seed gives the same patterns on every run, so a failure can be repeated.
  std::mt19937 rng(36);
  std::vector<std::uint32_t> patterns = {0x00000000u, 0x80000000u, 0x00000001u, 0x807fffffu, 0x7f7fffffu,
                                         0xff7fffffu, 0x3f4ccccdu /* 0.8 */};
  // Stops at exponent 254, because 255 encodes infinity and NaN, which have no JSON number. Four
  // patterns per exponent, with alternating signs, make 1020 besides the seven above.
  for (std::uint32_t exponent = 0; exponent < 255; ++exponent)  // 0: subnormals
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t sign = static_cast<std::uint32_t>(i & 1) << 31;
      patterns.push_back(sign | exponent << 23 | (rng() & 0x7fffffu));
    }
  std::vector<std::string> lines;
  for (auto bits : patterns) {
    const float f = std::bit_cast<float>(bits);
    // Each line carries the same value in both widths. Widening a float to double is exact, so the
    // second number must read back to the widened bits.
    lines.push_back(json::format_f32(f) + " " + json::format_f64(static_cast<double>(f)));
  }
  auto read = python("floats", lines);
  ASSERT_EQ(read.size(), patterns.size());
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const float f = std::bit_cast<float>(patterns[i]);
    EXPECT_EQ(read[i], hex_le(patterns[i], 4) + " " + hex_le(std::bit_cast<std::uint64_t>(static_cast<double>(f)), 8))
        << lines[i];
  }
}

}  // namespace
}  // namespace korvan::bridge
