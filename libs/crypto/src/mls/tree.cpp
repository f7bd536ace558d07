/*
 * Keeps an MLS ratchet tree as a flat array, with leaves at even indices, parents at odd ones and
 * null for a blank. Nodes are shared and constant, so a change swaps in a new object and leaves
 * other copies of the tree as they were. Subtree hashes are cached in hashes_, and a change to a
 * node must be paired with touch() before the next hash is taken. The rest builds on resolution():
 * which nodes a path update reaches, and whether parent hashes link up.
 */
#include "korvan/crypto/mls/tree.hpp"

#include <algorithm>

#include "korvan/crypto/mls/codec.hpp"
#include "korvan/crypto/mls/suite.hpp"
#include "korvan/crypto/mls/tree_math.hpp"

namespace korvan::mls {

namespace tm = tree_math;

RatchetTree::RatchetTree(std::vector<OptionalNode> nodes) {
  nodes_.reserve(nodes.size());
  for (auto& n : nodes) nodes_.push_back(n ? std::make_shared<const Node>(std::move(*n)) : nullptr);
}

std::vector<OptionalNode> RatchetTree::nodes() const {
  std::vector<OptionalNode> out;
  out.reserve(nodes_.size());
  for (const auto& n : nodes_) out.push_back(n ? OptionalNode(*n) : std::nullopt);
  return out;
}

// Must give the same bytes as encode_tree, including the dropped trailing blanks. It works on the
// shared nodes directly and so avoids the deep copy that nodes() makes.
void RatchetTree::encode(ByteWriter& w) const {
  std::size_t n = nodes_.size();
  while (n > 0 && !nodes_[n - 1]) --n;
  put_vector(w, [&](ByteWriter& iw) {
    for (std::size_t i = 0; i < n; ++i) {
      iw.u8(nodes_[i] ? 1 : 0);
      if (nodes_[i]) mls::encode(iw, *nodes_[i]);
    }
  });
}

const LeafNode* RatchetTree::leaf(std::uint32_t l) const {
  // Widened to 64 bits because doubling could wrap: leaf 2^31 would become node 0 in 32 bits and
  // pass the range check.
  const std::uint64_t n = 2ull * l;
  if (n >= nodes_.size() || !nodes_[n]) return nullptr;
  return std::get_if<LeafNode>(nodes_[n].get());
}
const ParentNode* RatchetTree::parent(std::uint32_t n) const {
  if (n >= nodes_.size() || !nodes_[n]) return nullptr;
  return std::get_if<ParentNode>(nodes_[n].get());
}
// Leaves the hash cache alone, so the caller has to touch the path itself. The pointer is good
// until this slot is replaced or blanked.
ParentNode* RatchetTree::parent_mut(std::uint32_t n) {
  if (n >= nodes_.size() || !nodes_[n] || !std::holds_alternative<ParentNode>(*nodes_[n])) return nullptr;
  // Another copy of the tree may hold this node: change a private copy of it.
  auto own = std::make_shared<Node>(*nodes_[n]);
  nodes_[n] = own;
  return std::get_if<ParentNode>(own.get());
}
const Bytes* RatchetTree::encryption_key(std::uint32_t n) const {
  if (n % 2 == 0) {
    const auto* l = leaf(n / 2);
    return l ? &l->encryption_key : nullptr;
  }
  const auto* p = parent(n);
  return p ? &p->encryption_key : nullptr;
}

// Lists the nodes that together cover the subtree: a filled node stands for itself plus its
// unmerged leaves, a blank parent for what its children yield, a blank leaf for nothing. With a
// blank node 1 over two filled leaves the result is 0, 2. Entries are node indices, hence the
// doubling of leaf numbers.
std::vector<std::uint32_t> RatchetTree::resolution(std::uint32_t node) const {
  std::vector<std::uint32_t> out;
  if (!blank(node)) {
    out.push_back(node);
    if (const auto* p = parent(node))
      for (auto l : p->unmerged_leaves) out.push_back(2 * l);
    return out;
  }
  if (tm::level(node) == 0) return out;
  auto l = resolution(*tm::left(node));
  auto r = resolution(*tm::right(node));
  l.insert(l.end(), r.begin(), r.end());
  return l;
}

std::vector<RatchetTree::PathStep> RatchetTree::filtered_direct_path(std::uint32_t leaf_index) const {
  std::vector<PathStep> out;
  const auto n = leaf_count();
  std::uint32_t x = 2 * leaf_index;
  const auto r = tm::root(n);
  while (x != r) {
    const auto p = *tm::parent(x, n);
    const auto s = *tm::sibling(x, n);
    // A parent is left out when nobody lives under the sibling, as there is no one to encrypt to.
    // With four leaves of which 0 and 2 are filled and the parents blank, leaf 0 skips node 1,
    // because node 2 is blank, and keeps node 3 with copath 5.
    if (!resolution(s).empty()) out.push_back({p, s});
    x = p;
  }
  return out;
}

// A subtree hash depends on what lies at or below its node, so a change makes the node and its
// ancestors stale while sibling subtrees keep their cached values.
void RatchetTree::touch(std::uint32_t node) {
  if (hashes_.size() != nodes_.size()) hashes_.resize(nodes_.size());
  if (node >= nodes_.size()) return;
  hashes_[node].known = false;
  const auto n = leaf_count();
  for (auto x : tm::direct_path(node, n)) hashes_[x].known = false;
}

Bytes RatchetTree::hash_node(std::uint32_t node, const std::vector<std::uint32_t>& excluded) const {
  // The call is plain when no excluded leaf lies under this node. Then the result is the ordinary
  // subtree hash and may use the cache; otherwise it describes a different tree and must neither
  // be read from nor stored in it. Although the method is const, it writes hashes_, so concurrent
  // calls on one tree need outside locking.
  const bool plain = std::none_of(excluded.begin(), excluded.end(),
                                  [&](std::uint32_t u) { return tm::in_subtree(2 * u, node); });
  if (plain) {
    if (hashes_.size() != nodes_.size()) hashes_.resize(nodes_.size());
    if (hashes_[node].known) return Bytes(hashes_[node].value.begin(), hashes_[node].value.end());
  }
  Bytes in;
  ByteWriter w(in);
  if (tm::level(node) == 0) {
    w.u8(1);
    w.u32(node / 2);
    const bool excl = !plain && std::find(excluded.begin(), excluded.end(), node / 2) != excluded.end();
    const auto* l = excl ? nullptr : leaf(node / 2);
    w.u8(l ? 1 : 0);
    if (l) mls::encode(w, *l);
  } else {
    Bytes left = hash_node(*tm::left(node), excluded);
    Bytes right = hash_node(*tm::right(node), excluded);
    w.u8(2);
    const auto* p = parent(node);
    w.u8(p ? 1 : 0);
    if (p) {
      if (plain) {
        mls::encode(w, *p);
      } else {
        // Filters a copy, since the stored node is shared and must keep its full list.
        ParentNode q = *p;
        std::erase_if(q.unmerged_leaves, [&](std::uint32_t u) {
          return std::find(excluded.begin(), excluded.end(), u) != excluded.end();
        });
        mls::encode(w, q);
      }
    }
    put_opaque(w, left);
    put_opaque(w, right);
  }
  Bytes h = suite::hash(in);
  if (plain && h.size() == 32) {
    hashes_[node].known = true;
    std::copy(h.begin(), h.end(), hashes_[node].value.begin());
  }
  return h;
}

Bytes RatchetTree::tree_hash() const {
  if (nodes_.empty()) return {};
  return hash_node(tm::root(leaf_count()), {});
}

std::vector<Bytes> RatchetTree::node_hashes() const {
  if (nodes_.empty()) return {};
  // Fill every entry, not only those the root needs afresh.
  std::vector<Bytes> out;
  out.reserve(nodes_.size());
  for (std::uint32_t x = 0; x < nodes_.size(); ++x) out.push_back(hash_node(x, {}));
  return out;
}

Bytes RatchetTree::parent_hash(std::uint32_t p, std::uint32_t s, const std::vector<Bytes>* hashes) const {
  const auto* node = parent(p);
  if (!node) return {};
  Bytes in;
  ByteWriter w(in);
  put_opaque(w, node->encryption_key);
  put_opaque(w, node->parent_hash);
  // Without unmerged leaves below s the original sibling hash is its current tree hash.
  const bool unmerged_below = std::any_of(node->unmerged_leaves.begin(), node->unmerged_leaves.end(),
                                          [&](std::uint32_t u) { return tm::in_subtree(2 * u, s); });
  if (hashes && !unmerged_below && s < hashes->size()) {
    put_opaque(w, (*hashes)[s]);
  } else {
    // Leaving out the unmerged leaves rebuilds the sibling hash as it was when this parent was
    // set, before those leaves joined.
    put_opaque(w, hash_node(s, node->unmerged_leaves));
  }
  return suite::hash(in);
}

// Checks that each filled parent is linked from exactly one side. A link is a node in that child's
// resolution that carries the expected parent hash, where the rest of the resolution is just the
// parent's own unmerged leaves on that side. Zero links means the parent is not vouched for from
// below, and two are refused as well.
bool RatchetTree::parent_hashes_valid() const {
  const auto hashes = node_hashes();
  for (std::uint32_t p = 1; p < nodes_.size(); p += 2) {
    const auto* node = parent(p);
    if (!node) continue;
    int links = 0;
    for (int side = 0; side < 2; ++side) {
      const std::uint32_t c = side == 0 ? *tm::left(p) : *tm::right(p);
      const std::uint32_t s = side == 0 ? *tm::right(p) : *tm::left(p);
      const Bytes ph = parent_hash(p, s, &hashes);
      auto res = resolution(c);
      std::vector<std::uint32_t> unmerged_below;
      for (auto u : node->unmerged_leaves)
        if (tm::in_subtree(2 * u, c)) unmerged_below.push_back(2 * u);
      std::sort(unmerged_below.begin(), unmerged_below.end());
      for (auto d : res) {
        const Bytes* field = nullptr;
        if (d % 2 == 0) {
          const auto* l = leaf(d / 2);
          // Leaves from other sources carry no parent hash, so they cannot form a link.
          if (l && l->source == LeafSource::commit) field = &l->parent_hash;
        } else if (const auto* q = parent(d)) {
          field = &q->parent_hash;
        }
        if (!field || *field != ph) continue;
        std::vector<std::uint32_t> rest;
        for (auto x : res)
          if (x != d) rest.push_back(x);
        std::sort(rest.begin(), rest.end());
        if (rest == unmerged_below) ++links;
      }
    }
    if (links != 1) return false;
  }
  return true;
}

bool RatchetTree::unmerged_leaves_valid() const {
  const auto n = leaf_count();
  for (std::uint32_t p = 1; p < nodes_.size(); p += 2) {
    const auto* node = parent(p);
    if (!node) continue;
    if (!std::is_sorted(node->unmerged_leaves.begin(), node->unmerged_leaves.end())) return false;
    for (auto u : node->unmerged_leaves) {
      // The subtree test has to pass before the climb below, which stops on reaching p and would
      // otherwise run past the root.
      if (u >= n || !leaf(u) || !tm::in_subtree(2 * u, p)) return false;
      // Every non-blank node between the leaf and p lists it too.
      for (auto x = *tm::parent(2 * u, n); x != p; x = *tm::parent(x, n)) {
        const auto* q = parent(x);
        if (q && std::find(q->unmerged_leaves.begin(), q->unmerged_leaves.end(), u) == q->unmerged_leaves.end())
          return false;
      }
    }
  }
  return true;
}

void RatchetTree::set_leaf(std::uint32_t l, LeafNode leaf) {
  nodes_[2 * l] = std::make_shared<const Node>(std::move(leaf));
  touch(2 * l);
}

void RatchetTree::blank_path(std::uint32_t l) {
  for (auto x : tm::direct_path(2 * l, leaf_count())) nodes_[x].reset();
  touch(2 * l);
}

void RatchetTree::blank_leaf(std::uint32_t l) {
  nodes_[2 * l].reset();
  blank_path(l);
}

// The path is blanked before the tree shrinks, because the direct path is computed from the
// current leaf count.
void RatchetTree::remove_leaf(std::uint32_t l) {
  blank_leaf(l);
  truncate();
}

void RatchetTree::truncate() {
  // Halve while the right half holds no non-blank node at all.
  while (nodes_.size() > 1) {
    const auto n = leaf_count();
    const auto r = tm::root(n);
    bool right_blank = true;
    for (std::size_t i = r + 1; i < nodes_.size(); ++i)
      if (nodes_[i]) {
        right_blank = false;
        break;
      }
    if (!right_blank) break;
    // The root index equals the size of the left half. With 7 nodes the root is 3; if 4 to 6 are
    // blank, nodes 0 to 2 remain and node 1 becomes the root. A single node is kept even when
    // blank.
    nodes_.resize(r);
  }
  if (hashes_.size() > nodes_.size()) hashes_.resize(nodes_.size());
}

// Takes the leftmost blank leaf, or doubles the tree when there is none: 3 nodes become 7, the old
// nodes keep their indices, and the new leaf 2 lands at node 4 under the blank root 3.
std::uint32_t RatchetTree::add_leaf(LeafNode leaf) {
  std::uint32_t l = 0;
  while (l < leaf_count() && !blank(2 * l)) ++l;
  if (nodes_.empty()) {
    nodes_.resize(1);
  } else if (l == leaf_count()) {
    nodes_.resize(2 * nodes_.size() + 1);
  }
  nodes_[2 * l] = std::make_shared<const Node>(std::move(leaf));
  touch(2 * l);
  for (auto x : tm::direct_path(2 * l, leaf_count())) {
    if (auto* p = parent_mut(x)) {
      // The new leaf does not know the secrets of the filled parents above it, so they list it as
      // unmerged. Sorting keeps the order that unmerged_leaves_valid requires.
      p->unmerged_leaves.push_back(l);
      std::sort(p->unmerged_leaves.begin(), p->unmerged_leaves.end());
    }
  }
  return l;
}

// Replaces the path above leaf l with fresh parents and returns the parent hash that the new leaf
// must carry; storing that leaf is up to the caller. public_keys must hold one key per step of the
// filtered path, ordered from the leaf upwards.
Bytes RatchetTree::merge_path(std::uint32_t l, const std::vector<Bytes>& public_keys) {
  blank_path(l);
  const auto fdp = filtered_direct_path(l);
  for (std::size_t i = 0; i < fdp.size() && i < public_keys.size(); ++i)
    nodes_[fdp[i].node] = std::make_shared<const Node>(ParentNode{public_keys[i], {}, {}});
  // Parent hashes run from the root down: each node carries the hash of the next one above.
  touch(2 * l);
  Bytes above;
  for (std::size_t i = fdp.size(); i-- > 0;) {
    // The topmost step gets an empty parent hash. The node's own field has to be set before
    // parent_hash reads it for the step below.
    parent_mut(fdp[i].node)->parent_hash = above;
    above = parent_hash(fdp[i].node, fdp[i].copath);
  }
  return above;
}

}  // namespace korvan::mls
