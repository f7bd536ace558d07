/*
 * Turns envelopes into length-prefixed control frames and back, refusing bodies above kMaxFrame in
 * both directions. Decoding takes one frame off the front of the caller's buffer, so a caller with
 * several queued frames calls it repeatedly.
 */
#include "korvan/proto/control.hpp"

#include "prefixed.hpp"

namespace korvan::control {

expected<void, WireError> encode_frame_into(const proto::Envelope& envelope, Bytes& out) {
  const std::uint64_t len = proto::detail::encode_prefixed(envelope, out, kMaxFrame);
  if (len > kMaxFrame) return unexpected(WireError{WireError::Kind::too_large, len});
  return {};
}

expected<Bytes, WireError> encode_frame(const proto::Envelope& envelope) {
  Bytes frame;
  KORVAN_TRY(encode_frame_into(envelope, frame));
  return frame;
}

expected<proto::Envelope, WireError> decode_frame(Bytes& buffer) {
  ByteReader r(buffer);
  std::uint64_t len;
  if (!r.read_quic_varint(len)) return unexpected(WireError{WireError::Kind::incomplete, 0});
  // Decided from the prefix alone, before any of the announced bytes arrive.
  if (len > kMaxFrame) return unexpected(WireError{WireError::Kind::too_large, len});
  ByteSpan body;
  if (!r.read_bytes(static_cast<std::size_t>(len), body))
    return unexpected(WireError{WireError::Kind::incomplete, 0});
  auto env = proto::Envelope::decode(body);
  if (!env) return unexpected(WireError{WireError::Kind::invalid, 0});
  // Reached only on success, so after an error the buffer keeps its bytes and an incomplete frame
  // can be retried once more arrive. A 100-byte body has a 2-byte prefix, so 102 bytes go.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(buffer.size() - r.remaining()));
  return std::move(*env);
}

}  // namespace korvan::control
