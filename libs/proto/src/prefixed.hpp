#pragma once
#include "korvan/proto/messages.hpp"

namespace korvan::proto::detail {

// Appends a QUIC varint of the Envelope's length and the Envelope, sizing it
// only once; writes nothing when the length is above `max`. Returns the length.
uint64_t encode_prefixed(const Envelope& envelope, Bytes& out, uint64_t max);

}  // namespace korvan::proto::detail
