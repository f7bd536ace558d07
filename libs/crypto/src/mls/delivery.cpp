#include "korvan/crypto/mls/delivery.hpp"

#include <algorithm>
#include <variant>

#include "korvan/crypto/mls/channel.hpp"
#include "korvan/crypto/mls/codec.hpp"
#include "korvan/crypto/mls/framing.hpp"
#include "korvan/crypto/mls/suite.hpp"
#include "korvan/crypto/mls/tree.hpp"

namespace korvan::mls {

bool handshake_acceptable(ByteSpan group_info, ByteSpan message, ByteSpan sender_identity) {
  auto info_msg = decode_all<MlsMessage>(group_info);
  auto msg = decode_all<MlsMessage>(message);
  if (!info_msg || !msg) return false;
  const auto* gi = std::get_if<GroupInfo>(&info_msg->body);
  const auto* pm = std::get_if<PublicMessage>(&msg->body);
  if (!gi || !pm) return false;
  const auto& content = pm->content;
  // Only a commit moves the epoch on for the members; a proposal or anything
  // else would move it for the server alone.
  const auto* commit = std::get_if<Commit>(&content.body);
  if (!commit) return false;
  const auto& ctx = gi->group_context;
  if (content.group_id != ctx.group_id || content.epoch != ctx.epoch) return false;

  const auto* ext = gi->find_extension(kExtRatchetTree);
  if (!ext) return false;
  std::vector<OptionalNode> nodes;
  ByteReader r(ext->data);
  if (!decode_tree(r, nodes) || !r.empty()) return false;
  RatchetTree tree(std::move(nodes));
  // The tree must be the one the epoch's members signed.
  if (tree.tree_hash() != ctx.tree_hash) return false;
  const auto* gi_signer = tree.leaf(gi->signer);
  if (!gi_signer || !suite::verify_with_label(gi_signer->signature_key, "GroupInfoTBS", gi->to_be_signed(), gi->signature))
    return false;

  const LeafNode* signer = nullptr;
  if (content.sender.type == SenderType::member) {
    signer = tree.leaf(content.sender.leaf_index);
  } else if (content.sender.type == SenderType::new_member_commit && commit->path) {
    signer = &commit->path->leaf_node;
  }
  if (!signer) return false;
  auto id = identity_rules().identity(*signer);
  if (!id || ByteSpan(*id).size() != sender_identity.size() ||
      !std::equal(id->begin(), id->end(), sender_identity.begin()))
    return false;
  return framing::verify_content(signer->signature_key, WireFormat::public_message, content, &ctx,
                                 pm->auth.signature);
}

}  // namespace korvan::mls
