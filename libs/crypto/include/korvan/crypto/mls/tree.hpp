#pragma once
// The ratchet tree (RFC 9420 sections 4 and 7): resolutions, filtered direct
// paths, tree hashes, parent hashes and the changes of removing and adding
// leaves.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "korvan/crypto/mls/messages.hpp"

namespace korvan::mls {

class RatchetTree {
 public:
  RatchetTree() = default;
  explicit RatchetTree(std::vector<OptionalNode> nodes);

  // A copy of every node; encode() writes them without one.
  std::vector<OptionalNode> nodes() const;
  // The ratchet_tree extension's content, as encode_tree writes it.
  void encode(ByteWriter& w) const;
  std::uint32_t leaf_count() const { return static_cast<std::uint32_t>((nodes_.size() + 1) / 2); }
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }

  bool blank(std::uint32_t node) const { return node >= nodes_.size() || !nodes_[node]; }
  const LeafNode* leaf(std::uint32_t leaf_index) const;
  const ParentNode* parent(std::uint32_t node) const;
  const Bytes* encryption_key(std::uint32_t node) const;

  std::vector<std::uint32_t> resolution(std::uint32_t node) const;
  // Pairs of (direct-path node, its copath child) whose copath child has a
  // non-empty resolution, from the leaf upwards.
  struct PathStep {
    std::uint32_t node;
    std::uint32_t copath;
  };
  std::vector<PathStep> filtered_direct_path(std::uint32_t leaf_index) const;

  Bytes tree_hash() const;
  std::vector<Bytes> node_hashes() const;  // tree hash of every node
  // Parent hash of `p` with copath child `s` (RFC 9420 section 7.9).
  // `hashes` (from node_hashes) spares recomputing subtree hashes.
  Bytes parent_hash(std::uint32_t p, std::uint32_t s, const std::vector<Bytes>* hashes = nullptr) const;
  // Every non-blank parent node is parent-hash valid (section 7.9.2).
  bool parent_hashes_valid() const;
  // Unmerged leaves lie below their node and are listed in every node between.
  bool unmerged_leaves_valid() const;

  void set_leaf(std::uint32_t leaf_index, LeafNode leaf);
  void blank_path(std::uint32_t leaf_index);
  // Blanks a leaf and its direct path, without truncating.
  void blank_leaf(std::uint32_t leaf_index);
  // Removes a leaf, blanks its path and truncates the tree.
  void remove_leaf(std::uint32_t leaf_index);
  void truncate();
  // Places a leaf in the leftmost blank slot (extending the tree when full)
  // and records it as unmerged in its non-blank ancestors.
  std::uint32_t add_leaf(LeafNode leaf);
  // Puts the public keys of an update path on the sender's filtered direct
  // path and fills in the parent hashes; returns the parent hash the leaf must carry.
  Bytes merge_path(std::uint32_t leaf_index, const std::vector<Bytes>& public_keys);

 private:
  ParentNode* parent_mut(std::uint32_t node);
  // Tree hash of a subtree with the given leaves blanked (and left out of unmerged lists).
  Bytes hash_node(std::uint32_t node, const std::vector<std::uint32_t>& excluded) const;
  // Forgets the cached hashes of a node and its ancestors.
  void touch(std::uint32_t node);

  // Copies of a tree share the nodes they have not changed, so that an epoch
  // can be worked out beside the current one without copying every leaf.
  std::vector<std::shared_ptr<const Node>> nodes_;
  struct CachedHash {
    bool known = false;
    std::array<std::uint8_t, 32> value{};
  };
  // Tree hashes of unchanged subtrees survive between commits.
  mutable std::vector<CachedHash> hashes_;
};

}  // namespace korvan::mls
