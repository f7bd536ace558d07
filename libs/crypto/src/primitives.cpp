/*
 * Wraps OpenSSL for digests, HMAC, HKDF and AES-GCM, and libsodium for randomness, X25519, Ed25519
 * and Argon2id, behind spans and fixed-size types. Wrong lengths and failed decryption come back
 * as CryptoError values, whereas a failing digest or library setup aborts the process. One-shot
 * SHA hashes and HMAC share one digest context per thread, so one such hash must be finished
 * before the next starts on that thread. Functions that rely on libsodium's setup run
 * ensure_sodium first.
 */
#include "korvan/crypto/primitives.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>

namespace korvan::crypto {
namespace {

void ensure_sodium() {
  // A function-local static is initialised once even when several threads arrive together, so
  // later calls cost little more than a flag test.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no random source: nothing here can work
    return true;
  }();
  (void)ready;
}

// One deleter serves both context types; the overload is chosen by the pointer that unique_ptr
// holds.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The key length selects the cipher: 16 bytes for AES-128, 32 for AES-256. Other lengths, 24
// included, give null, which callers report as bad_length.
const EVP_CIPHER* gcm_for(std::size_t key_size) {
  if (key_size == 16) return EVP_aes_128_gcm();
  if (key_size == 32) return EVP_aes_256_gcm();
  return nullptr;
}

// Narrows without a check. Callers must have bounded n by INT32_MAX, as the GCM functions do
// before they reach their OpenSSL calls.
int as_int(std::size_t n) { return static_cast<int>(n); }

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  random_bytes(out);
  return out;
}

Key32 random_key32() {
  Key32 k;
  random_bytes(k);
  return k;
}

// The braces select the overload that takes a list of parts; without them the function would call
// itself.
Digest32 sha256(ByteSpan data) { return sha256({data}); }

namespace {

// Each digest is fetched once: the legacy getters make OpenSSL look the
// algorithm up again on every init, which costs more than hashing a short input.
const EVP_MD* fetched(const char* name) {
  // The fetched digest is not freed. The getters below keep it in a static for the life of the
  // process, so the pointers they return stay valid.
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) std::abort();  // the default provider always has these
  return md;
}
const EVP_MD* md_sha1() {
  static const EVP_MD* md = fetched("SHA1");
  return md;
}
const EVP_MD* md_sha256() {
  static const EVP_MD* md = fetched("SHA2-256");
  return md;
}
const EVP_MD* md_sha512() {
  static const EVP_MD* md = fetched("SHA2-512");
  return md;
}

// One digest context per thread, reinitialised for every hash.
EVP_MD_CTX* thread_digest_ctx() {
  // Freed when its thread ends. Callers get a borrowed pointer whose state the next hash on this
  // thread overwrites.
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) std::abort();
  return ctx.get();
}

// out must hold the digest's size.
void digest_into(const EVP_MD* md, std::initializer_list<ByteSpan> parts, std::uint8_t* out) {
  EVP_MD_CTX* ctx = thread_digest_ctx();
  // Initialising discards whatever an earlier hash left in the context. The parts are hashed as
  // one stream with no separators, so "ab" and "c" give the digest of "abc". After a failure the
  // chain on ok skips the remaining calls.
  bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  for (ByteSpan p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
  if (!ok) std::abort();  // only on allocation failure inside OpenSSL
}

}  // namespace

Digest32 sha256(std::initializer_list<ByteSpan> parts) {
  Digest32 out{};
  digest_into(md_sha256(), parts, out.data());
  return out;
}

// Has its own context instead of the thread's, so that other hashes can run between two update
// calls without disturbing this one.
struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : st_(std::make_unique<State>()) {
  if (!st_->ctx || EVP_DigestInit_ex2(st_->ctx.get(), md_sha256(), nullptr) != 1) std::abort();
}
// Defaulted here because State is complete at this point, which unique_ptr needs to destroy it. A
// moved-from object has no state left and must not be updated or finished.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(ByteSpan data) {
  if (EVP_DigestUpdate(st_->ctx.get(), data.data(), data.size()) != 1) std::abort();
}

// Starts a new hash right after taking the digest, so the object can be used for another message
// without being rebuilt.
Digest32 Sha256::finish() {
  Digest32 out{};
  if (EVP_DigestFinal_ex(st_->ctx.get(), out.data(), nullptr) != 1 ||
      EVP_DigestInit_ex2(st_->ctx.get(), md_sha256(), nullptr) != 1)
    std::abort();
  return out;
}

Digest64 sha512(ByteSpan data) {
  Digest64 out{};
  digest_into(md_sha512(), {data}, out.data());
  return out;
}

namespace {

// RFC 2104 over the thread's digest context: OpenSSL's HMAC() sets up a MAC
// object on every call, which dominated the short inputs of HKDF.
template <class Digest>
Digest hmac(const EVP_MD* md, ByteSpan key, std::initializer_list<ByteSpan> data) {
  // 128 bytes is the block size of SHA-512; SHA-1 and SHA-256 use 64. The check below also makes
  // sure that a hashed key fits into pad.
  constexpr std::size_t kMaxBlock = 128;
  const auto block = static_cast<std::size_t>(EVP_MD_get_block_size(md));
  if (block > kMaxBlock || block < std::tuple_size_v<Digest>) std::abort();
  std::uint8_t pad[kMaxBlock] = {};
  // A key longer than a block is replaced by its digest. With SHA-256 a 100-byte key shrinks to 32
  // bytes followed by zeros, while with SHA-512 the same key is used as it is. This runs on the
  // thread's context and must be done before the inner hash starts there.
  if (key.size() > block) digest_into(md, {key}, pad);
  else std::copy(key.begin(), key.end(), pad);
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
  Digest inner{}, out{};
  EVP_MD_CTX* ctx = thread_digest_ctx();
  bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, block) == 1;
  for (ByteSpan p : data) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, inner.data(), nullptr) == 1;
  if (!ok) std::abort();
  // Turns the inner pad into the outer one in place: a byte k ^ 0x36 becomes k ^ 0x5c, so the key
  // need not be copied or hashed again.
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
  digest_into(md, {ByteSpan(pad, block), ByteSpan(inner)}, out.data());
  // Both buffers depend on the key, so they are wiped before the stack space is reused.
  secure_zero(pad);
  secure_zero(inner);
  return out;
}

// RFC 5869 expand over either hash; the prk must be at least one digest long.
template <class Digest>
expected<Bytes, CryptoError> hkdf_expand_with(const EVP_MD* md, ByteSpan prk, ByteSpan info, std::size_t length) {
  constexpr std::size_t n = std::tuple_size_v<Digest>;
  // The block counter is a single byte, which caps the output at 255 digests: 8160 bytes for
  // SHA-256 and 16320 for SHA-512. A length of 0 is accepted and returns no bytes.
  if (length > 255 * n || prk.size() < n) return unexpected(CryptoError::bad_length());
  Bytes out;
  out.reserve(length);
  Digest t{};
  std::size_t t_len = 0;
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    // Each block hashes the previous one, the info and the counter. In the first round t_len is 0,
    // so no previous block goes in.
    t = hmac<Digest>(md, prk, {ByteSpan(t.data(), t_len), info, ByteSpan(&i, 1)});
    t_len = t.size();
    // The last block is cut to fit: 42 bytes from SHA-256 take 32 from the first block and 10 from
    // the second.
    std::size_t take = std::min(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  secure_zero(t);
  return out;
}

}  // namespace

Digest32 hmac_sha256(ByteSpan key, ByteSpan data) { return hmac<Digest32>(md_sha256(), key, {data}); }

// The salt takes the place of the HMAC key and the input secret that of the message. Swapping them
// would still run but give a different key.
Digest32 hkdf_extract(ByteSpan salt, ByteSpan ikm) { return hmac_sha256(salt, ikm); }

Digest20 hmac_sha1(ByteSpan key, ByteSpan data) { return hmac<Digest20>(md_sha1(), key, {data}); }

Digest16 md5(ByteSpan data) {
  Digest16 out{};
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_md5(), nullptr) != 1) std::abort();
  return out;
}

expected<Bytes, CryptoError> hkdf_expand(ByteSpan prk, ByteSpan info, std::size_t length) {
  return hkdf_expand_with<Digest32>(md_sha256(), prk, info, length);
}

// Writes the ciphertext and then the tag to out, whose size must be exactly the sum of both. The
// caller must not repeat a nonce under the same key, since GCM loses both secrecy and authenticity
// when that happens.
expected<void, CryptoError> aes_gcm_seal_into(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext,
                                                 std::span<std::uint8_t> out) {
  const EVP_CIPHER* cipher = gcm_for(key.size());
  // OpenSSL takes lengths as int, so sizes are limited here, before as_int narrows them.
  if (!cipher || nonce.size() != kGcmNonceSize || out.size() != plaintext.size() + kGcmTagSize ||
      plaintext.size() > static_cast<std::size_t>(INT32_MAX) - 64 || aad.size() > static_cast<std::size_t>(INT32_MAX))
    return unexpected(CryptoError::bad_length());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) == 1;
  // A null output pointer marks the input as associated data. Empty input skips the call, because
  // an empty span may hold a null pointer.
  ok = ok && (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), as_int(aad.size())) == 1);
  ok = ok && (plaintext.empty() ||
              EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), as_int(plaintext.size())) == 1);
  // For GCM the final step adds no ciphertext but completes the tag, so it must come before the
  // tag is fetched.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, as_int(kGcmTagSize),
                                 out.data() + plaintext.size()) == 1;
  if (!ok) return unexpected(CryptoError::internal());
  return {};
}

expected<void, CryptoError> aes_gcm_open_into(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan sealed,
                                                 std::span<std::uint8_t> out) {
  const EVP_CIPHER* cipher = gcm_for(key.size());
  if (!cipher || nonce.size() != kGcmNonceSize) return unexpected(CryptoError::bad_length());
  // Input too short to hold a tag reports decrypt, the same error as a wrong tag, and the check
  // keeps the subtraction below from wrapping.
  if (sealed.size() < kGcmTagSize) return unexpected(CryptoError::decrypt());
  std::size_t n = sealed.size() - kGcmTagSize;
  if (out.size() != n || n > static_cast<std::size_t>(INT32_MAX) - 64 ||
      aad.size() > static_cast<std::size_t>(INT32_MAX))
    return unexpected(CryptoError::bad_length());
  std::uint8_t tag[kGcmTagSize];
  // The tag is copied because the control call takes a pointer to non-const data, while sealed is
  // read-only.
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return unexpected(CryptoError::internal());
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) == 1;
  ok = ok && (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), as_int(aad.size())) == 1);
  ok = ok && (n == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), as_int(n)) == 1);
  // The expected tag has to be set before the final call, which does the comparison. Until then
  // out holds plaintext that is not yet authenticated.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, as_int(kGcmTagSize), tag) == 1;
  if (!ok) return unexpected(CryptoError::internal());
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) != 1) {
    secure_zero(out);  // never hand out unauthenticated plaintext
    return unexpected(CryptoError::decrypt());
  }
  return {};
}

// One context per direction, keyed once; each call only sets the nonce.
struct GcmKey::Contexts {
  // Encryption and decryption have separate contexts, because initialising one context for the
  // other direction would replace its setup.
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> enc{EVP_CIPHER_CTX_new()};
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> dec{EVP_CIPHER_CTX_new()};
};

GcmKey::GcmKey(std::unique_ptr<Contexts> c) : ctx_(std::move(c)) {}
GcmKey::GcmKey(GcmKey&&) noexcept = default;
GcmKey& GcmKey::operator=(GcmKey&&) noexcept = default;
GcmKey::~GcmKey() = default;

expected<GcmKey, CryptoError> GcmKey::create(ByteSpan key) {
  const EVP_CIPHER* cipher = gcm_for(key.size());
  if (!cipher) return unexpected(CryptoError::bad_length());
  auto c = std::make_unique<Contexts>();
  bool ok = c->enc && c->dec;
  // The nonce is null at this stage. OpenSSL keeps the cipher and the expanded key, and the nonce
  // arrives with each message.
  ok = ok && EVP_EncryptInit_ex(c->enc.get(), cipher, nullptr, key.data(), nullptr) == 1;
  ok = ok && EVP_DecryptInit_ex(c->dec.get(), cipher, nullptr, key.data(), nullptr) == 1;
  if (!ok) return unexpected(CryptoError::internal());
  return GcmKey(std::move(c));
}

expected<void, CryptoError> GcmKey::seal_into(ByteSpan nonce, ByteSpan aad, ByteSpan plaintext,
                                             std::span<std::uint8_t> out) {
  // A GcmKey that was moved from has no contexts, and the first test turns its use into bad_length
  // instead of a null access.
  if (!ctx_ || nonce.size() != kGcmNonceSize || out.size() != plaintext.size() + kGcmTagSize ||
      plaintext.size() > static_cast<std::size_t>(INT32_MAX) - 64 || aad.size() > static_cast<std::size_t>(INT32_MAX))
    return unexpected(CryptoError::bad_length());
  EVP_CIPHER_CTX* ctx = ctx_->enc.get();
  int len = 0;
  // Null for cipher and key keeps those set in create, and the new nonce starts a new message. The
  // call changes the stored context, so two threads must not seal with the same GcmKey at once.
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1;
  ok = ok && (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), as_int(aad.size())) == 1);
  ok = ok && (plaintext.empty() || EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), as_int(plaintext.size())) == 1);
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, as_int(kGcmTagSize), out.data() + plaintext.size()) == 1;
  if (!ok) return unexpected(CryptoError::internal());
  return {};
}

expected<void, CryptoError> GcmKey::open_into(ByteSpan nonce, ByteSpan aad, ByteSpan sealed,
                                             std::span<std::uint8_t> out) {
  if (!ctx_ || nonce.size() != kGcmNonceSize) return unexpected(CryptoError::bad_length());
  if (sealed.size() < kGcmTagSize) return unexpected(CryptoError::decrypt());
  const std::size_t n = sealed.size() - kGcmTagSize;
  if (out.size() != n || n > static_cast<std::size_t>(INT32_MAX) - 64 || aad.size() > static_cast<std::size_t>(INT32_MAX))
    return unexpected(CryptoError::bad_length());
  std::uint8_t tag[kGcmTagSize];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag);
  EVP_CIPHER_CTX* ctx = ctx_->dec.get();
  int len = 0;
  // Starting with a new nonce also clears the state of an earlier message, so one failed open does
  // not affect the next.
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1;
  ok = ok && (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), as_int(aad.size())) == 1);
  ok = ok && (n == 0 || EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), as_int(n)) == 1);
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, as_int(kGcmTagSize), tag) == 1;
  if (!ok) return unexpected(CryptoError::internal());
  if (EVP_DecryptFinal_ex(ctx, out.data() + n, &len) != 1) {
    secure_zero(out);  // never hand out unauthenticated plaintext
    return unexpected(CryptoError::decrypt());
  }
  return {};
}

expected<Bytes, CryptoError> aes_gcm_seal(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext) {
  Bytes out(plaintext.size() + kGcmTagSize);
  auto r = aes_gcm_seal_into(key, nonce, aad, plaintext, out);
  KORVAN_TRY(r);
  return out;
}

expected<Bytes, CryptoError> aes_gcm_open(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan sealed) {
  if (sealed.size() < kGcmTagSize) {
    // Handled apart because the size computed below would wrap. Key and nonce lengths are tested
    // first, so the errors come in the same order as in aes_gcm_open_into.
    if (!gcm_for(key.size()) || nonce.size() != kGcmNonceSize) return unexpected(CryptoError::bad_length());
    return unexpected(CryptoError::decrypt());
  }
  Bytes out(sealed.size() - kGcmTagSize);
  auto r = aes_gcm_open_into(key, nonce, aad, sealed, out);
  KORVAN_TRY(r);
  return out;
}

X25519KeyPair x25519_generate() {
  X25519KeyPair kp;
  // The private key is kept as plain random bytes. libsodium fixes the required bits itself on
  // each scalar multiplication, so no clamping is done here.
  random_bytes(kp.private_key);
  kp.public_key = x25519_public(kp.private_key);
  return kp;
}

Key32 x25519_public(Key32View private_key) {
  ensure_sodium();
  Key32 pub{};
  crypto_scalarmult_curve25519_base(pub.data(), private_key.data());
  return pub;
}

expected<Key32, CryptoError> x25519_shared(Key32View private_key, Key32View peer_public) {
  ensure_sodium();
  Key32 out{};
  // libsodium reports failure when the shared value is all zero, which happens when the peer sends
  // a point of small order. Such a value would not depend on the private key.
  if (crypto_scalarmult_curve25519(out.data(), private_key.data(), peer_public.data()) != 0) {
    secure_zero(out);
    return unexpected(CryptoError::zero_shared());
  }
  return out;
}

Key32 ed25519_public_from_seed(Key32View seed) { return ed25519_from_seed(seed).public_key; }

// Returns the 32-byte seed as the private half rather than libsodium's longer secret key, which is
// wiped. ed25519_sign rebuilds that form from the seed and the public key.
Ed25519KeyPair ed25519_from_seed(Key32View seed) {
  ensure_sodium();
  Ed25519KeyPair kp;
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(kp.public_key.data(), sk, seed.data());
  sodium_memzero(sk, sizeof sk);
  std::copy(seed.begin(), seed.end(), kp.seed.begin());
  return kp;
}

Ed25519KeyPair ed25519_generate() {
  Key32 seed = random_key32();
  Ed25519KeyPair kp = ed25519_from_seed(seed);
  secure_zero(seed);
  return kp;
}

// public_key must belong to seed. It is hashed into the signature, and a key that does not match
// gives a signature that fails to verify.
Signature64 ed25519_sign(Key32View seed, Key32View public_key, ByteSpan message) {
  ensure_sodium();
  // libsodium's secret key is the seed followed by the public key.
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  std::copy(seed.begin(), seed.end(), sk);
  std::copy(public_key.begin(), public_key.end(), sk + 32);
  Signature64 sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

bool ed25519_verify(Key32View public_key, ByteSpan message, ByteSpan signature) {
  ensure_sodium();
  // libsodium reads a fixed 64 bytes through the pointer, so the length has to be checked before
  // the call.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

// Tells whether 32 bytes are a canonical encoding of a curve point. It says nothing about the
// order of the point: points of small order pass.
bool ed25519_point_decodes(ByteSpan public_key) {
  if (public_key.size() != 32) return false;
  // The number is little-endian, so b[0] holds the lowest bits. With the other bytes at their
  // maximum, 0xec in b[0] is p - 1 and still accepted, while 0xed is p itself and refused.
  const std::uint8_t* b = public_key.data();
  bool middle_ones = true;  // bytes 1 to 30 all 0xff
  bool middle_zeros = true;
  for (int i = 1; i < 31; ++i) {
    middle_ones = middle_ones && b[i] == 0xff;
    middle_zeros = middle_zeros && b[i] == 0;
  }
  // The top bit of the last byte is the sign of x and is masked off, which leaves the upper seven
  // bits of y.
  const std::uint8_t top = b[31] & 0x7f;
  // y must be below p = 2^255 - 19.
  if (middle_ones && top == 0x7f && b[0] >= 0xed) return false;
  // x = 0 only for y = 1 and y = p - 1, where the sign bit must be clear.
  if (b[31] & 0x80) {
    if (b[0] == 1 && middle_zeros && top == 0) return false;
    if (b[0] == 0xec && middle_ones && top == 0x7f) return false;
  }
  // What is left is whether x^2 = (y^2 - 1) / (d y^2 + 1) has a root: libsodium
  // decodes both operands of an addition that way (and refuses no small order),
  // and the base point always decodes.
  ensure_sodium();
  static constexpr std::uint8_t kBase[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                             0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                             0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  std::uint8_t sum[32];
  // The sum itself is not used; the return value alone tells whether b was decoded.
  return crypto_core_ed25519_add(sum, b, kBase) == 0;
}

// Runs in constant time over the contents but not over the lengths, since a size mismatch returns
// at once. Two empty spans count as equal.
bool constant_time_equal(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_zero(std::span<std::uint8_t> data) {
  // A plain memset on a buffer that is not read again may be removed by the compiler;
  // OPENSSL_cleanse is made to stay.
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

// --- Added for SFrame cipher suite 0x0005 (HKDF with SHA-512) ---
Digest64 hmac_sha512(ByteSpan key, ByteSpan data) { return hmac<Digest64>(md_sha512(), key, {data}); }

Digest64 hkdf_sha512_extract(ByteSpan salt, ByteSpan ikm) { return hmac_sha512(salt, ikm); }

// The prk must be at least 64 bytes here, against 32 in hkdf_expand. A SHA-256 prk is therefore
// refused with bad_length.
expected<Bytes, CryptoError> hkdf_sha512_expand(ByteSpan prk, ByteSpan info, std::size_t length) {
  return hkdf_expand_with<Digest64>(md_sha512(), prk, info, length);
}
// --- end of SFrame additions ---

expected<void, CryptoError> argon2id(std::string_view password, ByteSpan salt, std::uint32_t memory_kib,
                                        std::uint32_t passes, std::span<std::uint8_t> out) {
  ensure_sodium();
  if (salt.size() != crypto_pwhash_argon2id_SALTBYTES || out.size() < crypto_pwhash_argon2id_BYTES_MIN)
    return unexpected(CryptoError::bad_length());
  const unsigned long long ops = passes;
  // Widened before the multiplication: 4194304 KiB is 2^32 bytes, which would become 0 in 32 bits.
  const std::size_t memory = std::size_t{memory_kib} * 1024;
  // Costs outside libsodium's limits are reported as bad_length here, which leaves internal for
  // failures during the computation, such as memory that cannot be allocated.
  if (ops < crypto_pwhash_argon2id_OPSLIMIT_MIN || memory < crypto_pwhash_argon2id_MEMLIMIT_MIN ||
      memory > crypto_pwhash_argon2id_MEMLIMIT_MAX)
    return unexpected(CryptoError::bad_length());
  if (crypto_pwhash_argon2id(out.data(), out.size(), password.data(), password.size(), salt.data(), ops, memory,
                             crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0) {
    // Clears the output on failure, so that a caller cannot mistake its contents for a derived
    // key.
    secure_zero(out);
    return unexpected(CryptoError::internal());
  }
  return {};
}

}  // namespace korvan::crypto
