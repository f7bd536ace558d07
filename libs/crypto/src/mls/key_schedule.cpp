/*
 * Derives the secrets of one MLS epoch and, from its encryption secret, the per-message keys of
 * each leaf. EpochSecrets runs the extract-and-expand chain to an epoch secret, then fans that out
 * by label. SecretTree starts from a root secret, expands tree nodes as leaves are first used, and
 * ends in two hash ratchets per leaf. Derivation is one-way and used secrets are wiped, so a
 * consumed generation cannot be derived again.
 */
#include "korvan/crypto/mls/key_schedule.hpp"

#include "korvan/crypto/hpke/hpke.hpp"
#include "korvan/crypto/mls/suite.hpp"
#include "korvan/crypto/mls/tree_math.hpp"

namespace korvan::mls {

namespace {
// Needs epoch_secret set first. The label strings are part of the key derivation: changing one
// yields keys that no other group member computes.
void fill_from_epoch(EpochSecrets& s) {
  const auto& e = s.epoch_secret;
  s.sender_data_secret = suite::derive_secret(e, "sender data");
  s.encryption_secret = suite::derive_secret(e, "encryption");
  s.exporter_secret = suite::derive_secret(e, "exporter");
  s.external_secret = suite::derive_secret(e, "external");
  s.confirmation_key = suite::derive_secret(e, "confirm");
  s.membership_key = suite::derive_secret(e, "membership");
  s.resumption_psk = suite::derive_secret(e, "resumption");
  s.epoch_authenticator = suite::derive_secret(e, "authentication");
  s.init_secret = suite::derive_secret(e, "init");
}
}  // namespace

EpochSecrets EpochSecrets::derive(ByteSpan init_secret, ByteSpan commit_secret, ByteSpan psk_secret,
                                  ByteSpan group_context) {
  // Takes the place of an empty commit or PSK secret, so both extracts still run with an input of
  // kNh bytes.
  const Bytes zero(suite::kNh, 0);
  EpochSecrets s;
  Bytes pre = suite::extract(init_secret, commit_secret.empty() ? ByteSpan(zero) : commit_secret);
  s.joiner_secret = suite::expand_with_label(pre, "joiner", group_context, suite::kNh);
  suite::wipe(pre);
  Bytes member = suite::extract(s.joiner_secret, psk_secret.empty() ? ByteSpan(zero) : psk_secret);
  s.welcome_secret = suite::derive_secret(member, "welcome");
  s.epoch_secret = suite::expand_with_label(member, "epoch", group_context, suite::kNh);
  suite::wipe(member);
  fill_from_epoch(s);
  return s;
}

// Enters the schedule after the extract steps, so joiner_secret and welcome_secret are not derived
// here.
EpochSecrets EpochSecrets::from_epoch_secret(Bytes epoch_secret) {
  EpochSecrets s;
  s.epoch_secret = std::move(epoch_secret);
  fill_from_epoch(s);
  return s;
}

// Hashing the context gives the expand step a fixed-size input; length affects only that second
// step.
Bytes EpochSecrets::exporter(std::string_view label, ByteSpan context, std::size_t length) const {
  Bytes derived = suite::derive_secret(exporter_secret, label);
  Bytes out = suite::expand_with_label(derived, "exported", suite::hash(context), length);
  suite::wipe(derived);
  return out;
}

Bytes EpochSecrets::external_public() const { return hpke::derive_key_pair(external_secret).public_key; }
Bytes EpochSecrets::external_private() const { return hpke::derive_key_pair(external_secret).private_key; }

void EpochSecrets::wipe() {
  // A secret field added to EpochSecrets must also be listed here, or it survives the wipe.
  for (Bytes* b : {&joiner_secret, &welcome_secret, &epoch_secret, &sender_data_secret, &encryption_secret,
                   &exporter_secret, &epoch_authenticator, &external_secret, &confirmation_key, &membership_key,
                   &resumption_psk, &init_secret})
    suite::wipe(*b);
}

SecretTree::SecretTree(ByteSpan encryption_secret, std::uint32_t leaf_count, std::uint32_t max_forward)
    : leaf_count_(leaf_count), max_forward_(max_forward) {
  // The tree keeps its own copy of the secret; the caller still has to dispose of the original.
  node_secrets_[tree_math::root(leaf_count)] = Bytes(encryption_secret.begin(), encryption_secret.end());
}

SecretTree::~SecretTree() {
  for (auto& [n, s] : node_secrets_) suite::wipe(s);
  for (auto* m : {&handshake_, &application_})
    for (auto& [l, r] : *m) {
      suite::wipe(r.secret);
      for (auto& [g, kn] : r.skipped) {
        suite::wipe(kn.key);
        suite::wipe(kn.nonce);
      }
    }
}

// Returns null for a leaf outside the tree. With 4 leaves, leaf 2 is node 4 and top_down is 3, 5,
// 4: expanding 3 gives 1 and 5, expanding 5 gives 4 and 6, and nodes 1 and 6 stay behind for the
// other leaves.
SecretTree::Ratchet* SecretTree::ratchet(std::uint32_t leaf, bool handshake) {
  if (leaf >= leaf_count_) return nullptr;
  auto& map = handshake ? handshake_ : application_;
  if (auto it = map.find(leaf); it != map.end()) return &it->second;
  // Walk down from the root, deriving children and forgetting each parent secret once used.
  const std::uint32_t target = 2 * leaf;
  auto path = tree_math::direct_path(target, leaf_count_);
  std::vector<std::uint32_t> top_down(path.rbegin(), path.rend());
  top_down.push_back(target);
  for (std::size_t i = 0; i + 1 < top_down.size(); ++i) {
    auto it = node_secrets_.find(top_down[i]);
    // An earlier leaf already expanded this ancestor, so the secret to continue from sits further
    // down the path.
    if (it == node_secrets_.end()) continue;
    const auto x = top_down[i];
    node_secrets_[*tree_math::left(x)] = suite::expand_with_label(it->second, "tree", as_bytes("left"), suite::kNh);
    node_secrets_[*tree_math::right(x)] = suite::expand_with_label(it->second, "tree", as_bytes("right"), suite::kNh);
    suite::wipe(it->second);
    node_secrets_.erase(x);
  }
  auto it = node_secrets_.find(target);
  if (it == node_secrets_.end()) return nullptr;
  // Both ratchets are seeded whichever was asked for, because the leaf secret is erased just below
  // and could not seed the other later.
  handshake_[leaf].secret = suite::expand_with_label(it->second, "handshake", {}, suite::kNh);
  application_[leaf].secret = suite::expand_with_label(it->second, "application", {}, suite::kNh);
  suite::wipe(it->second);
  node_secrets_.erase(it);
  return &map[leaf];
}

SecretTree::KeyNonce SecretTree::step(Ratchet& r) {
  KeyNonce kn;
  kn.generation = r.generation;
  kn.nonce = suite::derive_tree_secret(r.secret, "nonce", r.generation, suite::kNn);
  kn.key = suite::derive_tree_secret(r.secret, "key", r.generation, suite::kNk);
  // All three derivations need the current secret and the same generation, so they precede the
  // wipe and the increment.
  Bytes next = suite::derive_tree_secret(r.secret, "secret", r.generation, suite::kNh);
  suite::wipe(r.secret);
  r.secret = std::move(next);
  ++r.generation;
  return kn;
}

std::optional<SecretTree::KeyNonce> SecretTree::next(std::uint32_t leaf, bool handshake) {
  auto* r = ratchet(leaf, handshake);
  // Stops before the 32-bit counter would wrap to 0. Generations handed out here are not put in
  // skipped, so get() cannot return them afterwards.
  if (!r || r->generation == UINT32_MAX) return std::nullopt;
  return step(*r);
}

std::optional<SecretTree::KeyNonce> SecretTree::get(std::uint32_t leaf, bool handshake, std::uint32_t generation) {
  auto* r = ratchet(leaf, handshake);
  if (!r) return std::nullopt;
  if (generation < r->generation) {
    auto it = r->skipped.find(generation);
    if (it == r->skipped.end()) return std::nullopt;
    // Moving the entry out and erasing it makes each stored key retrievable once; a repeated
    // request gets nullopt.
    KeyNonce kn = std::move(it->second);
    r->skipped.erase(it);
    return kn;
  }
  // The branch above rules out underflow here. The limit bounds how many derivations a single
  // request can force.
  if (generation - r->generation > max_forward_) return std::nullopt;
  // With the ratchet at 5 and generation 8 requested, 5, 6 and 7 are stored, 8 is returned and the
  // ratchet rests at 9.
  while (r->generation < generation) {
    auto kn = step(*r);
    r->skipped[kn.generation] = std::move(kn);
    // Several jumps, each within the limit, can add up, so the stored total is capped separately.
    if (r->skipped.size() > max_forward_) r->skipped.erase(r->skipped.begin());
  }
  return step(*r);
}

}  // namespace korvan::mls
