/*
 * Implements the base mode of HPKE (RFC 9180) on top of the prim helpers. Sender and recipient
 * each compute a Diffie-Hellman value and pass it through extract_and_expand and key_schedule, so
 * matching inputs give both the same Context. seal_base and open_base run such a setup and then a
 * single AEAD call, which is why no message counter is kept. Bad key lengths and failed primitives
 * come back from these as nullopt.
 */
#include "korvan/crypto/hpke/hpke.hpp"

#include "hpke/prim.hpp"

namespace korvan::hpke {
namespace {

// Mixed into each KEM derivation, as kHpkeSuite is into the key schedule, so the same label and
// input give unrelated output in the two stages.
constexpr std::uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr std::uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};

Bytes labeled_extract(ByteSpan suite, ByteSpan salt, std::string_view label, ByteSpan ikm) {
  Bytes in;
  ByteWriter w(in);
  w.bytes("HPKE-v1");
  w.bytes(suite);
  w.bytes(label);
  w.bytes(ikm);
  Bytes out = prim::hkdf_extract(salt, in);
  // The joined input contains ikm, which can be a secret such as the Diffie-Hellman value, so it
  // is wiped as well.
  prim::wipe(in);
  return out;
}

Bytes labeled_expand(ByteSpan suite, ByteSpan prk, std::string_view label, ByteSpan info, std::size_t length) {
  Bytes in;
  ByteWriter w(in);
  // The length is part of the derived input, so asking for 16 bytes does not give the first half
  // of a 32-byte result.
  w.u16(static_cast<std::uint16_t>(length));
  w.bytes("HPKE-v1");
  w.bytes(suite);
  w.bytes(label);
  w.bytes(info);
  return prim::hkdf_expand(prk, in, length);
}

Bytes extract_and_expand(ByteSpan dh, ByteSpan kem_context) {
  Bytes prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  Bytes out = labeled_expand(kKemSuite, prk, "shared_secret", kem_context, kNsecret);
  prim::wipe(prk);
  return out;
}

// ctx is 1 + 32 + 32 = 65 bytes: the mode and two SHA-256 sized hashes. In the secret step the
// shared secret is the salt and the input is empty, since base mode has no pre-shared key.
Context key_schedule(ByteSpan shared_secret, ByteSpan info) {
  Bytes ctx;
  ByteWriter w(ctx);
  w.u8(0x00);  // mode_base
  w.bytes(labeled_extract(kHpkeSuite, {}, "psk_id_hash", {}));
  w.bytes(labeled_extract(kHpkeSuite, {}, "info_hash", info));
  Bytes secret = labeled_extract(kHpkeSuite, shared_secret, "secret", {});
  Context c{labeled_expand(kHpkeSuite, secret, "key", ctx, kNk), labeled_expand(kHpkeSuite, secret, "base_nonce", ctx, kNn),
            labeled_expand(kHpkeSuite, secret, "exp", ctx, kNh)};
  prim::wipe(secret);
  return c;
}

}  // namespace

Bytes Context::export_secret(ByteSpan exporter_context, std::size_t length) const {
  return labeled_expand(kHpkeSuite, exporter_secret, "sec", exporter_context, length);
}

// The same ikm gives the same pair each time; setup_base_s relies on this when it is handed
// ephemeral_ikm.
KeyPair derive_key_pair(ByteSpan ikm) {
  Bytes prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  KeyPair kp;
  kp.private_key = labeled_expand(kKemSuite, prk, "sk", {}, kNsk);
  kp.public_key = prim::x25519_public(kp.private_key);
  prim::wipe(prk);
  return kp;
}

std::optional<Bytes> public_from_private(ByteSpan private_key) {
  // Checked here because prim::x25519_public answers a wrong length with empty bytes, not with a
  // failure.
  if (private_key.size() != kNsk) return std::nullopt;
  return prim::x25519_public(private_key);
}

std::optional<Sender> setup_base_s(ByteSpan recipient_public, ByteSpan info, ByteSpan ephemeral_ikm) {
  if (recipient_public.size() != kNpk) return std::nullopt;
  // Passing ephemeral_ikm makes the setup repeatable. The same value with the same recipient and
  // info repeats the key and nonce, so it must not be reused for different messages.
  Bytes ikm = ephemeral_ikm.empty() ? prim::random(kNsk) : Bytes(ephemeral_ikm.begin(), ephemeral_ikm.end());
  KeyPair eph = derive_key_pair(ikm);
  prim::wipe(ikm);
  auto dh = prim::x25519(eph.private_key, recipient_public);
  // Wiped before dh is tested, so the failure path leaves no ephemeral key behind either.
  prim::wipe(eph.private_key);
  if (!dh) return std::nullopt;
  // The order is the encapsulated key, then the recipient's key. setup_base_r must build the same
  // bytes, or the two sides derive different secrets.
  Bytes kem_context = eph.public_key;
  kem_context.insert(kem_context.end(), recipient_public.begin(), recipient_public.end());
  Bytes shared = extract_and_expand(*dh, kem_context);
  prim::wipe(*dh);
  Sender s{eph.public_key, key_schedule(shared, info)};
  prim::wipe(shared);
  return s;
}

std::optional<Context> setup_base_r(ByteSpan enc, ByteSpan recipient_private, ByteSpan info,
                                    ByteSpan recipient_public) {
  if (enc.size() != kNpk || recipient_private.size() != kNsk) return std::nullopt;
  if (!recipient_public.empty() && recipient_public.size() != kNpk) return std::nullopt;
  auto dh = prim::x25519(recipient_private, enc);
  if (!dh) return std::nullopt;
  Bytes kem_context(enc.begin(), enc.end());
  // A caller that knows its public key saves deriving it. It must belong to recipient_private;
  // with another key the context differs from the sender's and opening fails.
  Bytes pk = recipient_public.empty() ? prim::x25519_public(recipient_private)
                                      : Bytes(recipient_public.begin(), recipient_public.end());
  kem_context.insert(kem_context.end(), pk.begin(), pk.end());
  Bytes shared = extract_and_expand(*dh, kem_context);
  prim::wipe(*dh);
  Context c = key_schedule(shared, info);
  prim::wipe(shared);
  return c;
}

std::optional<Sealed> seal_base(ByteSpan recipient_public, ByteSpan info, ByteSpan aad, ByteSpan plaintext) {
  auto s = setup_base_s(recipient_public, info);
  if (!s) return std::nullopt;
  // The base nonce is used as it is, which is sound for one message per context; each call here
  // sets up a new one.
  auto ct = prim::aead_seal(s->context.key, s->context.base_nonce, aad, plaintext);
  prim::wipe(s->context.key);
  if (!ct) return std::nullopt;
  return Sealed{std::move(s->enc), std::move(*ct)};
}

std::optional<Bytes> open_base(ByteSpan enc, ByteSpan recipient_private, ByteSpan info, ByteSpan aad,
                               ByteSpan ciphertext, ByteSpan recipient_public) {
  auto c = setup_base_r(enc, recipient_private, info, recipient_public);
  if (!c) return std::nullopt;
  auto pt = prim::aead_open(c->key, c->base_nonce, aad, ciphertext);
  prim::wipe(c->key);
  return pt;
}

}  // namespace korvan::hpke
