/*
 * Finds a node's relatives by bit operations on its array index; the level, counted from the
 * trailing one bits, drives each move, and the leaf count serves to locate the root, where upward
 * steps stop.
 */
#pragma once
// Array-based tree arithmetic (RFC 9420 appendix C): leaves sit at even node
// indices, leaf L at node 2L; trees hold a power of two leaves.
#include <cstdint>
#include <optional>
#include <vector>

namespace korvan::mls::tree_math {

inline std::uint32_t log2(std::uint32_t x) {
  std::uint32_t k = 0;
  while ((x >> k) > 1) ++k;
  return k;
}

inline std::uint32_t level(std::uint32_t x) {
  std::uint32_t k = 0;
  while ((x >> k) & 1u) ++k;
  return k;
}

inline std::uint32_t node_width(std::uint32_t leaves) { return leaves == 0 ? 0 : 2 * (leaves - 1) + 1; }

// Four leaves give width 7, log2 2 and root 3; zero leaves give 0, the same as one leaf.
inline std::uint32_t root(std::uint32_t leaves) {
  return (1u << log2(node_width(leaves))) - 1;
}

inline std::optional<std::uint32_t> left(std::uint32_t x) {
  const auto k = level(x);
  if (k == 0) return std::nullopt;
  return x ^ (1u << (k - 1));
}

inline std::optional<std::uint32_t> right(std::uint32_t x) {
  const auto k = level(x);
  if (k == 0) return std::nullopt;
  // Node 3 has level 2, so its right child is 3 ^ 6 = 5 and its left 3 ^ 2 = 1.
  return x ^ (3u << (k - 1));
}

inline std::optional<std::uint32_t> parent(std::uint32_t x, std::uint32_t leaves) {
  if (x == root(leaves)) return std::nullopt;
  const auto k = level(x);
  // b is 1 for a right child: node 5 has level 1 and b = 1, so 7 ^ 4 gives parent 3.
  const auto b = (x >> (k + 1)) & 1u;
  return (x | (1u << k)) ^ (b << (k + 1));
}

inline std::optional<std::uint32_t> sibling(std::uint32_t x, std::uint32_t leaves) {
  const auto p = parent(x, leaves);
  if (!p) return std::nullopt;
  return x < *p ? right(*p) : left(*p);
}

// From the node's parent up to the root.
inline std::vector<std::uint32_t> direct_path(std::uint32_t x, std::uint32_t leaves) {
  std::vector<std::uint32_t> out;
  const auto r = root(leaves);
  // x must lie inside the tree, as only reaching the root ends the loop; the root itself yields an
  // empty path.
  while (x != r) {
    x = *parent(x, leaves);
    out.push_back(x);
  }
  return out;
}

inline bool in_subtree(std::uint32_t node, std::uint32_t top) {
  const auto k = level(top);
  // Node 3 has half = 3 and covers nodes 0 to 6, itself included.
  const std::uint32_t half = (1u << k) - 1;
  return node + half >= top && node <= top + half;
}

}  // namespace korvan::mls::tree_math
