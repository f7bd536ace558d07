// The identity rules inside group operations: external senders, successors
// of another identity, and senders whose credential does not check out.
#include <gtest/gtest.h>

#include "korvan/crypto/mls/channel.hpp"
#include "korvan/crypto/mls/codec.hpp"
#include "korvan/crypto/mls/suite.hpp"

using namespace korvan;
using namespace korvan::mls;

namespace korvan::mls {
// What only a member that breaks the rules would change: its own leaf.
struct GroupTestAccess {
  // Replaces the credential alone; the signature key in si is ignored and the leaf keeps its own.
  // The caller therefore has to build the credential over that key if it is to check out.
  static void set_own_credential(Group& g, const SigningIdentity& si) {
    LeafNode leaf = *g.st_.tree.leaf(g.st_.own_leaf);
    leaf.credential = si.credential;
    g.st_.tree.set_leaf(g.st_.own_leaf, std::move(leaf));
  }
};
}  // namespace korvan::mls

namespace {

// Accepts every credential, to build groups the real rules would refuse.
class AnyIdentity final : public IdentityRules {
 public:
  mls::Result<void> validate_member(const LeafNode&) const override { return {}; }
  mls::Result<void> validate_external_sender(ByteSpan) const override { return {}; }
  // Takes the raw content as the identity, whatever its form, so that even content which is no
  // proper credential can take part in a group.
  mls::Result<Bytes> identity(const LeafNode& l) const override { return l.credential.content; }
  mls::Result<void> valid_successor(const LeafNode&, const LeafNode&) const override { return {}; }
};

// Adds an external senders extension to a group info and signs it again. The signer has to be the
// member that exported the info, or the new signature would not fit.
Bytes with_external_senders(const MlsClient& signer_of_info, const Bytes& info, int senders) {
  auto msg = *decode_all<MlsMessage>(info);
  auto& gi = std::get<GroupInfo>(msg.body);
  Bytes list;
  ByteWriter w(list);
  put_vector(w, [&](ByteWriter& lw) {
    // With zero senders the loop writes nothing and the extension is present with an empty list,
    // which is a different case from having no extension at all.
    for (int i = 0; i < senders; ++i) {
      put_opaque(lw, Bytes(32, 0x55));
      encode(lw, Credential{kCredentialBasic, Bytes(96, 1)});
    }
  });
  gi.group_context.extensions.push_back({kExtExternalSenders, list});
  // Signed after the extension is in place, so the signature covers it.
  gi.signature = suite::sign_with_label(signer_of_info.signer.signature_private, "GroupInfoTBS", gi.to_be_signed());
  return encoded(msg);
}

TEST(MlsRules, ExternalSendersRefusedEmptyListAccepted) {
  auto ida = identity::Identity::generate(), idb = identity::Identity::generate();
  auto a = *new_client(ida), b = *new_client(idb);
  auto g = *create_group(a, Bytes(36, 4));
  const Bytes info = *group_info(g);
  auto refused = join_external(b, with_external_senders(a, info, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "MLS: external senders not allowed");
  // This info was altered and signed in the same way, so the refusal above comes from the listed
  // sender and not from the handling of the info.
  EXPECT_TRUE(join_external(b, with_external_senders(a, info, 0)));
}

TEST(MlsRules, ResyncWithAnotherIdentityIsNotAValidSuccessor) {
  auto ida = identity::Identity::generate(), idb = identity::Identity::generate(), idc = identity::Identity::generate();
  auto a = *new_client(ida), b = *new_client(idb), c = *new_client(idc);
  auto g = *create_group(a, Bytes(36, 5));
  auto jb = *join_external(b, *group_info(g));
  ASSERT_TRUE(receive(g, jb.commit));
  const auto b_leaf = jb.group.own_leaf();

  // The joiner's own rules refuse to take over B's leaf ...
  auto own = Group::join_external(c.signer, *group_info(g), identity_rules(), b_leaf);
  ASSERT_FALSE(own);
  EXPECT_NE(own.error().detail.find("invalid successor"), std::string::npos);
  // ... and so does every member when a laxer client tries.
  AnyIdentity any;
  auto forged = Group::join_external(c.signer, *group_info(g), any, b_leaf);
  // The forged join has to succeed locally, so that the refusal below comes from g, which applies
  // the real rules.
  ASSERT_TRUE(forged) << forged.error().detail;
  const auto epoch = g.epoch();
  auto r = receive(g, forged->commit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CryptoError::Kind::Mls);
  EXPECT_NE(r.error().text().find("invalid successor"), std::string::npos);
  EXPECT_EQ(g.epoch(), epoch) << "a refused commit leaves the group as it was";
  EXPECT_EQ(members(g).size(), 2u);
}

// A member's own commit whose new leaf carries someone else's valid
// credential (that person signed the member's MLS key) is no successor.
TEST(MlsRules, OwnCommitWithAnotherPersonsCredentialIsNotAValidSuccessor) {
  auto ida = identity::Identity::generate(), idb = identity::Identity::generate(), idc = identity::Identity::generate();
  auto a = *new_client(ida), b = *new_client(idb);
  auto g = *create_group(a, Bytes(36, 8));
  auto jb = *join_external(b, *group_info(g));
  ASSERT_TRUE(receive(g, jb.commit));
  Group& bob = jb.group;

  // idc signs the key b already uses, so key and credential fit together and the check on the next
  // line passes. What remains to refuse is the change of identity at the leaf.
  const auto borrowed = make_credential(idc, bob.tree().leaf(bob.own_leaf())->signature_key);
  ASSERT_TRUE(check_credential(borrowed)) << "the credential itself is valid";
  // A copy, so that bob keeps its own credential and can still make the honest commit at the end.
  Group forged = bob;
  GroupTestAccess::set_own_credential(forged, borrowed);
  // Removing nobody still gives a commit with a new leaf for the sender, and that leaf carries the
  // borrowed credential.
  auto commit = forged.commit_removes({});
  ASSERT_TRUE(commit) << commit.error().text();

  const auto epoch = g.epoch();
  auto r = receive(g, *commit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CryptoError::Kind::Mls);
  EXPECT_NE(r.error().text().find("invalid successor"), std::string::npos) << r.error().text();
  EXPECT_EQ(g.epoch(), epoch);

  // The same commit with the member's own credential goes through.
  auto honest = bob.commit_removes({});
  ASSERT_TRUE(honest);
  EXPECT_TRUE(receive(g, *honest));
}

TEST(MlsRules, ApplicationFromUncheckedCredentialIsNotAttributed) {
  AnyIdentity any;
  auto ida = identity::Identity::generate();
  auto a = *new_client(ida);
  Signer bad = a.signer;
  auto kp = suite::generate_signature_key();
  // Key and private key are replaced as a pair, so the signatures hold; only the ten-byte content
  // is no credential the identity check accepts.
  bad.identity = {kp.public_key, Credential{kCredentialBasic, Bytes(10, 9)}};
  bad.signature_private = kp.private_key;

  // Both sides use the lax rules, or the group would refuse this member at the join and there
  // would be no message to test.
  auto g = *Group::create(a.signer, Bytes(36, 6), any);
  auto j = Group::join_external(bad, *g.group_info(), any);
  ASSERT_TRUE(j) << j.error().detail;
  ASSERT_TRUE(g.receive(j->commit));
  auto msg = j->group.encrypt(as_bytes("who am I"));
  ASSERT_TRUE(msg);
  // The free function adds the attribution to an identity that g.receive, used for the commit,
  // leaves to the rules of the group. It has no verified name for this sender and refuses the
  // message.
  auto r = receive(g, *msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unexpected message: sender not in the group");
  // The tree has two leaves, but members lists only those whose credential checks out, here a
  // alone.
  EXPECT_EQ(members(g).size(), 1u);
}

TEST(MlsRules, CorruptedMessagesAreRefusedWithoutChange) {
  auto ida = identity::Identity::generate(), idb = identity::Identity::generate();
  auto a = *new_client(ida), b = *new_client(idb);
  auto g = *create_group(a, Bytes(36, 7));
  auto jb = *join_external(b, *group_info(g));
  Bytes commit = jb.commit;
  // One position near the front, one in the middle and one near the end, to reach different parts
  // of the message.
  for (std::size_t i : {std::size_t{10}, commit.size() / 2, commit.size() - 3}) {
    // A new copy each round, so exactly one bit differs from the valid commit.
    Bytes bad = commit;
    bad[i] ^= 0x01;
    auto r = receive(g, bad);
    EXPECT_FALSE(r) << i;
    EXPECT_EQ(g.epoch(), 0u);
  }
  auto r = receive(g, Bytes{0, 1, 0, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "MLS: serialization error");
  // The untouched commit is still accepted after all the refusals, so none of them changed the
  // state it depends on.
  EXPECT_TRUE(receive(g, commit));
}

}  // namespace
