#pragma once
// What the server, as the groups' delivery service, can check of group
// traffic without any group secret. Per group it holds the epoch and the
// hash of the tree the members share in it: from the group info that created
// the group, then worked out from each commit it relays. A group info is
// kept only when it describes that tree; a handshake message is relayed only
// when it is a commit that the holders of the epoch's group info can take:
// its signature verifies under the sending leaf's key (for an external
// commit, the key of the new leaf it brings), that leaf's credential names
// the sending connection's identity, and its proposals and update path fit
// the tree.
#include <cstdint>
#include <optional>

#include "korvan/base/bytes.hpp"

namespace korvan::mls {

// One epoch of a group and the hash of its members' tree in it.
struct EpochTree {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  bool operator==(const EpochTree&) const = default;
};

// The epoch a group info describes, when its tree is the one its context
// names and a member leaf of that tree whose credential names
// `uploader_identity` signed it; none otherwise.
std::optional<EpochTree> group_info_epoch(ByteSpan group_info, ByteSpan uploader_identity);

// The epoch that `message` leads to, when it is a commit that the members
// holding `group_info` can take; none when the server must not relay it.
std::optional<EpochTree> handshake_acceptable(ByteSpan group_info, ByteSpan message, ByteSpan sender_identity);

}  // namespace korvan::mls
