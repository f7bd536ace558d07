// The server's checks of group traffic, which it makes without any group
// secret: which handshake messages it may relay as an epoch's commit and the
// tree they lead to, and which group infos describe their epoch.
#include <gtest/gtest.h>

#include "korvan/crypto/mls/channel.hpp"
#include "korvan/crypto/mls/codec.hpp"
#include "korvan/crypto/mls/delivery.hpp"
#include "korvan/crypto/mls/framing.hpp"
#include "korvan/testing/mls_forgery.hpp"

using namespace korvan;
using namespace korvan::mls;
using namespace korvan::mls::testing;

namespace {

// The order of the fields matters: client is built from id, so id has to be declared first. The
// dereference expects new_client to succeed, and every Member gets an identity of its own.
struct Member {
  identity::Identity id = identity::Identity::generate();
  MlsClient client = *new_client(id);
  ByteSpan identity_key() const { return id.public_key(); }
  ByteSpan signing_key() const { return client.signer.signature_private; }
};

// The same message with its content changed and signed again by `by`.
Bytes resigned(const Bytes& message, const Member& by, const GroupContext& ctx, auto change) {
  // Works only on a message whose body is a PublicMessage; std::get throws on anything else.
  // Nothing but the content and its signature changes.
  auto m = *decode_all<MlsMessage>(message);
  auto& pm = std::get<PublicMessage>(m.body);
  change(pm.content);
  // Signed over the changed content and the context of the epoch the message was made in. With the
  // old signature a refusal could come from the signature alone and would say nothing about the
  // change.
  pm.auth.signature = framing::sign_content(by.signing_key(), WireFormat::public_message, pm.content, &ctx);
  return encoded(m);
}

TEST(MlsDelivery, OnlyACommitTheMembersCanTakePassesAndGivesTheirNextTree) {
  Member a, b, c;
  auto group_a = *create_group(a.client, Bytes(36, 9));
  auto joined_b = *join_external(b.client, *group_info(group_a));
  ASSERT_TRUE(receive(group_a, joined_b.commit));
  // Taken at epoch 1, when the tree holds a at leaf 0 and b at leaf 1. The removal and c's join
  // both start from this epoch, so they are rival commits that each lead to an epoch 2.
  const Bytes info = *group_info(group_a);
  Group group_b = joined_b.group;
  // Copied before group_b takes its own removal below and moves on; the altered commits must be
  // signed under epoch 1.
  const GroupContext ctx = group_b.context();
  const Bytes proposal = signed_proposal(b.signing_key(), group_b, 0);
  const Bytes removal = *remove_members(group_b, {0});
  auto joined_c = *join_external(c.client, info);
  const Bytes chat = *encrypt(group_a, as_bytes(std::string_view("hi")));
  // What the members describe once they are in the next epoch.
  ASSERT_TRUE(receive(group_b, removal));
  // The expected answers come from what a member exports after the commit, so the server's result
  // is compared with the members' own view.
  const auto after_removal = group_info_epoch(*group_info(group_b), b.identity_key());
  const auto after_join = group_info_epoch(*group_info(joined_c.group), c.identity_key());
  ASSERT_TRUE(after_removal && after_join);
  EXPECT_EQ(after_removal->epoch, 2u);
  // Both results have epoch 2, so only the tree hash tells them apart. If the hashes were equal,
  // the cases below could not show that each commit gives its own tree.
  EXPECT_NE(after_removal->tree_hash, after_join->tree_hash);

  // Puts a single Remove in place of the commit's proposals. Of the leaves used below, 5 lies
  // outside the two-leaf tree and 1 is b, the committer.
  const auto removing = [&](std::uint32_t leaf) {
    return resigned(removal, b, ctx, [&](FramedContent& fc) {
      std::get<Commit>(fc.body).proposals = {Proposal(Remove{leaf})};
    });
  };
  const Bytes by_reference = resigned(removal, b, ctx, [](FramedContent& fc) {
    std::get<Commit>(fc.body).proposals = {ProposalRef{Bytes(32, 1)}};
  });
  // An empty next means that the message must be refused; otherwise the whole EpochTree has to
  // match.
  struct Case {
    const char* name;
    Bytes message;
    const Member* sender;
    std::optional<EpochTree> next;
  } cases[] = {
      {"a member's commit", removal, &b, after_removal},
      {"an external commit", joined_c.commit, &c, after_join},
      {"a commit sent by another identity", removal, &a, std::nullopt},
      {"a signed proposal", proposal, &b, std::nullopt},
      {"a proposal claimed by another identity", proposal, &a, std::nullopt},
      {"a commit removing a leaf the tree lacks", removing(5), &b, std::nullopt},
      {"a commit removing its committer", removing(1), &b, std::nullopt},
      {"a commit naming a proposal by reference", by_reference, &b, std::nullopt},
      {"application data", chat, &a, std::nullopt},
      {"a group info", info, &a, std::nullopt},
  };
  // The key passed in is the identity the message claims to come from. The same removal bytes pass
  // for b and are refused for a, so the message alone does not decide.
  for (const auto& k : cases) EXPECT_EQ(handshake_acceptable(info, k.message, k.sender->identity_key()), k.next) << k.name;
}

TEST(MlsDelivery, AGroupInfoDescribesItsEpochOnlyWhenItsTreeAndSignerHoldUp) {
  Member a, b;
  auto group = *create_group(a.client, Bytes(36, 9));
  auto joined = *join_external(b.client, *group_info(group));
  ASSERT_TRUE(receive(group, joined.commit));
  const Bytes info = *group_info(group);
  Bytes torn = info;
  torn[torn.size() / 2] ^= 1;

  const auto honest = group_info_epoch(info, a.identity_key());
  ASSERT_TRUE(honest);
  // Creation gives epoch 0 and b's external commit makes it 1, which is the epoch expected here.
  EXPECT_EQ(*honest, (EpochTree{Bytes(36, 9), 1, group.context().tree_hash}));
  // A tree without Bob, signed anew by Ann: well formed, but not the members'.
  const auto without_bob =
      group_info_epoch(info_with_tree(info, a.signing_key(), [](RatchetTree& t) { t.remove_leaf(1); }), a.identity_key());
  // This info is consistent in itself, so it is accepted. Only comparing its tree hash with the
  // one already known for the epoch shows that it is not the members' tree.
  ASSERT_TRUE(without_bob);
  EXPECT_NE(without_bob->tree_hash, honest->tree_hash);

  // Each entry pairs an info with the member said to have uploaded it. The one with the altered
  // tree hash is signed again by a, so its signature fits and the mismatch between context and
  // tree is left as the reason to refuse.
  const struct Case {
    const char* name;
    Bytes info;
    const Member* uploader;
  } refused[] = {
      {"four garbage bytes", Bytes{1, 2, 3, 4}, &a},
      {"a group info uploaded by another member", info, &b},
      {"a flipped bit", torn, &a},
      {"a context naming another tree",
       resigned_info(info, a.signing_key(), [](GroupInfo& gi) { gi.group_context.tree_hash[0] ^= 1; }), &a},
      {"a handshake message", joined.commit, &b},
  };
  for (const auto& k : refused) EXPECT_FALSE(group_info_epoch(k.info, k.uploader->identity_key())) << k.name;
}

}  // namespace
