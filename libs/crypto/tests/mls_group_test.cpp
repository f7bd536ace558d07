// Groups of in-process members: create, external joins, removes, resync,
// chat and voice, and the refusals of the identity rules.
#include <gtest/gtest.h>

#include "korvan/crypto/mls/channel.hpp"
#include "korvan/crypto/mls/framing.hpp"
#include "korvan/crypto/mls/suite.hpp"

using namespace korvan;
using namespace korvan::mls;

namespace {

// Copies the characters without a terminating zero, so the sizes compared in the tests are those
// of the visible text.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A participant with its own identity and client. The client is built from id, which therefore
// comes first; group stays empty until the test creates or joins one.
struct Member {
  identity::Identity id = identity::Identity::generate();
  MlsClient client = *new_client(id);
  std::optional<Group> group;
};

// Hands a commit to a member that must already have a group, and expects it to open a new epoch.
// The ASSERT macros need a function returning void, and a failure leaves only this helper, not the
// test that called it.
void deliver(Member& m, const Bytes& msg) {
  auto r = receive(*m.group, msg);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(std::holds_alternative<ReceivedMls::NewEpoch>(r->value));
}

// One continuous story in which each step relies on the epoch left by the one before: creation is
// epoch 0, b's join 1, c's join 2, the removal of c 3 and b's return 4.
TEST(MlsGroup, ThreeMembersJoinRemoveResyncChatAndVoice) {
  const Bytes gid(36, 0x42);
  Member a, b, c;
  a.group = *create_group(a.client, gid);
  EXPECT_EQ(a.group->epoch(), 0u);
  {
    auto vk = voice_keys(*a.group);
    ASSERT_TRUE(vk);
    // One voice key per member: the creator is alone here, so there is one.
    EXPECT_EQ(vk->current.size(), 1u);
  }

  // An external join yields two things: the joiner's group, already in the new epoch, and a commit
  // which the existing members must receive to follow it there.
  auto jb = join_external(b.client, *group_info(*a.group));
  ASSERT_TRUE(jb) << jb.error().text();
  b.group = std::move(jb->group);
  deliver(a, jb->commit);
  EXPECT_EQ(a.group->epoch(), 1u);
  // Equal authenticators show that both sides derived the same epoch secrets, which equal epoch
  // numbers alone would not.
  EXPECT_EQ(a.group->epoch_authenticator(), b.group->epoch_authenticator());

  // The info comes from b this time. Any member in the current epoch can supply it, and both a and
  // b then have to take c's commit.
  auto jc = join_external(c.client, *group_info(*b.group));
  ASSERT_TRUE(jc) << jc.error().text();
  c.group = std::move(jc->group);
  deliver(a, jc->commit);
  deliver(b, jc->commit);
  EXPECT_EQ(members(*a.group).size(), 3u);
  EXPECT_EQ(a.group->epoch_authenticator(), c.group->epoch_authenticator());

  // Chat both ways, attributed to the verified identity.
  auto m1 = encrypt(*c.group, text("hello from c"));
  ASSERT_TRUE(m1);
  for (Member* m : {&a, &b}) {
    auto r = receive(*m->group, *m1);
    ASSERT_TRUE(r) << r.error().text();
    auto& app = std::get<ReceivedMls::Application>(r->value);
    EXPECT_EQ(app.data, text("hello from c"));
    EXPECT_EQ(app.identity_key.bytes(), c.id.public_key());
  }
  auto m2 = encrypt(*a.group, text("hi c"));
  auto r2 = receive(*c.group, *m2);
  ASSERT_TRUE(r2);
  EXPECT_EQ(std::get<ReceivedMls::Application>(r2->value).leaf, a.group->own_leaf());

  // Voice: sealed by one, opened by the others.
  auto sa = SecuredGroup::make(std::move(*a.group));
  auto sb = SecuredGroup::make(std::move(*b.group));
  auto sc = SecuredGroup::make(std::move(*c.group));
  ASSERT_TRUE(sa && sb && sc);
  auto frame = sa->voice.seal(text("opus"));
  ASSERT_TRUE(frame);
  for (auto* s : {&*sb, &*sc}) {
    auto o = s->voice.open(*frame);
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->payload, text("opus"));
    EXPECT_EQ(o->leaf, sa->group.own_leaf());
  }
  // Opening has a lasting effect: the receiver remembers the frame, and the same bytes are refused
  // the second time.
  EXPECT_FALSE(sb->voice.open(*frame)) << "replay must be refused";
  // Into buffers kept from frame to frame: a frame sealed behind other bytes
  // opens, and a refused one leaves the payload empty.
  Bytes kept = {0x01};
  // The frame is written behind the byte already in kept, so subspan(1) below skips that byte and
  // yields exactly the frame.
  ASSERT_TRUE(sa->voice.seal_into(text("more"), kept));
  // Filled beforehand to show that open_into replaces the old contents instead of adding to them.
  Bytes payload = text("left over");
  auto leaf = sc->voice.open_into(ByteSpan(kept).subspan(1), payload);
  ASSERT_TRUE(leaf) << leaf.error().text();
  EXPECT_EQ(*leaf, sa->group.own_leaf());
  EXPECT_EQ(payload, text("more"));
  // The same frame again is a replay. Besides the refusal, the payload must be emptied, so that a
  // caller reusing the buffer cannot take the previous frame's audio for a new one.
  EXPECT_FALSE(sc->voice.open_into(ByteSpan(kept).subspan(1), payload));
  EXPECT_TRUE(payload.empty());

  // A removes C; C misses the commit.
  const auto c_leaf = sc->group.own_leaf();
  auto rm = remove_members(sa->group, {c_leaf});
  ASSERT_TRUE(rm) << rm.error().text();
  // The committer has to receive its own commit too: remove_members only prepares it, and the
  // group enters the new epoch here.
  auto ra = receive(sa->group, *rm);
  ASSERT_TRUE(ra) << ra.error().text();
  auto rb = receive(sb->group, *rm);
  ASSERT_TRUE(rb) << rb.error().text();
  EXPECT_EQ(members(sa->group).size(), 2u);
  // Voice keys do not follow the group by themselves; they are renewed after each change of epoch.
  // c gets neither the commit nor this update, so its keys stay at epoch 2.
  ASSERT_TRUE(update_voice_keys(sa->voice, sa->group));
  ASSERT_TRUE(update_voice_keys(sb->voice, sb->group));
  auto f2 = sa->voice.seal(text("after"));
  EXPECT_TRUE(sb->voice.open(*f2));
  EXPECT_FALSE(sc->voice.open(*f2)) << "a member that missed the commit cannot open the next epoch";

  // B loses its state and rejoins with the same identity: one leaf only.
  Member b2;
  b2.id = b.id;
  // The client made along with b2 belongs to the identity just replaced, so it has to be built
  // anew from b's.
  b2.client = *new_client(b2.id);
  auto jb2 = join_external(b2.client, *group_info(sa->group));
  ASSERT_TRUE(jb2) << jb2.error().text();
  auto rr = receive(sa->group, jb2->commit);
  ASSERT_TRUE(rr) << rr.error().text();
  auto list = members(sa->group);
  // a and b remain. Had the join added a leaf instead of replacing b's old one, there would be
  // three.
  ASSERT_EQ(list.size(), 2u);
  int count_b = 0;
  for (auto& m : list) count_b += m.identity_key.bytes() == b.id.public_key();
  EXPECT_EQ(count_b, 1);
  auto m3 = encrypt(jb2->group, text("back"));
  auto r3 = receive(sa->group, *m3);
  ASSERT_TRUE(r3) << r3.error().text();
  EXPECT_EQ(std::get<ReceivedMls::Application>(r3->value).identity_key.bytes(), b.id.public_key());
}

TEST(MlsGroup, LateMessageIsNotPinnedOnWhoeverHoldsTheLeafNow) {
  const Bytes gid(36, 0x43);
  Member a, b, c;
  a.group = *create_group(a.client, gid);
  auto jb = *join_external(b.client, *group_info(*a.group));
  deliver(a, jb.commit);
  b.group = std::move(jb.group);
  ASSERT_EQ(b.group->own_leaf(), 1u);
  // Sealed in epoch 1 and held back. a receives it only in epoch 3, after the removal and c's
  // join.
  auto late = *encrypt(*b.group, text("from b"));

  // b is removed and c takes over leaf 1 before b's words reach a; the old
  // epoch still opens them, but they are not c's.
  auto removal = *remove_members(*a.group, {1});
  deliver(a, removal);
  auto jc = *join_external(c.client, *group_info(*a.group));
  deliver(a, jc.commit);
  // The case depends on c getting the very leaf number b had; otherwise a lookup by leaf in the
  // current tree could not confuse the two.
  ASSERT_EQ(jc.group.own_leaf(), 1u);
  auto r = receive(*a.group, late);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unexpected message: sender not in the group");

  // c's own words in the current epoch are c's.
  auto now = receive(*a.group, *encrypt(jc.group, text("from c")));
  ASSERT_TRUE(now) << now.error().text();
  const auto& app = std::get<ReceivedMls::Application>(now->value);
  EXPECT_EQ(app.identity_key.bytes(), c.id.public_key());
}

TEST(MlsGroup, PadmeRounding) {
  // Pairs of length and padded length. 9 goes up to the next multiple of 2, which is 10; 1000 to a
  // multiple of 32, which is 1024; 1025 to a multiple of 64, 17 * 64 = 1088. The step grows with
  // the length, while 0, 1 and 2 stay as they are.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {1000, 1024}, {1025, 1088}, {9, 10}};
  for (auto [in, out] : cases) EXPECT_EQ(framing::padme(in), out) << in;
}

TEST(MlsGroup, RemoveRefusesBadLeavesAndEncryptNeedsCommit) {
  Member a, b;
  a.group = *create_group(a.client, Bytes(36, 1));
  auto jb = join_external(b.client, *group_info(*a.group));
  ASSERT_TRUE(jb);
  deliver(a, jb->commit);
  // The tree has leaves 0 and 1. The first two lists name leaves far outside it; the third shows
  // that one valid leaf does not carry an invalid one through.
  const std::vector<std::uint32_t> bad[] = {{0x1000000}, {5}, {1, 3}};
  for (const auto& leaves : bad) {
    auto r = remove_members(*a.group, leaves);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().kind, CryptoError::Kind::Mls);
  }
  // A refused removal must not leave a commit behind, or the valid removal below would not start
  // from a clean state.
  EXPECT_FALSE(a.group->has_pending_commit());
  auto rm = remove_members(*a.group, {1});
  ASSERT_TRUE(rm);
  // Drops the prepared commit without applying it: the epoch stays 1, and the group can no longer
  // take its own message back.
  clear_pending_commit(*a.group);
  EXPECT_EQ(a.group->epoch(), 1u);
  EXPECT_FALSE(receive(*a.group, *rm)) << "a cleared commit is not recognised";
}

TEST(MlsGroup, MessageEpochKinds) {
  Member a;
  a.group = *create_group(a.client, Bytes(36, 2));
  // message_epoch is given only the bytes, no group, so kind and epoch can be read without any
  // keys. Bytes that are no MLS message give an empty result.
  auto gi = message_epoch(*group_info(*a.group));
  ASSERT_TRUE(gi);
  EXPECT_EQ(gi->kind, MessageKind::GroupInfo);
  auto app = message_epoch(*encrypt(*a.group, text("x")));
  ASSERT_TRUE(app);
  EXPECT_EQ(app->kind, MessageKind::Application);
  EXPECT_FALSE(message_epoch(text("random bytes here")));
}

TEST(MlsCredential, RefusalsCarryTheirTexts) {
  auto id = identity::Identity::generate();
  auto kp = suite::generate_signature_key();
  auto si = make_credential(id, kp.public_key);
  ASSERT_TRUE(check_credential(si));
  EXPECT_EQ(check_credential(si)->bytes(), id.public_key());

  // Every change is made on a fresh copy of the valid identity, so each refusal has exactly one
  // cause. The result is the error's text, or "ok" if the credential still passes.
  auto with = [&](auto change) {
    auto copy = si;
    change(copy);
    auto r = check_credential(copy);
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(with([](SigningIdentity& s) { s.credential.type = 2; }), "unknown credential type");
  // The length has to be exact: one byte too few and one too many are both unreadable.
  EXPECT_EQ(with([](SigningIdentity& s) { s.credential.content.pop_back(); }), "credential unreadable");
  EXPECT_EQ(with([](SigningIdentity& s) { s.credential.content.push_back(0); }), "credential unreadable");
  // The credential stays whole, but its signature covers the earlier key and so does not vouch for
  // this one.
  EXPECT_EQ(with([](SigningIdentity& s) { s.signature_key = suite::generate_signature_key().public_key; }),
            "MLS key not signed by the identity");
  // The right identity signs the right key, but under the login label. It is written over the
  // signature, which starts at byte 32, and must be refused: a signature made for one purpose does
  // not count for another.
  auto login_sig = identity::sign_labelled(id, identity::label::auth, kp.public_key);
  EXPECT_EQ(with([&](SigningIdentity& s) { std::copy(login_sig.begin(), login_sig.end(), s.credential.content.begin() + 32); }),
            "MLS key not signed by the identity");

  // Two clients of one identity: different keys, same identity.
  auto c1 = *new_client(id);
  auto c2 = *new_client(id);
  EXPECT_NE(c1.signer.identity.signature_key, c2.signer.identity.signature_key);
  EXPECT_EQ(check_credential(c2.signer.identity)->bytes(), id.public_key());

  EXPECT_EQ(IdentityProvider().validate_external_sender({}).error().detail, "external senders not allowed");
}

TEST(MlsVoice, PreviousEpochOpensTwoBackDoesNot) {
  Member a, b;
  a.group = *create_group(a.client, Bytes(36, 3));
  auto jb = join_external(b.client, *group_info(*a.group));
  ASSERT_TRUE(jb);
  deliver(a, jb->commit);
  b.group = std::move(jb->group);
  auto sa = *SecuredGroup::make(std::move(*a.group));
  auto sb = *SecuredGroup::make(std::move(*b.group));
  auto old_frame = *sa.voice.seal(text("e1"));
  // Kept unopened so that its refusal two epochs later cannot be put down to replay.
  auto second_old_frame = *sa.voice.seal(text("e1 again"));  // never opened before the keys go
  EXPECT_TRUE(update_voice_keys(sb.voice, sb.group));  // same epoch: nothing changes
  EXPECT_EQ(sb.voice.current.size(), 2u);

  // A commit that removes nobody still starts a new epoch. Both sides take it, the committer
  // included, before either renews its voice keys.
  auto advance = [&] {
    auto c = *remove_members(sa.group, {});
    ASSERT_TRUE(receive(sa.group, c));
    ASSERT_TRUE(receive(sb.group, c));
    ASSERT_TRUE(update_voice_keys(sa.voice, sa.group));
    ASSERT_TRUE(update_voice_keys(sb.voice, sb.group));
  };
  // Now at epoch 2, with the keys of epoch 1 kept for late frames. The next call leads to epoch 3
  // and drops them.
  advance();
  auto copy = old_frame;
  EXPECT_TRUE(sb.voice.open(copy)) << "previous epoch still opens";
  advance();
  auto f1 = *sa.voice.seal(text("e3"));
  EXPECT_TRUE(sb.voice.open(f1));
  // A frame the replay window has not seen: only the missing key can refuse it.
  auto never_opened = second_old_frame;
  auto refused = sb.voice.open(never_opened);
  EXPECT_FALSE(refused);
  // The exact text matters: a refusal for replay would also be false above, but would not prove
  // that the old key is gone.
  EXPECT_EQ(refused.error().text(), "SFrame: no decryption key available");
}

}  // namespace
