#pragma once
// The ngtcp2 callback table of client and server connections.
#include <ngtcp2/ngtcp2.h>

namespace korvan::quic::detail {

const ngtcp2_callbacks& callbacks(bool server);

}  // namespace korvan::quic::detail
