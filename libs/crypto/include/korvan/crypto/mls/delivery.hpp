#pragma once
// What the server, as the groups' delivery service, can check of a handshake
// message without any group secret: it must be a commit, and against the
// group info it holds for the message's epoch, the signature must verify
// under the sending leaf's key
// (for an external commit, the key of the new leaf it brings), and that
// leaf's credential must name the sending connection's identity.
#include "korvan/base/bytes.hpp"

namespace korvan::mls {

bool handshake_acceptable(ByteSpan group_info, ByteSpan message, ByteSpan sender_identity);

}  // namespace korvan::mls
