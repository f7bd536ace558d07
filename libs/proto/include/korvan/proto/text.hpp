#pragma once
#include <string>

#include "korvan/proto/messages.hpp"

namespace korvan::proto {

// The Envelope in the Protocol Buffers text format, as `protoc --decode` prints
// it: fields at their defaults are left out, the body appears under its field
// name in the schema ("hello", "server_hello", ...).
std::string to_text(const Envelope& envelope);

}  // namespace korvan::proto
