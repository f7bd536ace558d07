#pragma once
// Reading page text the way the bridge does, for the readers' case tables.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "korvan/bridge/read.hpp"

namespace korvan::bridge::test {

// The reader's failure text for `text`, or "" when it reads.
template <class Reader>
std::string failure(Reader&& read, std::string_view text) {
  auto r = read(parse_page(text));
  return r ? std::string() : r.error().message;
}

struct FailCase {
  std::string_view text;
  std::string_view error;
};

template <class Reader>
void expect_failures(Reader&& read, std::initializer_list<FailCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(failure(read, c.text), c.error) << c.text;
}

}  // namespace korvan::bridge::test
