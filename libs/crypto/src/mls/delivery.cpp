/*
 * Judges group infos and commits from public data alone, without any group secret. A group info is
 * decoded, its tree matched to its context and its signature verified; a commit is then checked
 * against that tree and replayed on it. The results name the group, the epoch and the tree hash,
 * which for a commit are those of the epoch it leads to.
 */
#include "korvan/crypto/mls/delivery.hpp"

#include <algorithm>
#include <variant>

#include "korvan/crypto/mls/channel.hpp"
#include "korvan/crypto/mls/codec.hpp"
#include "korvan/crypto/mls/framing.hpp"
#include "korvan/crypto/mls/suite.hpp"
#include "korvan/crypto/mls/tree.hpp"

namespace korvan::mls {
namespace {

struct ReadInfo {
  GroupInfo info;
  RatchetTree tree;
};

// A group info whose tree is the one its context names, signed by a member
// leaf of that tree.
std::optional<ReadInfo> read_group_info(ByteSpan bytes) {
  auto msg = decode_all<MlsMessage>(bytes);
  if (!msg) return std::nullopt;
  auto* gi = std::get_if<GroupInfo>(&msg->body);
  if (!gi) return std::nullopt;
  const auto* ext = gi->find_extension(kExtRatchetTree);
  if (!ext) return std::nullopt;
  std::vector<OptionalNode> nodes;
  ByteReader r(ext->data);
  // Bytes left over after the tree count as a decoding failure, so the extension must hold the
  // tree and nothing more.
  if (!decode_tree(r, nodes) || !r.empty()) return std::nullopt;
  RatchetTree tree(std::move(nodes));
  // The signature below covers the context, and the context holds the tree hash, so this
  // comparison puts the separately carried tree under that signature too.
  if (tree.tree_hash() != gi->group_context.tree_hash) return std::nullopt;
  const auto* signer = tree.leaf(gi->signer);
  if (!signer || !suite::verify_with_label(signer->signature_key, "GroupInfoTBS", gi->to_be_signed(), gi->signature))
    return std::nullopt;
  return ReadInfo{std::move(*gi), std::move(tree)};
}

// Runs the full credential check on the leaf, so an invalid credential yields false just as
// another person's identity does.
bool names(const LeafNode& leaf, ByteSpan identity) {
  auto id = identity_rules().identity(leaf);
  return id && std::equal(id->begin(), id->end(), identity.begin(), identity.end());
}

// The tree after `commit`, worked out as every member works it out; none for
// proposals or an update path that the members would refuse.
std::optional<RatchetTree> next_tree(RatchetTree tree, const Sender& sender, const Commit& commit) {
  if (!commit.path) return std::nullopt;
  const bool external = sender.type == SenderType::new_member_commit;
  std::size_t inits = 0;
  std::vector<std::uint32_t> removes;
  for (const auto& p : commit.proposals) {
    // The server relays no proposal, so a reference names nothing the members hold.
    const auto* proposal = std::get_if<Proposal>(&p);
    if (!proposal) return std::nullopt;
    if (std::holds_alternative<ExternalInit>(*proposal)) {
      ++inits;
      continue;
    }
    const auto r = std::get<Remove>(*proposal).removed;
    // Leaf r sits at node 2 * r, and the range test runs first so that blank() is asked about a
    // node inside the tree. Blank leaves, a member removing itself and repeated removals are
    // refused.
    if (r >= tree.leaf_count() || tree.blank(2 * r) || (!external && r == sender.leaf_index) ||
        std::find(removes.begin(), removes.end(), r) != removes.end())
      return std::nullopt;
    removes.push_back(r);
  }
  // A newcomer needs exactly one ExternalInit and may remove at most one leaf, such as its own old
  // one. A member's commit may hold no ExternalInit but any number of removals.
  if (external ? inits != 1 || removes.size() > 1 : inits != 0) return std::nullopt;
  if (commit.path->leaf_node.source != LeafSource::commit) return std::nullopt;
  // Group::apply_commit uses the same order: blank, truncate, then add the newcomer. Another order
  // could give the newcomer a different leaf and so a different tree hash from the members'.
  for (auto r : removes) tree.blank_leaf(r);
  tree.truncate();
  const std::uint32_t committer = external ? tree.add_leaf(commit.path->leaf_node) : sender.leaf_index;
  if (!merge_path(tree, committer, *commit.path)) return std::nullopt;
  return tree;
}

}  // namespace

std::optional<EpochTree> group_info_epoch(ByteSpan group_info, ByteSpan uploader_identity) {
  auto read = read_group_info(group_info);
  // read_group_info returns a value only if the signer's leaf exists, so the pointer can be
  // dereferenced here.
  if (!read || !names(*read->tree.leaf(read->info.signer), uploader_identity)) return std::nullopt;
  const auto& ctx = read->info.group_context;
  return EpochTree{ctx.group_id, ctx.epoch, ctx.tree_hash};
}

std::optional<EpochTree> handshake_acceptable(ByteSpan group_info, ByteSpan message, ByteSpan sender_identity) {
  auto read = read_group_info(group_info);
  auto msg = decode_all<MlsMessage>(message);
  if (!read || !msg) return std::nullopt;
  const auto* pm = std::get_if<PublicMessage>(&msg->body);
  if (!pm) return std::nullopt;
  const auto& content = pm->content;
  // Only a commit moves the epoch on for the members; a proposal or anything
  // else would move it for the server alone.
  const auto* commit = std::get_if<Commit>(&content.body);
  if (!commit) return std::nullopt;
  const auto& ctx = read->info.group_context;
  // The commit must start from exactly the epoch of the group info, because the tree it is
  // replayed on belongs to that epoch.
  if (content.group_id != ctx.group_id || content.epoch != ctx.epoch) return std::nullopt;

  const LeafNode* signer = nullptr;
  // A member signs with the key already in the tree. A newcomer has no leaf there yet, so its key
  // comes from the leaf in its own update path.
  if (content.sender.type == SenderType::member) {
    signer = read->tree.leaf(content.sender.leaf_index);
  } else if (content.sender.type == SenderType::new_member_commit && commit->path) {
    signer = &commit->path->leaf_node;
  }
  if (!signer || !names(*signer, sender_identity) ||
      !framing::verify_content(signer->signature_key, WireFormat::public_message, content, &ctx, pm->auth.signature))
    return std::nullopt;
  // signer may point into this tree and has had its last use above. ctx refers to read->info,
  // which is not moved and still serves the return below.
  auto next = next_tree(std::move(read->tree), content.sender, *commit);
  if (!next) return std::nullopt;
  return EpochTree{ctx.group_id, ctx.epoch + 1, next->tree_hash()};
}

}  // namespace korvan::mls
