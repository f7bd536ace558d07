// The server's checks of group traffic, which it makes without any group
// secret: which handshake messages it may relay as an epoch's commit.
#include <gtest/gtest.h>

#include "korvan/crypto/mls/channel.hpp"
#include "korvan/crypto/mls/codec.hpp"
#include "korvan/crypto/mls/delivery.hpp"
#include "korvan/crypto/mls/framing.hpp"

using namespace korvan;
using namespace korvan::mls;

namespace {

struct Member {
  identity::Identity id = identity::Identity::generate();
  MlsClient client = *new_client(id);
  ByteSpan identity_key() const { return id.public_key(); }
};

Bytes message_of(PublicMessage pm) { return encoded(MlsMessage{std::move(pm)}); }

// A Remove proposal that a member signs as it would sign a commit.
Bytes signed_proposal(const Member& by, const Group& group, std::uint32_t removed) {
  PublicMessage pm;
  pm.content.group_id = group.context().group_id;
  pm.content.epoch = group.epoch();
  pm.content.sender = {SenderType::member, group.own_leaf()};
  pm.content.body = Proposal(Remove{removed});
  pm.auth.signature = framing::sign_content(by.client.signer.signature_private, WireFormat::public_message,
                                            pm.content, &group.context());
  pm.membership_tag = Bytes(32, 0);
  return message_of(std::move(pm));
}

TEST(MlsDelivery, OnlyACommitSignedByItsSenderPassesAsTheEpochsHandshake) {
  Member a, b, c;
  auto group_a = *create_group(a.client, Bytes(36, 9));
  auto joined_b = *join_external(b.client, *group_info(group_a));
  ASSERT_TRUE(receive(group_a, joined_b.commit));
  const Bytes info = *group_info(group_a);
  Group group_b = joined_b.group;
  const Bytes removal = *remove_members(group_b, {0});
  const Bytes join_c = join_external(c.client, info)->commit;
  const Bytes chat = *encrypt(group_a, as_bytes(std::string_view("hi")));

  struct Case {
    const char* name;
    Bytes message;
    const Member* sender;
    bool acceptable;
  } cases[] = {
      {"a member's commit", removal, &b, true},
      {"an external commit", join_c, &c, true},
      {"a commit sent by another identity", removal, &a, false},
      {"a signed proposal", signed_proposal(b, group_b, 0), &b, false},
      {"a proposal claimed by another identity", signed_proposal(b, group_b, 0), &a, false},
      {"application data", chat, &a, false},
      {"a group info", info, &a, false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(handshake_acceptable(info, k.message, k.sender->identity_key()), k.acceptable) << k.name;
}

}  // namespace
