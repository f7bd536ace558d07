/*
 * Seals and opens frames made of a short header, the ciphertext and a tag of kTagSize bytes.
 * derive turns a base key into the AES-GCM key and salt of one key id; sealing and opening mix the
 * frame counter into that salt for the nonce and authenticate the header followed by the caller's
 * metadata. A receiver can call peek_header, pick the KeySalt by key id and call open_body; open
 * does both for a key already known. Counters are the caller's duty: each frame sealed under one
 * key needs a fresh one, and ReplayWindow has to be asked and updated separately.
 */
#include "korvan/crypto/sframe/sframe.hpp"

#include <algorithm>
#include <array>

#include "hpke/prim.hpp"

namespace korvan::sframe {
namespace {

// Zero still takes one byte, and 0x1FF takes two, since v >> 16 is 0. The n < 8 test stands first
// because shifting a 64-bit value by 64 is undefined.
std::size_t min_bytes(std::uint64_t v) {
  std::size_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

// Big-endian, so 01 2C becomes 300. Callers ask for 1 to 8 bytes, which just fit v; a refused read
// leaves v as it was.
bool get_be(ByteReader& r, std::size_t n, std::uint64_t& v) {
  ByteSpan b;
  if (!r.read_bytes(n, b)) return false;
  v = 0;
  for (auto x : b) v = (v << 8) | x;
  return true;
}

// HKDF info that ties the output to its purpose, key id and suite. Both ends must build identical
// bytes, the trailing space in `what` included, or their keys differ.
Bytes label(std::string_view what, std::uint64_t kid) {
  Bytes out;
  ByteWriter w(out);
  w.bytes("SFrame 1.0 ");
  w.bytes(what);
  w.u64(kid);
  w.u16(kSuite);
  return out;
}

// A salt of the wrong size gives an empty nonce, which sealing refuses.
struct Nonce {
  std::array<std::uint8_t, kSaltSize> bytes{};
  std::size_t size = 0;
  ByteSpan span() const { return {bytes.data(), size}; }
};

// XORs the counter, big-endian, into the last eight salt bytes: 0x0102 alters the last byte by 02
// and the one before by 01. Different counters therefore give different nonces, and a repeated
// counter repeats the nonce, which AES-GCM does not tolerate.
Nonce nonce_for(const Bytes& salt, std::uint64_t ctr) {
  Nonce n;
  if (salt.size() != kSaltSize) return n;
  std::copy(salt.begin(), salt.end(), n.bytes.begin());
  n.size = kSaltSize;
  for (std::size_t i = 0; i < 8; ++i) n.bytes[kSaltSize - 1 - i] ^= static_cast<std::uint8_t>(ctr >> (8 * i));
  return n;
}

// Writes the header at `p` (room for kMaxHeaderSize) and gives its length.
std::size_t write_header(std::uint8_t* p, std::uint64_t kid, std::uint64_t ctr) {
  // Values below 8 sit in the config byte itself; larger ones leave their length minus one there
  // and follow as bytes. kid 5 and ctr 300 give 0x59 (5 << 4, then 0x08 | 1), 01, 2C.
  const std::size_t kid_len = kid < 8 ? 0 : min_bytes(kid);
  const std::size_t ctr_len = ctr < 8 ? 0 : min_bytes(ctr);
  std::uint8_t config = kid_len ? static_cast<std::uint8_t>(0x80 | ((kid_len - 1) << 4)) : static_cast<std::uint8_t>(kid << 4);
  config |= ctr_len ? static_cast<std::uint8_t>(0x08 | (ctr_len - 1)) : static_cast<std::uint8_t>(ctr);
  std::size_t n = 0;
  p[n++] = config;
  for (std::size_t i = kid_len; i-- > 0;) p[n++] = static_cast<std::uint8_t>(kid >> (8 * i));
  for (std::size_t i = ctr_len; i-- > 0;) p[n++] = static_cast<std::uint8_t>(ctr >> (8 * i));
  return n;
}

}  // namespace

KeySalt derive(ByteSpan base_key, std::uint64_t kid) {
  Bytes secret = prim::hkdf512_extract({}, base_key);
  KeySalt ks{prim::hkdf512_expand(secret, label("Secret key ", kid), kKeySize),
             prim::hkdf512_expand(secret, label("Secret salt ", kid), kSaltSize), nullptr};
  prim::wipe(secret);
  // If create fails, gcm stays null and sealing and opening use ks.key directly.
  if (auto g = crypto::GcmKey::create(ks.key)) ks.gcm = std::make_shared<crypto::GcmKey>(std::move(*g));
  return ks;
}

void encode_header(ByteWriter& w, std::uint64_t kid, std::uint64_t ctr) {
  std::array<std::uint8_t, kMaxHeaderSize> h;
  w.bytes(ByteSpan(h.data(), write_header(h.data(), kid, ctr)));
}

bool decode_header(ByteReader& r, Header& h) {
  std::uint8_t config;
  if (!r.read_u8(config)) return false;
  const std::uint8_t k = (config >> 4) & 0x07;
  const std::uint8_t c = config & 0x07;
  h.kid = k;
  h.ctr = c;
  // k is at most 7, so 1 to 8 bytes are read. On failure h may already be partly filled.
  if ((config & 0x80) && !get_be(r, k + 1u, h.kid)) return false;
  if ((config & 0x08) && !get_be(r, c + 1u, h.ctr)) return false;
  return true;
}

// Appends one frame and keeps what `out` already holds; a failure cuts it back to its old length.
// payload must not point into `out`, because the resize may move the storage.
bool seal_into(const KeySalt& ks, std::uint64_t kid, std::uint64_t ctr, ByteSpan payload, ByteSpan metadata,
               Bytes& out) {
  std::array<std::uint8_t, kMaxHeaderSize> header;
  const std::size_t header_len = write_header(header.data(), kid, ctr);
  Bytes aad_buf;
  if (!metadata.empty()) {
    aad_buf.assign(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(header_len));
    aad_buf.insert(aad_buf.end(), metadata.begin(), metadata.end());
  }
  const std::size_t start = out.size();
  out.resize(start + header_len + payload.size() + kTagSize);  // sized once
  std::copy_n(header.begin(), header_len, out.begin() + static_cast<std::ptrdiff_t>(start));
  const ByteSpan aad = metadata.empty() ? ByteSpan(header.data(), header_len) : ByteSpan(aad_buf);
  const std::span<std::uint8_t> body(out.data() + start + header_len, payload.size() + kTagSize);
  const Nonce nonce = nonce_for(ks.salt, ctr);
  const bool ok = ks.gcm ? ks.gcm->seal_into(nonce.span(), aad, payload, body).has_value()
                         : crypto::aes_gcm_seal_into(ks.key, nonce.span(), aad, payload, body).has_value();
  if (!ok) out.resize(start);
  return ok;
}

std::optional<Bytes> seal(const KeySalt& ks, std::uint64_t kid, std::uint64_t ctr, ByteSpan payload,
                          ByteSpan metadata) {
  Bytes out;
  if (!seal_into(ks, kid, ctr, payload, metadata, out)) return std::nullopt;
  return out;
}

// Nothing is authenticated yet: kid and ctr are mere claims until open_body succeeds.
std::optional<HeaderAt> peek_header(ByteSpan frame) {
  ByteReader r(frame);
  HeaderAt h;
  if (!decode_header(r, h.header)) return std::nullopt;
  h.length = frame.size() - r.remaining();
  return h;
}

std::optional<Opened> open(const KeySalt& ks, ByteSpan frame, ByteSpan metadata) {
  auto h = peek_header(frame);
  if (!h) return std::nullopt;
  Opened o{h->header, {}};
  if (!open_body(ks, frame, *h, metadata, o.payload)) return std::nullopt;
  return o;
}

// `h` has to come from peek_header on this same frame, since its length decides where the
// ciphertext starts and its counter makes the nonce.
bool open_body(const KeySalt& ks, ByteSpan frame, const HeaderAt& h, ByteSpan metadata, Bytes& payload) {
  // The first test keeps the subtraction from wrapping around.
  if (h.length > frame.size() || frame.size() - h.length < kTagSize) return false;
  const ByteSpan header = frame.first(h.length);
  Bytes aad_buf;
  if (!metadata.empty()) {
    aad_buf.assign(header.begin(), header.end());
    aad_buf.insert(aad_buf.end(), metadata.begin(), metadata.end());
  }
  const ByteSpan aad = metadata.empty() ? header : ByteSpan(aad_buf);
  const ByteSpan sealed = frame.subspan(h.length);
  payload.resize(sealed.size() - kTagSize);
  const Nonce nonce = nonce_for(ks.salt, h.header.ctr);
  const bool ok = ks.gcm ? ks.gcm->open_into(nonce.span(), aad, sealed, payload).has_value()
                         : crypto::aes_gcm_open_into(ks.key, nonce.span(), aad, sealed, payload).has_value();
  if (!ok) payload.clear();
  return ok;
}

// Bit n of bits_ stands for counter newest_ - n: with newest_ at 100, counter 30 is 70 back, bit 6
// of bits_[1]. This only looks; calling record after the frame has opened keeps a bad frame from
// moving the window.
bool ReplayWindow::acceptable(std::uint64_t ctr) const {
  if (!any_ || ctr > newest_) return true;
  const std::uint64_t back = newest_ - ctr;
  if (back >= kWidth) return false;
  return !((bits_[back / 64] >> (back % 64)) & 1u);
}

void ReplayWindow::record(std::uint64_t ctr) {
  if (!any_) {
    any_ = true;
    newest_ = ctr;
    bits_[0] = 1;
    bits_[1] = 0;
    return;
  }
  if (ctr > newest_) {
    const std::uint64_t shift = ctr - newest_;
    if (shift >= kWidth) {
      bits_[0] = bits_[1] = 0;
    } else if (shift >= 64) {
      // With shift 70 the old newest_ moves from bit 0 to bit 6 of bits_[1], which is 70 back.
      bits_[1] = bits_[0] << (shift - 64);
      bits_[0] = 0;
    } else {
      // shift is 1 to 63 here, so 64 - shift stays a valid shift; the top bits of the low word
      // carry over into the high one.
      bits_[1] = (bits_[1] << shift) | (bits_[0] >> (64 - shift));
      bits_[0] <<= shift;
    }
    newest_ = ctr;
    bits_[0] |= 1;
    return;
  }
  const std::uint64_t back = newest_ - ctr;
  if (back < kWidth) bits_[back / 64] |= std::uint64_t{1} << (back % 64);
}

}  // namespace korvan::sframe
