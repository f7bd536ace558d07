#pragma once
// The allocator every ngtcp2 connection uses.
#include <ngtcp2/ngtcp2.h>

namespace korvan::quic::detail {

const ngtcp2_mem* connection_mem();

}  // namespace korvan::quic::detail
