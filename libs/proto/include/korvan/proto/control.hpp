#pragma once
// Control frames: a QUIC variable-length integer L, then one Envelope of L bytes.
#include <cstdint>
#include <string>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/proto/messages.hpp"

namespace korvan::control {

inline constexpr std::uint64_t kMaxFrame = 65536;

using proto::WireError;

// A complete frame as one buffer, allocated once at its final size; too_large
// with the Envelope's length when that is longer than kMaxFrame.
expected<Bytes, WireError> encode_frame(const proto::Envelope& envelope);
// As encode_frame, appended to `out`, which is left as it was when too large:
// a sender that reuses one buffer allocates nothing per frame.
expected<void, WireError> encode_frame_into(const proto::Envelope& envelope, Bytes& out);

// Looks at the front of a stream reader's receive buffer. On success the
// frame's bytes are removed from the front; every other outcome leaves the
// buffer unchanged.
expected<proto::Envelope, WireError> decode_frame(Bytes& buffer);

}  // namespace korvan::control
