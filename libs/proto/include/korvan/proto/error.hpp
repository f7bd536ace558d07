#pragma once
// The one error of the wire layer: envelopes that do not decode, and control
// frames that are cut, too large or hold no valid envelope.
#include <cstdint>
#include <string>

namespace korvan::proto {

struct WireError {
  enum class Kind { incomplete, too_large, invalid };
  Kind kind = Kind::invalid;
  std::uint64_t length = 0;  // the frame's length, for too_large

  // The control stream's text for the outcome.
  std::string text() const;
  friend bool operator==(const WireError&, const WireError&) = default;
};

}  // namespace korvan::proto
