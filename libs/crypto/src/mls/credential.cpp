/*
 * Ties an MLS signature key to a long-term identity and holds the rules by which groups accept
 * leaves. make_credential signs the MLS key with the identity key, and check_credential reverses
 * that and yields the identity. The IdentityProvider methods run check_credential on leaves and
 * report refusals as engine errors, so a leaf's identity comes down to its 32 public key bytes.
 */
#include "korvan/crypto/mls/credential.hpp"

#include <algorithm>

namespace korvan::mls {

namespace {

// The identity rules' refusals.
crypto::CryptoError refusal(int code) {
  switch (code) {
    case 0: return crypto::CryptoError::credential("unknown credential type");
    case 1: return crypto::CryptoError::credential("credential unreadable");
    case 2: return crypto::CryptoError::credential("MLS key not signed by the identity");
    default: return crypto::CryptoError::credential("external senders not allowed");
  }
}

}  // namespace

// The content is the identity's public key followed by its signature over the MLS key.
// check_credential expects exactly this layout: 32 key bytes plus 64 signature bytes, 96 in all.
SigningIdentity make_credential(const identity::Identity& id, ByteSpan mls_signature_key) {
  const auto sig = identity::sign_labelled(id, identity::label::mls_key, mls_signature_key);
  SigningIdentity si;
  si.signature_key.assign(mls_signature_key.begin(), mls_signature_key.end());
  si.credential.type = kCredentialBasic;
  si.credential.content.assign(id.public_key().begin(), id.public_key().end());
  si.credential.content.insert(si.credential.content.end(), sig.begin(), sig.end());
  return si;
}

expected<identity::PublicKey, crypto::CryptoError> check_credential(const SigningIdentity& si) {
  if (si.credential.type != kCredentialBasic) return unexpected(refusal(0));
  const auto& c = si.credential.content;
  // The exact length is settled first, so the split at byte 32 below stays in range and no
  // trailing bytes get through.
  if (c.size() != 96) return unexpected(refusal(1));
  auto key = identity::parse_public_key(ByteSpan(c).first(32));
  if (!key) return unexpected(refusal(1));
  // The signed message is the leaf's own signature key. A credential copied onto a leaf with a
  // different signature key therefore fails here.
  if (!identity::verify_labelled(*key, identity::label::mls_key, si.signature_key, ByteSpan(c).subspan(32)))
    return unexpected(refusal(2));
  return *key;
}

namespace {
SigningIdentity of(const LeafNode& leaf) { return {leaf.signature_key, leaf.credential}; }
// They reach the MLS engine as its own failures, with the same text.
unexpected<crypto::CryptoError> refused(const crypto::CryptoError& e) { return fail(e.detail); }
}  // namespace

Result<void> IdentityProvider::validate_member(const LeafNode& leaf) const {
  auto r = check_credential(of(leaf));
  if (!r) return refused(r.error());
  return {};
}

Result<void> IdentityProvider::validate_external_sender(ByteSpan) const { return refused(refusal(3)); }

Result<Bytes> IdentityProvider::identity(const LeafNode& leaf) const {
  auto r = check_credential(of(leaf));
  if (!r) return refused(r.error());
  return Bytes(r->bytes().begin(), r->bytes().end());
}

// The MLS keys of the two leaves may differ; what must stay the same is the identity behind them.
// Both credentials are checked before the identities are compared.
Result<void> IdentityProvider::valid_successor(const LeafNode& before, const LeafNode& after) const {
  auto a = check_credential(of(before));
  if (!a) return refused(a.error());
  auto b = check_credential(of(after));
  if (!b) return refused(b.error());
  if (!(*a == *b)) return fail("invalid successor: the leaf belongs to another identity");
  return {};
}

Result<Bytes> IdentityProvider::successor_identity(const LeafNode& before, ByteSpan before_identity,
                                                   const LeafNode& after) const {
  // An empty identity means the caller has none on record, so both leaves are checked in full.
  // Otherwise one credential check is saved.
  if (before_identity.empty()) {
    if (auto r = valid_successor(before, after); !r) return unexpected(r.error());
    return identity(after);
  }
  // The group checked `before` when it let it in.
  auto b = check_credential(of(after));
  if (!b) return refused(b.error());
  // The four-iterator form of std::equal compares lengths too, so a recorded identity of another
  // length does not match.
  if (!std::equal(b->bytes().begin(), b->bytes().end(), before_identity.begin(), before_identity.end()))
    return fail("invalid successor: the leaf belongs to another identity");
  return Bytes(b->bytes().begin(), b->bytes().end());
}

}  // namespace korvan::mls
