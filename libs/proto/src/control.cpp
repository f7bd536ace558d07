#include "korvan/proto/control.hpp"

#include <fmt/format.h>

#include "prefixed.hpp"

namespace korvan::control {

expected<Bytes, FrameRefused> encode_frame(const proto::Envelope& envelope) {
  Bytes frame;
  const std::uint64_t len = proto::detail::encode_prefixed(envelope, frame, kMaxFrame);
  if (len > kMaxFrame) return unexpected(FrameRefused{len});
  return frame;
}

std::string FrameError::text() const {
  switch (kind) {
    case Kind::too_large:
      return fmt::format("message of {} bytes is larger than allowed", length);
    case Kind::invalid:
      return "invalid message";
    case Kind::incomplete:
      break;
  }
  return "incomplete message";
}

expected<proto::Envelope, FrameError> decode_frame(Bytes& buffer) {
  ByteReader r(buffer);
  std::uint64_t len;
  if (!r.read_quic_varint(len)) return unexpected(FrameError{FrameError::Kind::incomplete, 0});
  // Decided from the prefix alone, before any of the announced bytes arrive.
  if (len > kMaxFrame) return unexpected(FrameError{FrameError::Kind::too_large, len});
  ByteSpan body;
  if (!r.read_bytes(static_cast<std::size_t>(len), body))
    return unexpected(FrameError{FrameError::Kind::incomplete, 0});
  auto env = proto::Envelope::decode(body);
  if (!env) return unexpected(FrameError{FrameError::Kind::invalid, 0});
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(buffer.size() - r.remaining()));
  return std::move(*env);
}

}  // namespace korvan::control
