/*
 * Runs the shared case table as one GoogleTest test per entry; a non-empty string from run() fails
 * it and is printed.
 */
#include <gtest/gtest.h>

#include "web_cases.hpp"

namespace korvan::webtest {
// Cases print as their names.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
}  // namespace korvan::webtest

namespace {

class WebCase : public testing::TestWithParam<korvan::webtest::Case> {};

TEST_P(WebCase, Holds) { EXPECT_EQ(GetParam().run(), ""); }

std::string case_name(const testing::TestParamInfo<korvan::webtest::Case>& info) {
  std::string n;
  // Test names allow only alphanumerics and underscores and must be unique: "a-b" becomes "a_b",
  // so a case "a b" would clash.
  for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Table, WebCase, testing::ValuesIn(korvan::webtest::web_cases()), case_name);

}  // namespace
