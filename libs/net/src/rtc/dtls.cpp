#include "dtls.hpp"

#include <gnutls/crypto.h>
#include <gnutls/dtls.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstring>

namespace korvan::rtc {

struct Dtls::Impl {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t session = nullptr;
  std::deque<Bytes> in;   // datagrams not yet read by GnuTLS
  std::deque<Bytes> out;  // records to send
  std::deque<Bytes> data;
  bool sent = false;  // a flight of ours is out, so there is one to resend
  ~Impl() {
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

namespace {

ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t n) {
  auto* impl = static_cast<Dtls::Impl*>(p);
  const auto* b = static_cast<const std::uint8_t*>(data);
  impl->out.emplace_back(b, b + n);
  impl->sent = true;
  return static_cast<ssize_t>(n);
}

ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t n) {
  auto* impl = static_cast<Dtls::Impl*>(p);
  if (impl->in.empty()) {
    gnutls_transport_set_errno(impl->session, EAGAIN);
    return -1;
  }
  Bytes d = std::move(impl->in.front());
  impl->in.pop_front();
  const std::size_t k = std::min(n, d.size());
  std::memcpy(data, d.data(), k);
  return static_cast<ssize_t>(k);
}

int pull_timeout(gnutls_transport_ptr_t p, unsigned int) {
  auto* impl = static_cast<Dtls::Impl*>(p);
  return impl->in.empty() ? 0 : 1;
}

int accept_any(gnutls_session_t) { return 0; }

std::string gnutls_text(int rc) { return gnutls_strerror(rc); }

}  // namespace

Dtls::Dtls(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Dtls::~Dtls() = default;

DtlsCookies::DtlsCookies() { gnutls_rnd(GNUTLS_RND_KEY, key_.data(), key_.size()); }
DtlsCookies::~DtlsCookies() { gnutls_memset(key_.data(), 0, key_.size()); }

namespace {
ssize_t collect(gnutls_transport_ptr_t p, const void* data, size_t n) {
  auto* out = static_cast<Bytes*>(p);
  const auto* b = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), b, b + n);
  return static_cast<ssize_t>(n);
}
}  // namespace

DtlsCookies::Verdict DtlsCookies::check(ByteSpan hello, ByteSpan client) const {
  gnutls_datum_t key{const_cast<unsigned char*>(key_.data()), static_cast<unsigned>(key_.size())};
  gnutls_dtls_prestate_st pre{};
  Verdict v;
  if (gnutls_dtls_cookie_verify(&key, const_cast<std::uint8_t*>(client.data()), client.size(),
                                const_cast<std::uint8_t*>(hello.data()), hello.size(), &pre) == 0) {
    v.proven = DtlsPrestate{pre.record_seq, pre.hsk_read_seq, pre.hsk_write_seq};
    return v;
  }
  (void)gnutls_dtls_cookie_send(&key, const_cast<std::uint8_t*>(client.data()), client.size(), &pre, &v.hello_verify,
                                collect);
  return v;
}

expected<std::unique_ptr<Dtls>, std::string> Dtls::create(Role role, ByteSpan cert_der, ByteSpan key_der,
                                                          std::optional<DtlsPrestate> prestate) {
  auto impl = std::make_unique<Impl>();
  int rc = gnutls_certificate_allocate_credentials(&impl->cred);
  if (rc < 0) return unexpected(gnutls_text(rc));
  gnutls_datum_t cert{const_cast<unsigned char*>(cert_der.data()), static_cast<unsigned>(cert_der.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(key_der.data()), static_cast<unsigned>(key_der.size())};
  rc = gnutls_certificate_set_x509_key_mem2(impl->cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  if (rc < 0) return unexpected(gnutls_text(rc));
  gnutls_certificate_set_verify_function(impl->cred, accept_any);
  const unsigned flags =
      (role == Role::Server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_DATAGRAM | GNUTLS_NONBLOCK;
  rc = gnutls_init(&impl->session, flags);
  if (rc < 0) return unexpected(gnutls_text(rc));
  rc = gnutls_priority_set_direct(impl->session, "NORMAL:-VERS-ALL:+VERS-DTLS1.2:%SERVER_PRECEDENCE", nullptr);
  if (rc < 0) return unexpected(gnutls_text(rc));
  rc = gnutls_credentials_set(impl->session, GNUTLS_CRD_CERTIFICATE, impl->cred);
  if (rc < 0) return unexpected(gnutls_text(rc));
  if (role == Role::Server) gnutls_certificate_server_set_request(impl->session, GNUTLS_CERT_REQUEST);
  gnutls_dtls_set_mtu(impl->session, kDtlsMtu);
  // The caller's deadlines are shorter than the total here.
  gnutls_dtls_set_timeouts(impl->session, 1000, 60000);
  gnutls_transport_set_ptr(impl->session, impl.get());
  gnutls_transport_set_push_function(impl->session, push);
  gnutls_transport_set_pull_function(impl->session, pull);
  gnutls_transport_set_pull_timeout_function(impl->session, pull_timeout);
  if (prestate) {
    gnutls_dtls_prestate_st pre{prestate->record_seq, prestate->hsk_read_seq, prestate->hsk_write_seq};
    gnutls_dtls_prestate_set(impl->session, &pre);
  }
  auto d = std::unique_ptr<Dtls>(new Dtls(std::move(impl)));
  if (role == Role::Client) {
    d->started_ = true;
    d->advance();
  }
  return d;
}

void Dtls::advance() {
  if (connected_ || failed() || closed_) return;
  const int rc = gnutls_handshake(impl_->session);
  if (rc == GNUTLS_E_SUCCESS) {
    connected_ = true;
    read_records();
  } else if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED && gnutls_error_is_fatal(rc)) {
    error_ = gnutls_text(rc);
  }
}

void Dtls::read_records() {
  std::uint8_t buf[65536];
  for (int i = 0; i < 256 && !peer_closed_; ++i) {
    if (impl_->in.empty() && gnutls_record_check_pending(impl_->session) == 0) break;
    const ssize_t n = gnutls_record_recv(impl_->session, buf, sizeof buf);
    if (n > 0) {
      impl_->data.emplace_back(buf, buf + n);
    } else if (n == 0) {
      peer_closed_ = true;
    } else if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      break;
    } else if (gnutls_error_is_fatal(static_cast<int>(n))) {
      // Records that fail to decrypt are dropped by GnuTLS; an alert ends it.
      error_ = gnutls_text(static_cast<int>(n));
      break;
    }
  }
}

void Dtls::receive(ByteSpan datagram) {
  if (failed() || closed_) return;
  started_ = true;
  impl_->in.emplace_back(datagram.begin(), datagram.end());
  if (!connected_) {
    advance();
    // A finished handshake may leave the rest of the datagram unread.
    if (!connected_) {
      impl_->in.clear();
      return;
    }
  }
  read_records();
  impl_->in.clear();
}

// GnuTLS reads 0 both for a retransmission due and for no timer at all; a
// server holding part of a fragmented first flight has sent nothing yet, so
// nothing is due (the driver would spin on it until the rest came).
void Dtls::handle_timeout() {
  if (!started_ || !impl_->sent || connected_ || failed() || closed_) return;
  if (gnutls_dtls_get_timeout(impl_->session) == 0) advance();
}

std::optional<std::chrono::milliseconds> Dtls::timeout() const {
  if (!started_ || !impl_->sent || connected_ || failed() || closed_) return std::nullopt;
  return std::chrono::milliseconds(gnutls_dtls_get_timeout(impl_->session));
}

std::optional<Bytes> Dtls::take_output() {
  if (impl_->out.empty()) return std::nullopt;
  Bytes b = std::move(impl_->out.front());
  impl_->out.pop_front();
  return b;
}

std::optional<Bytes> Dtls::take_data() {
  if (impl_->data.empty()) return std::nullopt;
  Bytes b = std::move(impl_->data.front());
  impl_->data.pop_front();
  return b;
}

bool Dtls::send(ByteSpan data) {
  if (!connected_ || closed_ || failed()) return false;
  const ssize_t n = gnutls_record_send(impl_->session, data.data(), data.size());
  return n == static_cast<ssize_t>(data.size());
}

void Dtls::close() {
  if (closed_) return;
  if (connected_ && !failed()) (void)gnutls_bye(impl_->session, GNUTLS_SHUT_WR);
  closed_ = true;
}

std::optional<std::array<std::uint8_t, 32>> Dtls::exporter(std::string_view label) const {
  if (!connected_) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  const int rc = gnutls_prf_rfc5705(impl_->session, label.size(), label.data(), 0, nullptr, out.size(),
                                    reinterpret_cast<char*>(out.data()));
  if (rc < 0) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 32>> Dtls::peer_certificate_hash() const {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(impl_->session, &n);
  if (!certs || n == 0) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, certs[0].data, certs[0].size, out.data()) < 0) return std::nullopt;
  return out;
}

}  // namespace korvan::rtc
