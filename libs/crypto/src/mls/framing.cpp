/*
 * Turns message content into the byte strings that MLS signs, tags and hashes, and encrypts or
 * decrypts private messages. Signing and verifying share content_tbs, so both sides cover
 * identical bytes. protect_application signs, pads and encrypts the content, then encrypts the
 * sender data under a key drawn from that ciphertext; unprotect goes the other way and leaves the
 * signature to its caller.
 */
#include "korvan/crypto/mls/framing.hpp"

#include "korvan/crypto/mls/codec.hpp"
#include "korvan/crypto/mls/suite.hpp"

namespace korvan::mls::framing {

Bytes content_tbs(WireFormat wf, const FramedContent& content, const GroupContext* context) {
  Bytes out;
  ByteWriter w(out);
  w.u16(kVersion);
  w.u16(static_cast<std::uint16_t>(wf));
  encode(w, content);
  const auto t = content.sender.type;
  // For these two sender types the group context is part of the signed bytes, so a signature made
  // in one epoch does not verify against another epoch's context.
  if ((t == SenderType::member || t == SenderType::new_member_commit) && context) encode(w, *context);
  return out;
}

Bytes sign_content(ByteSpan sk, WireFormat wf, const FramedContent& content, const GroupContext* ctx) {
  return suite::sign_with_label(sk, "FramedContentTBS", content_tbs(wf, content, ctx));
}

bool verify_content(ByteSpan pk, WireFormat wf, const FramedContent& content, const GroupContext* ctx,
                    ByteSpan signature) {
  return suite::verify_with_label(pk, "FramedContentTBS", content_tbs(wf, content, ctx), signature);
}

// Covers the signed bytes plus the auth data, so the signature and, for a commit, the confirmation
// tag must be filled in before the tag is computed.
Bytes membership_tag(ByteSpan key, const FramedContent& content, const FramedContentAuthData& auth,
                     const GroupContext& ctx) {
  Bytes tbm = content_tbs(WireFormat::public_message, content, &ctx);
  ByteWriter w(tbm);
  encode(w, auth, content.content_type());
  return suite::mac(key, tbm);
}

Bytes authenticated_content(WireFormat wf, const FramedContent& content, const FramedContentAuthData& auth) {
  Bytes out;
  ByteWriter w(out);
  w.u16(static_cast<std::uint16_t>(wf));
  encode(w, content);
  encode(w, auth, content.content_type());
  return out;
}

Bytes proposal_ref(const Bytes& ac) { return suite::ref_hash("MLS 1.0 Proposal Reference", ac); }

// First half of the transcript chain. It stops at the signature because the confirmation tag is
// itself computed from this hash; interim_transcript_hash then folds the tag in, and its result is
// the interim_before of the next commit.
Bytes confirmed_transcript_hash(ByteSpan interim_before, WireFormat wf, const FramedContent& content,
                                ByteSpan signature) {
  Bytes in(interim_before.begin(), interim_before.end());
  ByteWriter w(in);
  w.u16(static_cast<std::uint16_t>(wf));
  encode(w, content);
  put_opaque(w, signature);
  return suite::hash(in);
}

Bytes interim_transcript_hash(ByteSpan confirmed, ByteSpan tag) {
  Bytes in(confirmed.begin(), confirmed.end());
  ByteWriter w(in);
  put_opaque(w, tag);
  return suite::hash(in);
}

// Rounds a length up so that few distinct sizes show, at a small cost. For 100, e is 6 and s
// becomes 3, so the low 3 bits are rounded away and the result is 104; 1000 becomes 1024. Lengths
// 0 and 1 come back unchanged.
std::size_t padme(std::size_t length) {
  if (length < 2) return length;
  std::size_t e = 0;
  while ((length >> e) > 1) ++e;
  std::size_t s = 0;
  while ((e >> s) > 1) ++s;
  s += 1;
  if (e < s) return length;
  const std::size_t mask = (std::size_t{1} << (e - s)) - 1;
  return (length + mask) & ~mask;
}

namespace {

Bytes content_aad(const PrivateMessage& m) {
  Bytes aad;
  ByteWriter w(aad);
  put_opaque(w, m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<std::uint8_t>(m.content_type));
  put_opaque(w, m.authenticated_data);
  return aad;
}

// Leaves out authenticated_data, which content_aad includes. The sender data is opened first, and
// its AAD needs just the group, epoch and content type.
Bytes sender_aad(const PrivateMessage& m) {
  Bytes aad;
  ByteWriter w(aad);
  put_opaque(w, m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<std::uint8_t>(m.content_type));
  return aad;
}

// Takes the first kNh bytes, or the whole ciphertext if it is shorter. Mixing them into the sender
// data key and nonce makes both differ from message to message.
ByteSpan sample(const Bytes& ciphertext) {
  return ByteSpan(ciphertext).first(std::min(ciphertext.size(), suite::kNh));
}

}  // namespace

std::optional<PrivateMessage> protect_application(const GroupContext& ctx, SecretTree& tree,
                                                  ByteSpan sender_data_secret, ByteSpan sk, std::uint32_t leaf,
                                                  ByteSpan data, ByteSpan authenticated_data) {
  FramedContent content;
  content.group_id = ctx.group_id;
  content.epoch = ctx.epoch;
  content.sender = {SenderType::member, leaf};
  content.authenticated_data.assign(authenticated_data.begin(), authenticated_data.end());
  content.body = Bytes(data.begin(), data.end());
  FramedContentAuthData auth;
  auth.signature = sign_content(sk, WireFormat::private_message, content, &ctx);

  Bytes plain;
  ByteWriter w(plain);
  put_opaque(w, data);
  encode(w, auth, ContentType::application);
  // Zero bytes fill up to the padded size. unprotect parses the fields by their own lengths and
  // insists that the rest is zero.
  plain.resize(padme(plain.size()), 0);

  // The flag picks the ratchet: false here for application data, matching unprotect, which passes
  // false for that content type.
  auto kn = tree.next(leaf, false);
  if (!kn) return std::nullopt;
  Bytes guard = suite::random(4);
  // Four random bytes are mixed into the start of the nonce, so a key and generation used twice by
  // accident would still be likely to get different nonces. The guard travels in the sender data
  // for the receiver to apply again.
  for (int i = 0; i < 4; ++i) kn->nonce[i] ^= guard[i];

  PrivateMessage m;
  m.group_id = ctx.group_id;
  m.epoch = ctx.epoch;
  m.content_type = ContentType::application;
  m.authenticated_data = content.authenticated_data;
  // content_aad reads the group id, epoch, type and authenticated data from m, so those fields
  // must be set by now.
  auto ct = suite::aead_seal(kn->key, kn->nonce, content_aad(m), plain);
  suite::wipe(kn->key);
  suite::wipe(plain);
  if (!ct) return std::nullopt;
  m.ciphertext = std::move(*ct);

  Bytes sd;
  ByteWriter sw(sd);
  sw.u32(leaf);
  sw.u32(kn->generation);
  sw.bytes(guard);
  // The sample needs the finished ciphertext, which is why the sender data is encrypted last.
  Bytes sd_key = suite::expand_with_label(sender_data_secret, "key", sample(m.ciphertext), suite::kNk);
  Bytes sd_nonce = suite::expand_with_label(sender_data_secret, "nonce", sample(m.ciphertext), suite::kNn);
  auto esd = suite::aead_seal(sd_key, sd_nonce, sender_aad(m), sd);
  suite::wipe(sd_key);
  if (!esd) return std::nullopt;
  m.encrypted_sender_data = std::move(*esd);
  return m;
}

std::optional<Unprotected> unprotect(const PrivateMessage& m, SecretTree& tree, ByteSpan sender_data_secret) {
  Bytes sd_key = suite::expand_with_label(sender_data_secret, "key", sample(m.ciphertext), suite::kNk);
  Bytes sd_nonce = suite::expand_with_label(sender_data_secret, "nonce", sample(m.ciphertext), suite::kNn);
  auto sd = suite::aead_open(sd_key, sd_nonce, sender_aad(m), m.encrypted_sender_data);
  suite::wipe(sd_key);
  // Leaf, generation and guard take 4 bytes each. With exactly 12 bytes present, the three reads
  // below cannot run short.
  if (!sd || sd->size() != 12) return std::nullopt;
  ByteReader sr(*sd);
  std::uint32_t leaf = 0, generation = 0;
  ByteSpan guard;
  sr.read_u32(leaf);
  sr.read_u32(generation);
  sr.read_bytes(4, guard);

  auto kn = tree.get(leaf, m.content_type != ContentType::application, generation);
  if (!kn) return std::nullopt;
  // XOR with the same guard restores the nonce the sender used.
  for (int i = 0; i < 4; ++i) kn->nonce[i] ^= guard[i];
  auto plain = suite::aead_open(kn->key, kn->nonce, content_aad(m), m.ciphertext);
  suite::wipe(kn->key);
  if (!plain) return std::nullopt;

  Unprotected out;
  // The plaintext holds just the body and auth data. The other fields are rebuilt from the message
  // and the sender data, giving the caller the full content over which the signature was made.
  out.content.group_id = m.group_id;
  out.content.epoch = m.epoch;
  out.content.sender = {SenderType::member, leaf};
  out.content.authenticated_data = m.authenticated_data;
  ByteReader r(*plain);
  bool ok = false;
  switch (m.content_type) {
    case ContentType::application: {
      Bytes app;
      ok = get_opaque(r, app);
      out.content.body = std::move(app);
      break;
    }
    case ContentType::proposal: {
      Proposal p;
      ok = decode(r, p);
      out.content.body = std::move(p);
      break;
    }
    case ContentType::commit: {
      Commit c;
      ok = decode(r, c);
      out.content.body = std::move(c);
      break;
    }
  }
  ok = ok && decode(r, out.auth, m.content_type);
  for (auto b : r.rest()) ok = ok && b == 0;  // padding must be zeros
  // The decoded values are copies by now, and the wipe comes before the test so that a malformed
  // message is cleared too.
  suite::wipe(*plain);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace korvan::mls::framing
