#pragma once
// Control frames: a QUIC variable-length integer L, then one Envelope of L bytes.
#include <cstdint>
#include <string>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/proto/messages.hpp"

namespace korvan::control {

inline constexpr std::uint64_t kMaxFrame = 65536;

// The Envelope's encoding is longer than kMaxFrame.
struct FrameRefused {
  std::uint64_t length = 0;
};

// A complete frame as one buffer, allocated once at its final size.
expected<Bytes, FrameRefused> encode_frame(const proto::Envelope& envelope);

struct FrameError {
  enum class Kind { incomplete, too_large, invalid };
  Kind kind = Kind::incomplete;
  std::uint64_t length = 0;  // the announced length, for too_large

  // The control stream's text for the outcome.
  std::string text() const;
};

// Looks at the front of a stream reader's receive buffer. On success the
// frame's bytes are removed from the front; every other outcome leaves the
// buffer unchanged.
expected<proto::Envelope, FrameError> decode_frame(Bytes& buffer);

}  // namespace korvan::control
