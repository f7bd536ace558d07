#pragma once
// What a member that breaks the rules sends: signed with its own leaf's key,
// so that only the checks past the signature can refuse it.
#include <cstdint>
#include <functional>

#include "korvan/crypto/mls/group.hpp"

namespace korvan::mls::testing {

// A Remove proposal in `group`'s epoch from its own leaf.
Bytes signed_proposal(ByteSpan signature_private, const Group& group, std::uint32_t removed);
// A group info changed by `change` and signed again.
Bytes resigned_info(ByteSpan info, ByteSpan signature_private, const std::function<void(GroupInfo&)>& change);
// A group info whose tree `change` alters, with the context naming the new
// tree, signed again.
Bytes info_with_tree(ByteSpan info, ByteSpan signature_private, const std::function<void(RatchetTree&)>& change);

}  // namespace korvan::mls::testing
