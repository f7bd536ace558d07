#include "korvan/testing/mls_forgery.hpp"

#include "korvan/crypto/mls/framing.hpp"
#include "korvan/crypto/mls/suite.hpp"

namespace korvan::mls::testing {

Bytes signed_proposal(ByteSpan signature_private, const Group& group, std::uint32_t removed) {
  PublicMessage pm;
  pm.content.group_id = group.context().group_id;
  pm.content.epoch = group.epoch();
  pm.content.sender = {SenderType::member, group.own_leaf()};
  pm.content.body = Proposal(Remove{removed});
  pm.auth.signature = framing::sign_content(signature_private, WireFormat::public_message, pm.content, &group.context());
  pm.membership_tag = Bytes(suite::kNh, 0);
  return encoded(MlsMessage{std::move(pm)});
}

Bytes resigned_info(ByteSpan info, ByteSpan signature_private, const std::function<void(GroupInfo&)>& change) {
  auto m = decode_all<MlsMessage>(info);
  if (!m || !std::holds_alternative<GroupInfo>(m->body)) return {};
  auto& gi = std::get<GroupInfo>(m->body);
  change(gi);
  gi.signature = suite::sign_with_label(signature_private, "GroupInfoTBS", gi.to_be_signed());
  return encoded(*m);
}

Bytes info_with_tree(ByteSpan info, ByteSpan signature_private, const std::function<void(RatchetTree&)>& change) {
  return resigned_info(info, signature_private, [&](GroupInfo& gi) {
    for (auto& e : gi.extensions) {
      if (e.type != kExtRatchetTree) continue;
      std::vector<OptionalNode> nodes;
      ByteReader r(e.data);
      if (!decode_tree(r, nodes)) return;
      RatchetTree tree(std::move(nodes));
      change(tree);
      e.data.clear();
      ByteWriter w(e.data);
      tree.encode(w);
      gi.group_context.tree_hash = tree.tree_hash();
    }
  });
}

}  // namespace korvan::mls::testing
