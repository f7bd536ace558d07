#pragma once
// Hex for readable case tables: blanks between bytes are allowed, anything
// else that is not hex throws, so a typo in a table fails its test.
#include <stdexcept>
#include <string>
#include <string_view>

#include "korvan/base/bytes.hpp"
#include "korvan/base/encoding.hpp"

namespace korvan::test {

inline Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact += c;
  auto b = from_hex(compact);
  if (!b) throw std::invalid_argument("bad hex in test: " + std::string(text));
  return *b;
}

}  // namespace korvan::test
