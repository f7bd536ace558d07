#pragma once
#include <string>
#include <string_view>

#include "korvan/base/encoding.hpp"
#include "korvan/proto/messages.hpp"
#include "korvan/proto/text.hpp"
#include "korvan/testing/hex.hpp"

namespace korvan::proto::test {

using korvan::test::hex;

inline std::string encoded_hex(const Envelope& e) {
  Bytes out;
  e.encode(out);
  return to_hex(out);
}

}  // namespace korvan::proto::test

namespace korvan::proto {
inline void PrintTo(const Envelope& e, std::ostream* os) { *os << "{" << to_text(e) << "}"; }
}  // namespace korvan::proto
