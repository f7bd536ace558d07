/*
 * Wraps the MLS group engine for callers that think in terms of people and voice frames. The first
 * half passes client, join, encrypt and receive calls to Group and turns leaves into verified
 * identity keys, cached per epoch on the group itself. The second half exports a base secret from
 * the group's epoch, derives one SFrame key per member from it, and seals or opens frames with
 * those keys. After the group enters a new epoch, update_voice_keys has to run before frames are
 * sealed under that epoch's key.
 */
#include "korvan/crypto/mls/channel.hpp"

#include <algorithm>
#include <cstdio>

#include "hpke/prim.hpp"
#include "korvan/crypto/mls/suite.hpp"

namespace korvan::mls {
namespace {

unexpected<CryptoError> sframe_error(std::string text) { return unexpected(CryptoError::sframe(std::move(text))); }

constexpr std::string_view kVoiceLabel = "SFrame 1.0 Base Key";
constexpr std::string_view kMemberIndexRange = "member_index out of range (0 to 65535)";

}  // namespace

// One shared instance, created on first use. Its address matters as well as its behaviour, because
// ran_our_rules recognises a group by comparing pointers to it.
const IdentityProvider& identity_rules() {
  static const IdentityProvider rules;
  return rules;
}

expected<MlsClient, CryptoError> new_client(const identity::Identity& id) {
  auto kp = suite::generate_signature_key();
  // Checked before the identity signs the key, so no credential is made for a key of another
  // length.
  if (kp.public_key.size() != 32) return unexpected(CryptoError::invalid_key());
  MlsClient c;
  c.signer.identity = make_credential(id, kp.public_key);
  c.signer.signature_private = std::move(kp.private_key);
  return c;
}

expected<Group, CryptoError> create_group(const MlsClient& client, ByteSpan group_id) {
  auto g = Group::create(client.signer, group_id, identity_rules(), client.options);
  KORVAN_TRY(g);
  return std::move(*g);
}

expected<Bytes, CryptoError> group_info(const Group& group) {
  auto gi = group.group_info();
  KORVAN_TRY(gi);
  return std::move(*gi);
}

expected<ExternalJoin, CryptoError> join_external(const MlsClient& client, ByteSpan info) {
  auto j = Group::join_external(client.signer, info, identity_rules(), std::nullopt, client.options);
  // The first attempt names no leaf to remove. If the engine finds our identity already in the
  // tree, its error carries that leaf's index, and the second attempt passes it back as the leaf
  // to replace.
  if (!j && j.error().duplicate_leaf) {
    // The same person rejoining after losing its state: remove the old leaf in the same commit.
    j = Group::join_external(client.signer, info, identity_rules(), j.error().duplicate_leaf, client.options);
  }
  KORVAN_TRY(j);
  return ExternalJoin{std::move(j->group), std::move(j->commit)};
}

expected<Bytes, CryptoError> encrypt(Group& group, ByteSpan data) {
  auto m = group.encrypt(data);
  KORVAN_TRY(m);
  return std::move(*m);
}

expected<Bytes, CryptoError> remove_members(Group& group, const std::vector<std::uint32_t>& leaves) {
  auto m = group.commit_removes(leaves);
  KORVAN_TRY(m);
  return std::move(*m);
}

void clear_pending_commit(Group& group) { group.clear_pending_commit(); }

namespace {

// The value kept in the group's tree_cache, usable while its epoch equals the group's. The list is
// in ascending leaf order, which the merge in checked_members relies on.
struct CheckedMembers {
  std::uint64_t epoch = 0;
  std::vector<VerifiedMember> list;
};

// Whether the group ran these identity rules on every leaf it let in.
bool ran_our_rules(const Group& group) { return &group.rules() == &identity_rules(); }

// An epoch keeps the keys of the leaves that did not change and reads only
// the new ones. A group under other rules has every credential checked here.
const std::vector<VerifiedMember>& checked_members(const Group& group) {
  // The pointer form of any_cast gives null when the cache is empty or holds another type, which
  // simply means there is nothing to reuse.
  auto* cached = std::any_cast<CheckedMembers>(&group.tree_cache());
  if (cached && cached->epoch == group.epoch()) return cached->list;
  CheckedMembers fresh{group.epoch(), {}};
  if (!ran_our_rules(group)) {
    const auto& tree = group.tree();
    // Leaves whose credential does not pass are left out of the list, so under other rules the
    // list can be shorter than the group.
    for (std::uint32_t l = 0; l < tree.leaf_count(); ++l)
      if (const auto* leaf = tree.leaf(l))
        if (auto key = check_credential({leaf->signature_key, leaf->credential})) fresh.list.push_back({l, *key});
    group.tree_cache() = std::move(fresh);
    return std::any_cast<CheckedMembers>(&group.tree_cache())->list;
  }
  // Points into the old cache entry, so the entry may be replaced only after the loop below has
  // finished.
  const std::vector<VerifiedMember>* before = cached ? &cached->list : nullptr;
  // Both sequences ascend by leaf, so k moves forward only and one pass is enough. With cached
  // leaves 0, 2 and 5 and l at 3, k steps past 2 and stops at 5; leaf 3 is then parsed as new.
  std::size_t k = 0;
  for (std::uint32_t l = 0; l < group.tree().leaf_count(); ++l) {
    const Bytes* id = group.member_identity(l);
    if (!id) continue;
    while (before && k < before->size() && (*before)[k].leaf < l) ++k;
    // The leaf number alone does not settle it, since a removed member's leaf can be given to
    // someone else. The stored key is reused only when the identity bytes match too.
    if (before && k < before->size() && (*before)[k].leaf == l &&
        std::equal((*before)[k].identity_key.bytes().begin(), (*before)[k].identity_key.bytes().end(), id->begin(), id->end())) {
      fresh.list.push_back((*before)[k]);
      continue;
    }
    // Under our rules a leaf's identity is the 32 key bytes that check_credential accepted, so
    // parsing them is enough and the credential signature is not verified again.
    if (auto key = identity::parse_public_key(*id)) fresh.list.push_back({l, *key});
  }
  group.tree_cache() = std::move(fresh);
  return std::any_cast<CheckedMembers>(&group.tree_cache())->list;
}

}  // namespace

std::vector<VerifiedMember> members(const Group& group) { return checked_members(group); }

std::map<std::uint32_t, identity::PublicKey> member_map(const Group& group) {
  std::map<std::uint32_t, identity::PublicKey> out;
  for (auto& m : members(group)) out.emplace(m.leaf, m.identity_key);
  return out;
}

expected<ReceivedMls, CryptoError> receive(Group& group, ByteSpan message) {
  auto r = group.receive(message);
  KORVAN_TRY(r);
  if (auto* app = std::get_if<Group::Application>(&*r)) {
    // A leaf taken over since the message's epoch is no longer its sender's.
    for (auto& m : checked_members(group)) {
      // app->identity is the sender's identity in the message's own epoch, while m is the present
      // holder of the leaf. Under other rules those bytes need not be a public key, so only the
      // leaf number is compared.
      if (m.leaf == app->sender &&
          (!ran_our_rules(group) || std::equal(m.identity_key.bytes().begin(), m.identity_key.bytes().end(), app->identity.begin(), app->identity.end()))) {
        ReceivedMls out{ReceivedMls::Application{std::move(app->data), m.identity_key, m.leaf}};
        return out;
      }
    }
    // The plaintext is already decrypted at this point, so it is wiped before the message is
    // refused.
    prim::wipe(app->data);
    return unexpected(CryptoError::unexpected_message("sender not in the group"));
  }
  if (auto* ne = std::get_if<Group::NewEpoch>(&*r)) return ReceivedMls{ReceivedMls::NewEpoch{ne->epoch}};
  return ReceivedMls{ReceivedMls::Nothing{}};
}

// Reads the kind and epoch from the framing alone and verifies no signature or tag. For GroupInfo
// and Other the epoch is a fixed 0, not a value taken from the message.
std::optional<MessageEpoch> message_epoch(ByteSpan message) {
  auto m = decode_all<MlsMessage>(message);
  if (!m) return std::nullopt;
  if (const auto* pub = std::get_if<PublicMessage>(&m->body)) return MessageEpoch{MessageKind::Handshake, pub->content.epoch};
  if (const auto* priv = std::get_if<PrivateMessage>(&m->body)) return MessageEpoch{MessageKind::Application, priv->epoch};
  if (std::holds_alternative<GroupInfo>(m->body)) return MessageEpoch{MessageKind::GroupInfo, 0};
  return MessageEpoch{MessageKind::Other, 0};
}

// Draws a random 64-bit key at construction, folding 8 bytes in from the most significant end, so
// the same number hashes differently under separately constructed hashers.
KeyedHash::KeyedHash() {
  auto b = prim::random(8);
  key = 0;
  for (auto x : b) key = (key << 8) | x;
}

std::size_t KeyedHash::operator()(std::uint64_t x) const {
  // splitmix64 of the keyed value
  std::uint64_t z = x ^ key;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

// Builds the key table of the current epoch. A key id is the leaf times 256 plus the low 8 bits of
// the epoch: leaf 3 in epoch 258 gives 3 * 256 + 2 = 770. The largest leaf allowed, 65535, keeps
// ids at or below 16777215.
expected<VoiceKeys, CryptoError> voice_keys(const Group& group) {
  if (group.own_leaf() > 65535) return sframe_error(std::string(kMemberIndexRange));
  if (!group.active()) {
    std::fprintf(stderr, "SFrame base key export failed: group is not active\n");
    return sframe_error("base key export failed");
  }
  Bytes base = group.export_secret(kVoiceLabel, {}, 32);
  if (base.size() != 32) {
    std::fprintf(stderr, "SFrame base key export failed\n");
    return sframe_error("base key export failed");
  }
  const std::uint64_t low = group.epoch() % 256;
  VoiceKeys vk;
  vk.epoch = group.epoch();
  vk.own_key.kid = std::uint64_t{group.own_leaf()} * 256 + low;
  vk.own_key.key = sframe::derive(base, vk.own_key.kid);
  for (const auto& m : members(group)) {
    if (m.leaf > 65535) {
      // The base secret can derive every member's key, so it is wiped on this early exit as well
      // as at the end.
      prim::wipe(base);
      return sframe_error(std::string(kMemberIndexRange));
    }
    const std::uint64_t kid = std::uint64_t{m.leaf} * 256 + low;
    vk.current[kid] = sframe::derive(base, kid);
  }
  prim::wipe(base);
  return vk;
}

expected<void, CryptoError> update_voice_keys(VoiceKeys& keys, const Group& group) {
  // Within one epoch nothing may be reset: restarting the counter under an unchanged key would use
  // counter values a second time.
  if (keys.epoch == group.epoch()) return {};
  // The new keys are derived before keys is touched, so a failure leaves the old set working.
  auto fresh = voice_keys(group);
  KORVAN_TRY(fresh);
  // The keys about to be dropped take their replay windows with them. Key ids come round again
  // after 256 epochs, and a leftover window would then judge frames of a new key.
  for (const auto& [kid, ks] : keys.previous) keys.replay.erase(kid);
  // One older generation stays available for opening frames that were sealed before the change and
  // arrive after it.
  keys.previous = std::move(keys.current);
  keys.current = std::move(fresh->current);
  keys.own_key = std::move(fresh->own_key);
  keys.counter = 0;
  keys.exhausted = false;
  keys.epoch = group.epoch();
  return {};
}

expected<void, CryptoError> VoiceKeys::seal_into(ByteSpan payload, Bytes& out) {
  if (exhausted) return sframe_error("counter exhausted");
  const std::uint64_t ctr = counter;
  // UINT64_MAX is itself used once; the flag then stops the next call, because a wrapped counter
  // would start again at 0 under the same key. The counter moves on before sealing, so a failed
  // seal still uses up its value.
  if (counter == UINT64_MAX) exhausted = true;
  else ++counter;
  if (!sframe::seal_into(own_key.key, own_key.kid, ctr, payload, {}, out)) return sframe_error("encryption failed");
  return {};
}

expected<Bytes, CryptoError> VoiceKeys::seal(ByteSpan payload) {
  Bytes out;
  KORVAN_TRY(seal_into(payload, out));
  return out;
}

expected<std::uint32_t, CryptoError> VoiceKeys::open_into(ByteSpan frame, Bytes& payload) {
  // Emptied only where the frame fails: a buffer reused at one size is not refilled.
  const auto refuse = [&](std::string why) {
    payload.clear();
    return sframe_error(std::move(why));
  };
  auto h = sframe::peek_header(frame);
  if (!h) return refuse("invalid header");
  const std::uint64_t kid = h->header.kid;
  const sframe::KeySalt* ks = nullptr;
  // The current epoch's key is preferred, and the previous one is tried when the id is not among
  // the current keys.
  if (auto it = current.find(kid); it != current.end()) ks = &it->second;
  else if (auto it2 = previous.find(kid); it2 != previous.end()) ks = &it2->second;
  if (!ks) return refuse("no decryption key available");
  // A sender's window is made by its first authentic frame, not by any header.
  auto window = replay.find(kid);
  // A cheap refusal before any decryption. The window is only read here and is updated after the
  // frame has authenticated, so a forged counter cannot push it forward.
  if (window != replay.end() && !window->second.acceptable(h->header.ctr))
    return refuse("replayed or too old frame");
  if (!sframe::open_body(*ks, frame, *h, {}, payload)) return sframe_error("authentication failed");
  if (window == replay.end()) window = replay.try_emplace(kid).first;
  window->second.record(h->header.ctr);
  // Undoes the key id formula: 770 / 256 is 3, the sender's leaf.
  return static_cast<std::uint32_t>(kid / 256);
}

expected<VoiceKeys::Opened, CryptoError> VoiceKeys::open(ByteSpan frame) {
  Opened out;
  auto leaf = open_into(frame, out.payload);
  KORVAN_TRY(leaf);
  out.leaf = *leaf;
  return out;
}

expected<SecuredGroup, CryptoError> SecuredGroup::make(Group group) {
  auto vk = voice_keys(group);
  KORVAN_TRY(vk);
  // Read while group is still whole, since the next line moves it into the result.
  auto map = member_map(group);
  return SecuredGroup{std::move(group), std::move(*vk), std::move(map)};
}

}  // namespace korvan::mls
