/*
 * Builds the TLS 1.3 settings, certificates and sessions that QUIC connections run on, and judges
 * a server by a pin instead of a CA chain. server_cert turns an identity into a self-signed
 * certificate, server_config loads it into a ServerTls, and server sessions are opened from that.
 * A client session carries a pointer to its TlsLink, through which the verify callback finds the
 * pinned key or certificate hash during the handshake. Priorities and client credentials are built
 * once and shared, so both the link and the ServerTls must outlive the sessions that use them.
 */
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <fmt/format.h>

#include "korvan/crypto/primitives.hpp"
#include "tls_session.hpp"

namespace korvan::tls {

// The answer is found once, on the first call, and kept for the life of the process. The name
// returned is not GnuTLS's spelling: the priority strings write the hybrid group as
// X25519-MLKEM768, which is why they compare against "X25519" and don't paste this value in.
std::string_view key_exchange_group() {
  // Debian 12's GnuTLS 3.7 has no hybrid group; ask for it where the library
  // offers it so both ends still agree.
  static const bool hybrid = [] {
    gnutls_priority_t p = nullptr;
    // A trial parse: a library that does not know the group rejects the whole string, so the
    // return code alone tells whether the hybrid exists.
    const int rv = gnutls_priority_init2(&p, "NORMAL:-GROUP-ALL:+GROUP-X25519-MLKEM768", nullptr, 0);
    if (rv == GNUTLS_E_SUCCESS) gnutls_priority_deinit(p);
    return rv == GNUTLS_E_SUCCESS;
  }();
  return hybrid ? "X25519MLKEM768" : "X25519";
}

// The three TLS 1.3 suites, AES-128-GCM with SHA-256 first: every packet's
// seal and header mask take 10 AES rounds a block instead of 14, and the key
// schedule hashes with SHA-256, which processors do in hardware.
const char* const kCiphers = "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";

const std::string& priority() {
  // Each category is first emptied with -ALL and then given back only what is wanted, so nothing
  // from NORMAL's defaults slips in. Compatibility mode is off because QUIC forbids the middlebox
  // tricks TLS 1.3 uses over TCP.
  static const std::string p = fmt::format(
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:{}:-GROUP-ALL:+GROUP-{}:-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE",
      kCiphers, key_exchange_group() == "X25519" ? "X25519" : "X25519-MLKEM768");
  return p;
}

}  // namespace korvan::tls

namespace korvan::quic {

TransportConfig transport_config() { return {}; }

namespace {

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

// Owns a buffer that GnuTLS allocated, which has to go back through gnutls_free. Set secret before
// the export that fills it, so that key material is wiped on every way out; bytes() makes a
// separate copy that this wipe does not reach.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  bool secret = false;
  ~Datum() {
    if (d.data) {
      if (secret) gnutls_memset(d.data, 0, d.size);
      gnutls_free(d.data);
    }
  }
  Bytes bytes() const { return Bytes(d.data, d.data + d.size); }
};

// Parsed once, never freed and shared by all sessions of the native endpoint. server_config and
// client_session_with test the result for null before they rely on it.
gnutls_priority_t shared_priority() {
  static gnutls_priority_t p = [] {
    gnutls_priority_t q = nullptr;
    gnutls_priority_init2(&q, tls::priority().c_str(), nullptr, 0);
    return q;
  }();
  return p;
}

// The browser endpoint: the same versions and group, ECDSA P-256 signatures.
gnutls_priority_t web_priority() {
  static gnutls_priority_t p = [] {
    gnutls_priority_t q = nullptr;
    const auto text = fmt::format(
        "NORMAL:-VERS-ALL:+VERS-TLS1.3:{}:-GROUP-ALL:+GROUP-{}:-SIGN-ALL:+SIGN-ECDSA-SECP256R1-SHA256:"
        "%DISABLE_TLS13_COMPAT_MODE",
        tls::kCiphers, tls::key_exchange_group() == "X25519" ? "X25519" : "X25519-MLKEM768");
    gnutls_priority_init2(&q, text.c_str(), nullptr, 0);
    return q;
  }();
  return p;
}

// Accepts when the SHA-256 of the server's first certificate, over its DER bytes, equals
// link->cert_hash. Zero lets the handshake go on and any other value ends it, so a missing link or
// hash refuses the server.
int verify_hash(gnutls_session_t s) {
  auto* link = reinterpret_cast<detail::TlsLink*>(gnutls_session_get_ptr(s));
  if (!link || !link->cert_hash) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n == 0) return GNUTLS_E_NO_CERTIFICATE_FOUND;
  const auto h = crypto::sha256(ByteSpan(certs[0].data, certs[0].size));
  return crypto::constant_time_equal(h, *link->cert_hash) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

// Hands the server's first certificate to the pin. BadEncoding and KeyChanged both become the same
// GnuTLS error here; the exact reason stays in the pin, to be read with last_verdict().
int verify_server(gnutls_session_t s) {
  // The conn_ref is the link's first member.
  auto* link = reinterpret_cast<detail::TlsLink*>(gnutls_session_get_ptr(s));
  PinnedServerKey* pin = link ? link->pin : nullptr;
  if (!pin) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n == 0) return GNUTLS_E_NO_CERTIFICATE_FOUND;
  auto verdict = pin->check_certificate(ByteSpan(certs[0].data, certs[0].size));
  return verdict == PinnedServerKey::Verdict::Accepted ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace

ServerCert& ServerCert::operator=(ServerCert&& o) noexcept {
  if (this != &o) {
    // The old key is wiped before the move, which may free its buffer as it stands. The self-check
    // above matters for the same reason: assigning an object to itself would erase its own key.
    crypto::secure_zero(pkcs8_der);
    cert_der = std::move(o.cert_der);
    pkcs8_der = std::move(o.pkcs8_der);
  }
  return *this;
}

ServerCert::~ServerCert() { crypto::secure_zero(pkcs8_der); }

// Self-signs an Ed25519 certificate with the identity's own key, so the certificate's public key
// is the identity key. cert_identity_key reads it back on the client, and the pin is compared with
// its fingerprint.
expected<ServerCert, LinkError> server_cert(const identity::Identity& identity) {
  crypto::Key32 secret = identity.secret();
  crypto::Key32 pub = identity.public_key();
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Holds references, not values, so it sees the handles that are created further down. Every
  // early return thus wipes the local copy of the secret and frees whatever exists by then.
  struct Cleanup {
    crypto::Key32& secret;
    gnutls_x509_privkey_t& key;
    gnutls_x509_crt_t& crt;
    ~Cleanup() {
      crypto::secure_zero(secret);
      if (crt) gnutls_x509_crt_deinit(crt);
      if (key) gnutls_x509_privkey_deinit(key);
    }
  } cleanup{secret, key, crt};

  int rv = gnutls_x509_privkey_init(&key);
  if (rv < 0) return unexpected(LinkError::tls(gnutls_text(rv)));
  gnutls_datum_t x{pub.data(), 32};
  gnutls_datum_t k{secret.data(), 32};
  // An Ed25519 public key is a single 32-byte string, passed as x; there is no y coordinate to
  // give.
  rv = gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) return unexpected(LinkError::tls(gnutls_text(rv)));

  ServerCert out;
  {
    Datum p8;
    p8.secret = true;
    rv = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &p8.d);
    if (rv < 0) return unexpected(LinkError::tls(gnutls_text(rv)));
    out.pkcs8_der = p8.bytes();
  }

  rv = gnutls_x509_crt_init(&crt);
  if (rv < 0) return unexpected(LinkError::tls(gnutls_text(rv)));
  std::array<std::uint8_t, 16> serial;
  crypto::random_bytes(serial);
  // A serial number is a signed DER integer and must be positive, so the top bit is cleared: a
  // first byte of 0xC3 becomes 0x43.
  serial[0] &= 0x7F;
  const auto now = std::time(nullptr);
  const char* name = "korvan";
  // Validity starts 86400 seconds, one day, in the past so that a client with a slow clock still
  // finds it begun, and -1 tells GnuTLS there is no set expiry. The literal 6 is the length of
  // name and must change with it. Signing comes last because the signature covers all the fields
  // set before it.
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size())) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 86400)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, static_cast<time_t>(-1))) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name, 6)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name, 6, GNUTLS_FSAN_SET)) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, key)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0)) < 0)
    return unexpected(LinkError::tls(gnutls_text(rv)));
  Datum der;
  rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der.d);
  if (rv < 0) return unexpected(LinkError::tls(gnutls_text(rv)));
  out.cert_der = der.bytes();
  return out;
}

// Yields a key only for a parsable certificate that holds an Ed25519 key which parse_public_key
// accepts; anything else gives nullopt. The certificate's signature and dates are not looked at.
std::optional<identity::PublicKey> cert_identity_key(ByteSpan cert_der) {
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return std::nullopt;
  std::optional<identity::PublicKey> out;
  gnutls_datum_t d{const_cast<unsigned char*>(cert_der.data()), static_cast<unsigned>(cert_der.size())};
  if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) == 0 &&
      gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{nullptr, 0}, y{nullptr, 0};
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) == 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519) {
        auto key = identity::parse_public_key(ByteSpan(x.data, x.size));
        if (key) out = *key;
      }
      // GnuTLS allocated both coordinates, so they are released here whichever curve came back.
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  gnutls_x509_crt_deinit(crt);
  return out;
}

// With no expected fingerprint any readable key is accepted and remembered in seen_, which suits a
// first contact. With one, a different key gives KeyChanged. An unreadable certificate gives
// BadEncoding and leaves seen_ as it was. The lock covers seen_ and last_, which other threads may
// read during a handshake.
PinnedServerKey::Verdict PinnedServerKey::check_certificate(ByteSpan der) {
  auto key = cert_identity_key(der);
  std::unique_lock lock(m_);
  if (!key) return last_ = Verdict::BadEncoding;
  // Stored before any comparison, so a refused server's key can be reported.
  seen_ = *key;
  if (!expected_) return last_ = Verdict::Accepted;
  last_ = identity::fingerprint(key->bytes()) == *expected_ ? Verdict::Accepted : Verdict::KeyChanged;
  return last_;
}

PinnedServerKey::Verdict PinnedServerKey::last_verdict() const {
  std::unique_lock lock(m_);
  return last_;
}

std::optional<identity::PublicKey> PinnedServerKey::seen() const {
  std::unique_lock lock(m_);
  return seen_;
}

std::string PinnedServerKey::debug_text() const {
  auto s = seen();
  return fmt::format("PinnedServerKey {{ expected: {}, seen: {}, algorithms: [Ed25519] }}",
                     expected_ ? fmt::format("Some(\"{}\")", *expected_) : "None",
                     s ? fmt::format("Some({})", s->debug_text()) : "None");
}

ServerTls::~ServerTls() {
  // cred is still null when its allocation in server_config failed.
  if (cred) gnutls_certificate_free_credentials(cred);
}

// Loads the certificate and its unencrypted PKCS#8 key, both DER. The shared_ptr owns the
// credentials from the start, so each early return frees them. The priority is tested here so that
// bad settings surface at set-up and not at the first connection.
expected<std::shared_ptr<ServerTls>, LinkError> server_config(ByteSpan cert_der, ByteSpan pkcs8_der) {
  auto tls = std::make_shared<ServerTls>();
  int rv = gnutls_certificate_allocate_credentials(&tls->cred);
  if (rv < 0) return unexpected(LinkError::tls(gnutls_text(rv)));
  gnutls_datum_t c{const_cast<unsigned char*>(cert_der.data()), static_cast<unsigned>(cert_der.size())};
  gnutls_datum_t k{const_cast<unsigned char*>(pkcs8_der.data()), static_cast<unsigned>(pkcs8_der.size())};
  rv = gnutls_certificate_set_x509_key_mem2(tls->cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  if (rv < 0) return unexpected(LinkError::tls(gnutls_text(rv)));
  if (!shared_priority()) return unexpected(LinkError::tls("the TLS library refused the TLS 1.3-only settings"));
  return tls;
}

// Runs the whole native set-up first and then switches the result to the browser's settings; the
// web flag is what makes server_session choose web_priority().
expected<std::shared_ptr<ServerTls>, LinkError> web_server_config(ByteSpan cert_der, ByteSpan pkcs8_der) {
  auto tls = server_config(cert_der, pkcs8_der);
  if (!tls) return tls;
  if (!web_priority()) return unexpected(LinkError::tls("the TLS library refused the TLS 1.3-only settings"));
  (*tls)->alpn = "h3";
  (*tls)->web = true;
  return tls;
}

namespace detail {

// Sessions store &link.ref, and the verify callbacks cast that pointer back to a TlsLink. This
// holds only while ref sits at offset 0 of a standard-layout struct.
static_assert(std::is_standard_layout_v<TlsLink> && offsetof(TlsLink, ref) == 0);

// GnuTLS keeps plain pointers to tls.cred and link.ref, so neither object may go away or move
// while the session lives.
expected<Session, LinkError> server_session(const ServerTls& tls, TlsLink& link) {
  gnutls_session_t raw = nullptr;
  // QUIC has no EndOfEarlyData message, hence the last flag. The raw handle goes into a Session
  // straight after this check, so that the later error returns free it.
  int rv = gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return unexpected(LinkError::tls(gnutls_text(rv)));
  Session s(raw);
  if ((rv = gnutls_priority_set(raw, tls.web ? web_priority() : shared_priority())) < 0 ||
      (rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, tls.cred)) < 0)
    return unexpected(LinkError::tls(gnutls_text(rv)));
  if (ngtcp2_crypto_gnutls_configure_server_session(raw) != 0)
    return unexpected(LinkError::tls("QUIC TLS set-up failed"));
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.alpn.data())),
                      static_cast<unsigned>(tls.alpn.size())};
  // A client that does not offer the endpoint's protocol is not served.
  gnutls_alpn_set_protocols(raw, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  gnutls_session_set_ptr(raw, &link.ref);
  return s;
}

namespace {

// Both kinds of client; they differ in settings, whether the fixed server name
// is sent, and how the certificate is checked.
expected<Session, LinkError> client_session_with(TlsLink& link, const std::string& alpn_text,
                                                 gnutls_priority_t priority, bool send_name,
                                                 gnutls_certificate_verify_function* verify) {
  // Left empty on purpose of any CA or client certificate: trust is decided by the verify callback
  // alone. One object serves all client sessions.
  static gnutls_certificate_credentials_t cred = [] {
    gnutls_certificate_credentials_t c = nullptr;
    gnutls_certificate_allocate_credentials(&c);
    return c;
  }();
  if (!cred || !priority) return unexpected(LinkError::tls("the TLS library refused the TLS 1.3-only settings"));
  gnutls_session_t raw = nullptr;
  // No tickets: a resumed session shows no certificate, so nothing to check.
  int rv = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return unexpected(LinkError::tls(gnutls_text(rv)));
  Session s(raw);
  if ((rv = gnutls_priority_set(raw, priority)) < 0 ||
      (rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, cred)) < 0 ||
      (send_name &&
       (rv = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, kServerName.data(), kServerName.size())) < 0))
    return unexpected(LinkError::tls(gnutls_text(rv)));
  if (ngtcp2_crypto_gnutls_configure_client_session(raw) != 0)
    return unexpected(LinkError::tls("QUIC TLS set-up failed"));
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_text.data())),
                      static_cast<unsigned>(alpn_text.size())};
  gnutls_alpn_set_protocols(raw, &alpn, 1, 0);
  // The callback runs in the middle of the handshake and reaches its pin through the session
  // pointer set next, so both must be in place before the handshake starts.
  gnutls_session_set_verify_function(raw, verify);
  gnutls_session_set_ptr(raw, &link.ref);
  return s;
}

}  // namespace

// link.pin must be set before the handshake; verify_server refuses the server when it is null.
expected<Session, LinkError> client_session(TlsLink& link, const std::string& alpn_text) {
  return client_session_with(link, alpn_text, shared_priority(), true, verify_server);
}

// Needs link.cert_hash set before the handshake. It sends no server name, and identifies the
// server by the exact certificate and not by an identity key.
expected<Session, LinkError> web_client_session(TlsLink& link, const std::string& alpn_text) {
  return client_session_with(link, alpn_text, web_priority(), false, verify_hash);
}

// Derives 32 bytes from the handshake's secrets; both ends of the same session get the same value,
// and another session gets a different one. The label goes in without its terminating NUL, 20
// bytes here, and there is no context. On false, out must not be used.
bool export_auth(gnutls_session_t s, std::array<std::uint8_t, 32>& out) {
  static constexpr char label[] = "EXPORTER-korvan-auth";
  return gnutls_prf_rfc5705(s, sizeof(label) - 1, label, 0, "", out.size(), reinterpret_cast<char*>(out.data())) ==
         GNUTLS_E_SUCCESS;
}

std::string alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  // GnuTLS has no name for some codes; those come out as their number, such as "alert 200".
  return name ? std::string(name) : fmt::format("alert {}", alert);
}

}  // namespace detail
}  // namespace korvan::quic
