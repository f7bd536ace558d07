#pragma once
#include <string>
#include <string_view>

#include "korvan/base/encoding.hpp"
#include "korvan/proto/messages.hpp"
#include "korvan/proto/text.hpp"

namespace korvan::proto::test {

// Hex with blanks allowed between bytes, for readable case tables.
inline Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact += c;
  auto b = from_hex(compact);
  if (!b) throw std::invalid_argument("bad hex in test");
  return *b;
}

inline std::string encoded_hex(const Envelope& e) {
  Bytes out;
  e.encode(out);
  return to_hex(out);
}

}  // namespace korvan::proto::test

namespace korvan::proto {
inline void PrintTo(const Envelope& e, std::ostream* os) { *os << "{" << to_text(e) << "}"; }
}  // namespace korvan::proto
