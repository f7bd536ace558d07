// Browser certificates on GnuTLS's X.509 functions.
#include "korvan/net/web_cert.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <chrono>

#include "korvan/crypto/primitives.hpp"

namespace korvan::http {
namespace {

// The latest time an X.509 GeneralizedTime can hold: 9999-12-31 23:59:59 UTC.
constexpr std::uint64_t kLatestEncodable = 253'402'300'799;

// Copying is disabled because two owners would free the same GnuTLS buffer twice.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  bool secret = false;
  Datum() = default;
  Datum(const Datum&) = delete;
  Datum& operator=(const Datum&) = delete;
  ~Datum() {
    if (d.data) {
      if (secret) gnutls_memset(d.data, 0, d.size);
      gnutls_free(d.data);
    }
  }
};

// Borrows the caller's bytes for input parameters, and the const_cast only satisfies GnuTLS's
// type. Never put the result in a Datum, which would free memory it does not own.
gnutls_datum_t view(ByteSpan b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

struct Key {
  gnutls_x509_privkey_t k = nullptr;
  ~Key() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};
struct Crt {
  gnutls_x509_crt_t c = nullptr;
  ~Crt() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};

LinkError tls_error(int rv) { return LinkError::tls(gnutls_strerror(rv)); }

}  // namespace

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    // Wiped first, since the assignment may release the old buffer with the key still in it.
    wipe();
    b_ = o.b_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    b_ = std::move(o.b_);
    // Leaves the source empty for certain; a moved-from vector is otherwise only promised to be
    // valid.
    o.b_.clear();
  }
  return *this;
}

void SecretBytes::wipe() {
  // Zeroing must come before clear(): afterwards the size is 0 and nothing would be overwritten.
  crypto::secure_zero(b_);
  b_.clear();
}

// The bytes that get signed: the 32-byte hash, then the expiry as 8 bytes, most significant first.
// An expiry of 0x0102 puts 0x01 in m[38] and 0x02 in m[39]. A verifier has to rebuild exactly this
// layout.
std::array<std::uint8_t, 40> webcert_message(std::span<const std::uint8_t, 32> hash, std::uint64_t not_after) {
  std::array<std::uint8_t, 40> m{};
  std::copy(hash.begin(), hash.end(), m.begin());
  for (int i = 0; i < 8; ++i) m[32 + i] = static_cast<std::uint8_t>(not_after >> (56 - 8 * i));
  return m;
}

// Binds a certificate to the identity by signing its hash and expiry under the webcert label, so
// neither can be changed without breaking the signature.
Attestation attest(const identity::Identity& identity, ByteSpan cert_der, std::uint64_t not_after) {
  Attestation a;
  a.hash = crypto::sha256(cert_der);
  a.not_after = not_after;
  const auto msg = webcert_message(a.hash, not_after);
  a.signature = identity::sign_labelled(identity, identity::label::webcert, msg);
  return a;
}

expected<BrowserCert, LinkError> make_cert(const identity::Identity& identity, std::uint64_t now,
                                           std::uint64_t validity) {
  // The start is moved back to allow for slow clocks, and stops at 0 where the unsigned
  // subtraction would wrap.
  const std::uint64_t not_before = now < kNotBeforeBackdate ? 0 : now - kNotBeforeBackdate;
  // The order of the tests matters. Once validity is known to be within the limit, the subtraction
  // cannot wrap, and passing both means now + validity cannot overflow.
  if (validity > kLatestEncodable || now > kLatestEncodable - validity)
    return unexpected(LinkError::tls("certificate validity cannot be encoded"));
  const std::uint64_t not_after = now + validity;

  Key key;
  int rv = gnutls_x509_privkey_init(&key.k);
  if (rv < 0) return unexpected(tls_error(rv));
  // A fresh P-256 key for each certificate; the identity key never enters it and only signs the
  // attestation.
  rv = gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return unexpected(tls_error(rv));

  BrowserCert out;
  {
    Datum p8;
    p8.secret = true;
    rv = gnutls_x509_privkey_export2_pkcs8(key.k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &p8.d);
    if (rv < 0) return unexpected(tls_error(rv));
    out.key_der = SecretBytes(Bytes(p8.d.data, p8.d.data + p8.d.size));
  }

  Crt crt;
  rv = gnutls_x509_crt_init(&crt.c);
  if (rv < 0) return unexpected(tls_error(rv));
  std::array<std::uint8_t, 16> serial;
  crypto::random_bytes(serial);
  // Clears the sign bit so that the serial is a positive DER integer.
  serial[0] &= 0x7F;
  const char* name = kCertName.data();
  const auto n = static_cast<unsigned>(kCertName.size());
  // The chain stops at the first failure, with its code in rv. Signing has to stay last, because
  // it covers the fields set before it.
  if ((rv = gnutls_x509_crt_set_version(crt.c, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt.c, serial.data(), serial.size())) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt.c, static_cast<time_t>(not_before))) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt.c, static_cast<time_t>(not_after))) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, name, n)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_DNSNAME, name, n, GNUTLS_FSAN_SET)) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt.c, key.k)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA256, 0)) < 0)
    return unexpected(tls_error(rv));
  Datum der;
  rv = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_DER, &der.d);
  if (rv < 0) return unexpected(tls_error(rv));
  out.cert_der.assign(der.d.data, der.d.data + der.d.size);
  // Hashes the exported DER, the very bytes a client will see, so this can only follow the export.
  out.attestation = attest(identity, out.cert_der, not_after);
  return out;
}

SecretBytes encode_cert_file(ByteSpan cert_der, ByteSpan key_der, std::uint64_t not_after) {
  Bytes b;
  // The fixed part is 1 byte of format, 8 of expiry and 4 of certificate length, 13 in all; a
  // 400-byte certificate and a 138-byte key make 551. Reserving it up front also keeps the buffer
  // from growing and leaving stray copies of the key behind.
  b.reserve(13 + cert_der.size() + key_der.size());
  ByteWriter w(b);
  w.u8(0x01);
  w.u64(not_after);
  w.u32(static_cast<std::uint32_t>(cert_der.size()));
  w.bytes(cert_der);
  w.bytes(key_der);
  return SecretBytes(std::move(b));
}

// Reads what encode_cert_file writes. The key has no length of its own and is whatever follows the
// certificate. An unknown format, a short record, an empty certificate or a missing key gives
// nullopt.
std::optional<CertFile> read_cert_file(ByteSpan record) {
  ByteReader r(record);
  std::uint8_t format = 0;
  CertFile f;
  std::uint32_t len = 0;
  if (!r.read_u8(format) || format != 0x01 || !r.read_u64(f.not_after) || !r.read_u32(len) || len == 0 ||
      !r.read_bytes(len, f.cert_der) || r.empty())
    return std::nullopt;
  f.key_der = r.rest();
  return f;
}

std::optional<BrowserCert> reuse_cert(const identity::Identity& identity, ByteSpan record, std::uint64_t now,
                                      std::uint64_t margin) {
  auto f = read_cert_file(record);
  // The certificate must outlast now by more than margin: with now 900 and margin 100, an expiry
  // of 1000 is refused and 1001 is reused.
  if (!f || f->not_after <= now + margin) return std::nullopt;
  BrowserCert c;
  c.cert_der.assign(f->cert_der.begin(), f->cert_der.end());
  c.key_der = SecretBytes(Bytes(f->key_der.begin(), f->key_der.end()));
  // The record stores no signature, so the attestation is made again with the current identity.
  // Whether key and certificate belong together is left to key_matches_cert.
  c.attestation = attest(identity, c.cert_der, f->not_after);
  return c;
}

// Compares the SHA-256 key ids of both sides, which are computed from the public key, so a private
// key and its certificate give the same value. Input that does not parse counts as no match.
bool key_matches_cert(ByteSpan cert_der, ByteSpan key_der) {
  Key key;
  Crt crt;
  if (gnutls_x509_privkey_init(&key.k) < 0 || gnutls_x509_crt_init(&crt.c) < 0) return false;
  auto k = view(key_der);
  auto c = view(cert_der);
  if (gnutls_x509_privkey_import_pkcs8(key.k, &k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN) < 0 ||
      gnutls_x509_crt_import(crt.c, &c, GNUTLS_X509_FMT_DER) < 0)
    return false;
  std::array<unsigned char, 64> a{}, b{};
  // Goes in as the room available and comes back as the length written, 32 for SHA-256.
  std::size_t na = a.size(), nb = b.size();
  if (gnutls_x509_privkey_get_key_id(key.k, GNUTLS_KEYID_USE_SHA256, a.data(), &na) < 0 ||
      gnutls_x509_crt_get_key_id(crt.c, GNUTLS_KEYID_USE_SHA256, b.data(), &nb) < 0)
    return false;
  return na == nb && std::equal(a.begin(), a.begin() + na, b.begin());
}

// A cached record that is absent, malformed, too near its expiry or mismatched ends in a newly
// made certificate, which has a new hash.
expected<BrowserCert, LinkError> rtc_cert(const identity::Identity& identity, std::optional<ByteSpan> cached,
                                          std::uint64_t now) {
  if (cached) {
    // Browsers pin the certificate's hash; a key that does not belong to it
    // would fail every handshake, so such a record is made anew.
    auto reused = reuse_cert(identity, *cached, now, kRtcRenewalMargin);
    if (reused && key_matches_cert(reused->cert_der, reused->key_der.span())) return std::move(*reused);
  }
  return make_cert(identity, now, kRtcValidity);
}

}  // namespace korvan::http
