#include "quic_conn.hpp"

#include <asio/post.hpp>
#include <cstring>
#include <fmt/format.h>

#include "korvan/crypto/primitives.hpp"
#include "quic_callbacks.hpp"
#include "quic_mem.hpp"

namespace korvan::quic::detail {

namespace {

ngtcp2_duration ns(std::chrono::nanoseconds d) { return static_cast<ngtcp2_duration>(d.count()); }

void fill_settings(ngtcp2_settings& s, const TransportConfig& t, ngtcp2_tstamp now) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.initial_rtt = ns(t.initial_rtt);
  s.handshake_timeout = ns(t.handshake_timeout);
  s.max_tx_udp_payload_size = kMaxPacket;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // Datagrams are never retransmitted: acknowledging every second packet of a
  // voice stream only costs both ends a packet; the acknowledgement delay
  // bounds how late one comes. ngtcp2 itself waits only an eighth of the
  // round trip, which on a LAN is less than the gap between two voice
  // packets: Conn holds the acknowledgement of datagram packets itself.
  s.ack_thresh = kAckThreshold;
  s.rand_ctx.native_handle = nullptr;
}

void fill_params(ngtcp2_transport_params& p, const TransportConfig& t) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_window;
  p.initial_max_stream_data_bidi_remote = t.stream_window;
  p.initial_max_stream_data_uni = t.stream_window;
  p.initial_max_data = t.connection_window;
  p.initial_max_streams_bidi = t.max_bidi_streams;
  p.initial_max_streams_uni = t.max_uni_streams;
  p.max_idle_timeout = ns(t.idle_timeout);
  p.max_datagram_frame_size = kMaxDatagramFrame;
  p.max_ack_delay = ns(kMaxAckDelay);
}

ngtcp2_path make_path(const Udp::endpoint& local, const Udp::endpoint& remote) {
  ngtcp2_path p{};
  p.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  p.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return p;
}

Udp::endpoint from_addr(const ngtcp2_addr& a) {
  Udp::endpoint ep;
  const std::size_t n = std::min<std::size_t>(a.addrlen, ep.capacity());
  std::memcpy(static_cast<void*>(ep.data()), a.addr, n);
  ep.resize(n);
  return ep;
}

CloseInfo peer_close(const ngtcp2_connection_close_error& e) {
  CloseInfo info;
  info.kind = e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseInfo::Kind::ApplicationClosed
                                                                           : CloseInfo::Kind::ConnectionClosed;
  info.code = e.error_code;
  info.reason.assign(e.reason, e.reason + e.reasonlen);
  const std::string r(info.reason.begin(), info.reason.end());
  if (info.kind == CloseInfo::Kind::ApplicationClosed)
    info.text = r.empty() ? fmt::format("closed by peer: {}", e.error_code)
                          : fmt::format("closed by peer: {} ({})", e.error_code, r);
  else if (e.error_code >= 0x100 && e.error_code <= 0x1ff)
    info.text = fmt::format("aborted by peer: TLS alert {}", alert_text(static_cast<std::uint8_t>(e.error_code - 0x100)));
  else
    info.text = r.empty() ? fmt::format("aborted by peer: error {}", e.error_code)
                          : fmt::format("aborted by peer: error {}: {}", e.error_code, r);
  return info;
}

CloseInfo failure(std::string text) { return CloseInfo{CloseInfo::Kind::Failed, 0, {}, std::move(text)}; }

}  // namespace

const char* phase_name(Phase p) {
  switch (p) {
    case Phase::handshaking:
      return "handshaking";
    case Phase::open:
      return "open";
    case Phase::closing:
      return "closing";
    case Phase::draining:
      return "draining";
    case Phase::ended:
      return "ended";
  }
  return "?";
}

Conn::Conn(ConnHost& host, Strand strand, bool is_server, TransportConfig transport)
    : host_(host), strand_(std::move(strand)), server_(is_server), transport_(std::move(transport)) {
  tls_link_.ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn_; };
  tls_link_.ref.user_data = this;
}

Conn::~Conn() {
  crypto::secure_zero(exporter_);
  if (conn_) ngtcp2_conn_del(conn_);
}

Result<void> Conn::init_client(const Udp::endpoint& to, std::optional<std::string> expected, const std::string& alpn,
                               ngtcp2_tstamp now) {
  remote_ = first_remote_ = to;
  if (cert_hash_) {
    tls_link_.cert_hash = &*cert_hash_;
  } else {
    pin_ = std::make_unique<PinnedServerKey>(std::move(expected));
    tls_link_.pin = pin_.get();
  }
  ngtcp2_cid dcid, scid;
  dcid.datalen = kScidLen;
  scid.datalen = kScidLen;
  crypto::random_bytes(std::span<std::uint8_t>(dcid.data, kScidLen));
  crypto::random_bytes(std::span<std::uint8_t>(scid.data, kScidLen));
  ngtcp2_settings settings;
  fill_settings(settings, transport_, now);
  ngtcp2_transport_params params;
  fill_params(params, transport_);
  const auto& cb = callbacks(false);
  auto path = make_path(host_.local_address(), remote_);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                  connection_mem(), this);
  if (rv != 0) return unexpected(LinkError::connect(ngtcp2_strerror(rv)));
  auto s = cert_hash_ ? web_client_session(tls_link_, alpn) : client_session(tls_link_, alpn);
  if (!s) return unexpected(s.error());
  attach(std::move(*s), scid);
  host_.peer_added(remote_);
  return {};
}

Result<void> Conn::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid, const Udp::endpoint& from,
                               const std::optional<asio::ip::address>& local, ngtcp2_tstamp now) {
  remote_ = first_remote_ = from;
  reply_local_ = local;
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  crypto::random_bytes(std::span<std::uint8_t>(scid.data, kScidLen));
  ngtcp2_settings settings;
  fill_settings(settings, transport_, now);
  settings.token = hd.token;
  ngtcp2_transport_params params;
  fill_params(params, transport_);
  if (odcid) {
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  const auto secret = host_.reset_secret();
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(), &scid);
  const auto& cb = callbacks(true);
  auto path = make_path(host_.local_address(), remote_);
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, connection_mem(),
                                  this);
  if (rv != 0) return unexpected(LinkError::connect(ngtcp2_strerror(rv)));
  server_cfg_ = host_.server_tls();
  if (!server_cfg_) return unexpected(LinkError::tls("no server configuration"));
  auto s = server_session(*server_cfg_, tls_link_);
  if (!s) return unexpected(s.error());
  attach(std::move(*s), scid);
  // Retransmitted Initials still carry the client's first destination id.
  add_cid(hd.dcid.data, hd.dcid.datalen);
  host_.peer_added(remote_);
  return {};
}

void Conn::attach(Session session, const ngtcp2_cid& scid) {
  tls_ = std::move(session);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  if (transport_.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, ns(transport_.keep_alive));
  add_cid(scid.data, scid.datalen);
}

// A server's handshake is confirmed once it completes, and the keys and the
// exporter live on without the TLS session: its buffers need not.
void Conn::release_tls() {
  ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  tls_.reset();
}

void Conn::add_cid(const std::uint8_t* data, std::size_t len) {
  cids_.emplace_back(data, len);
  host_.route(cids_.back(), shared_from_this());
}

std::optional<identity::PublicKey> Conn::seen_server_key() const {
  return pin_ ? pin_->seen() : std::nullopt;
}

// ---- phases ----

void Conn::enter(Phase next, ngtcp2_tstamp now) {
  const Phase from = phase();
  if (next <= from) return;  // phases only move forward
  phase_.store(next, std::memory_order_release);
  if (from <= Phase::open && next >= Phase::closing) {
    user_closed_.store(true, std::memory_order_release);
    fail_waiters();
    drop_sends();
  }
  if (next == Phase::closing || next == Phase::draining) {
    // Late packets still find the connection for three probe time-outs.
    const auto pto = conn_ ? ngtcp2_conn_get_pto(conn_) : 0;
    period_end_ = now + std::min<ngtcp2_tstamp>(3 * pto, ns(kMaxDrainPeriod));
    return;
  }
  if (next == Phase::ended) {
    period_end_ = kNever;
    close_packet_.clear();
    for (const auto& k : cids_) host_.unroute(k);
    cids_.clear();
    host_.peer_removed(remote_);
    if (budget_share_) budget_share_->leave();
    host_.ended(shared_from_this());
  }
}

ngtcp2_tstamp Conn::expiry() const {
  switch (phase()) {
    case Phase::handshaking:
    case Phase::open: {
      if (!conn_) return kNever;
      const ngtcp2_tstamp at = ngtcp2_conn_get_expiry(conn_);
      if (ack_held_until_ == kNever) return at;
      // ngtcp2's acknowledgement timer comes first but waits for the hold;
      // its loss detection never does.
      ngtcp2_conn_stat st;
      ngtcp2_conn_get_conn_stat(conn_, &st);
      return std::min(std::max(at, ack_held_until_), st.loss_detection_timer);
    }
    case Phase::closing:
    case Phase::draining:
      return period_end_;
    case Phase::ended:
      return kNever;
  }
  return kNever;
}

void Conn::record(CloseInfo info) {
  std::unique_lock lock(info_m_);
  if (!info_) info_ = std::move(info);
}

std::optional<CloseInfo> Conn::close_info() const {
  std::unique_lock lock(info_m_);
  return info_;
}

std::string Conn::ended_text() const {
  auto i = close_info();
  return i ? i->text : std::string("connection lost");
}

void Conn::close_from_user(std::uint32_t code, ByteSpan reason, bool no_error) {
  {
    std::unique_lock lock(info_m_);
    if (info_) return;
    info_ = CloseInfo{CloseInfo::Kind::LocallyClosed, code, Bytes(reason.begin(), reason.end()), "closed"};
    close_no_error_ = no_error;
  }
  user_closed_.store(true, std::memory_order_release);
  host_.wake(shared_from_this());
}

void Conn::close_app(std::uint32_t code, Bytes reason, ngtcp2_tstamp now) {
  if (phase() >= Phase::closing || !conn_) return;
  record(CloseInfo{CloseInfo::Kind::LocallyClosed, code, reason, "closed"});
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (reason.size() > kMaxCloseReason) reason.resize(kMaxCloseReason);
  bool no_error = false;
  {
    std::unique_lock lock(info_m_);
    no_error = close_no_error_;
  }
  if (no_error)
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_NO_ERROR, reason.data(), reason.size());
  else
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, reason.data(), reason.size());
  // A server before its handshake has no keys the client could read a close with.
  const bool sent = (phase() == Phase::open || !server_) && write_close(ccerr, now);
  enter(sent ? Phase::closing : Phase::draining, now);
}

void Conn::fail(CloseInfo info, bool send_close, int liberr, ngtcp2_tstamp now) {
  record(std::move(info));
  if (phase() >= Phase::closing) return;
  bool sent = false;
  if (send_close && conn_) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (liberr == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    sent = write_close(ccerr, now);
  }
  enter(sent ? Phase::closing : Phase::draining, now);
}

void Conn::abandon() {
  record(CloseInfo{CloseInfo::Kind::LocallyClosed, 0, {}, "closed"});
  const Phase p = phase();
  if (p == Phase::ended) return;
  phase_.store(Phase::ended, std::memory_order_release);
  user_closed_.store(true, std::memory_order_release);
  if (p <= Phase::open) fail_waiters();
  cids_.clear();
  if (budget_share_) budget_share_->leave();
}

// Nothing goes out after the close but the close itself: a closed
// connection leaves the budget at once, not after its closing period, and
// what its session's queue still reports counts no more.
void Conn::drop_sends() {
  for (auto& [id, s] : streams_) s->drop_send();
  send_held_ = reported_held_ = 0;
  if (budget_share_) budget_share_->leave();
}

void Conn::join_budget(SendBudget& budget) {
  budget_share_ = budget.join([weak = weak_from_this()] {
    if (auto c = weak.lock()) c->close_from_user(1, as_bytes(SendBudget::kCutReason));
  });
}

void Conn::note_window_full() {
  const bool connection_full = ngtcp2_conn_get_max_data_left(conn_) == 0;
  bool full = false;
  for (const auto& [id, s] : streams_)
    if (s->data_waits() && (connection_full || ngtcp2_conn_get_max_stream_data_left(conn_, id) == 0)) {
      full = true;
      break;
    }
  if (window_full_.exchange(full, std::memory_order_relaxed) != full && budget_share_)
    budget_share_->set_window_full(full);
}

bool Conn::write_close(const ngtcp2_connection_close_error& ccerr, ngtcp2_tstamp now) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  close_packet_.resize(kMaxPacket);
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(), close_packet_.size(),
                                              &ccerr, now);
  if (n <= 0) {
    close_packet_.clear();
    return false;
  }
  close_packet_.resize(static_cast<std::size_t>(n));
  host_.send_now(remote_, reply_local_, close_packet_);
  return true;
}

// Every waiter learns of the end.
void Conn::fail_waiters() {
  const std::string text = ended_text();
  // A server out of room refuses before the handshake, or closes "busy"
  // after it when it has no login place.
  const auto info = close_info();
  const bool busy =
      info && ((info->kind == CloseInfo::Kind::ConnectionClosed && info->code == NGTCP2_CONNECTION_REFUSED) ||
               (info->kind == CloseInfo::Kind::ApplicationClosed && info->code == 0 &&
                std::string_view(reinterpret_cast<const char*>(info->reason.data()), info->reason.size()) == "busy"));
  if (handshake_waiter_) {
    auto w = std::move(handshake_waiter_);
    handshake_waiter_ = {};
    w.complete(unexpected(busy ? LinkError::busy() : LinkError::connect(text)));
  }
  auto fail_all = [&](auto& q) {
    while (!q.empty()) q.take_front().complete(unexpected(busy ? LinkError::busy() : LinkError::connection(text)));
  };
  fail_all(accept_bidi_);
  fail_all(accept_uni_);
  fail_all(open_bidi_);
  fail_all(open_uni_);
  {
    Fifo<Completion<Result<Bytes>>> readers;
    {
      std::unique_lock lock(dgram_rx_m_);
      readers.swap(dgram_readers_);
    }
    fail_all(readers);
  }
  while (!writers_.empty()) writers_.take_front().second.complete(unexpected(LinkError::connection("connection lost")));
  for (auto& [id, s] : streams_) {
    if (s->reader) {
      auto r = std::move(s->reader);
      s->reader = {};
      r.complete(unexpected(LinkError::connection("connection lost")));
    }
    settle_stopped(*s);
  }
}

// ---- events ----

void Conn::on_packet(ByteSpan data, const Udp::endpoint& from, const std::optional<asio::ip::address>& local,
                     ngtcp2_tstamp now) {
  switch (phase()) {
    case Phase::closing:
      // Late packets get the close again.
      if (!close_packet_.empty()) host_.send_now(from, local, close_packet_);
      return;
    case Phase::draining:
    case Phase::ended:
      return;
    case Phase::handshaking:
    case Phase::open:
      break;
  }
  reply_local_ = local;
  full_write_ = true;
  auto path = make_path(host_.local_address(), from);
  ngtcp2_pkt_info pi{};
  stat_bytes_received_.fetch_add(data.size(), std::memory_order_relaxed);
  const std::size_t dgrams_before = dgram_in_.size();
  rx_stream_data_ = false;
  ngtcp2_conn_stat before;
  ngtcp2_conn_get_conn_stat(conn_, &before);
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now);
  if (rv == 0) {
    // Something of ours acknowledged or lost: more may go out now, nothing waits.
    ngtcp2_conn_stat after;
    ngtcp2_conn_get_conn_stat(conn_, &after);
    if (after.bytes_in_flight < before.bytes_in_flight) rx_stream_data_ = true;
    hold_ack(dgram_in_.size() > dgrams_before, now);
    if (server_ && tls_ && phase() == Phase::open) release_tls();
    if (!(from == remote_)) {
      host_.peer_removed(remote_);
      remote_ = from;
      host_.peer_added(remote_);
    }
    return;
  }
  // Datagrams of a packet that also ended the connection still count.
  deliver_datagrams();
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(conn_, &e);
    fail(peer_close(e), false, 0, now);
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    fail(failure("connection dropped"), false, 0, now);
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    const auto verdict = pin_ ? pin_->last_verdict() : PinnedServerKey::Verdict::Accepted;
    CloseInfo info;
    if (verdict == PinnedServerKey::Verdict::KeyChanged)
      info = CloseInfo{CloseInfo::Kind::ServerKeyChanged, 0, {}, "server key changed"};
    else if (verdict == PinnedServerKey::Verdict::BadEncoding)
      info = failure("invalid peer certificate: bad encoding");
    else
      info = failure(fmt::format("TLS handshake failed: {}", alert_text(ngtcp2_conn_get_tls_alert(conn_))));
    fail(std::move(info), true, rv, now);
  } else if (rv < 0) {
    fail(failure(ngtcp2_strerror(rv)), true, rv, now);
  }
}

void Conn::on_expiry(ngtcp2_tstamp now) {
  switch (phase()) {
    case Phase::closing:
    case Phase::draining:
      if (now >= period_end_) enter(Phase::ended, now);
      return;
    case Phase::ended:
      return;
    case Phase::handshaking:
    case Phase::open:
      break;
  }
  full_write_ = true;
  if (ngtcp2_conn_get_expiry(conn_) > now) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // Silence for the idle time-out: the state goes at once, nothing is sent.
    record(CloseInfo{CloseInfo::Kind::TimedOut, 0, {}, "timed out"});
    enter(Phase::ended, now);
  } else if (rv != 0) {
    fail(failure(ngtcp2_strerror(rv)), true, rv, now);
  }
}

// ---- packets out ----

void Conn::commit(const ngtcp2_path_storage& ps, std::size_t n) {
  host_.packet_written(from_addr(ps.path.remote), reply_local_, n);
  stat_bytes_sent_.fetch_add(n, std::memory_order_relaxed);
}

// Datagrams first, each in a packet of its own unless more fit; false when
// the connection failed. `stop` is set when no more can be written now,
// `open` when the last packet waits for more to be added. With `finish` the
// last datagram closes its packet, as no stream pass follows.
bool Conn::write_datagrams(ngtcp2_path_storage& ps, ngtcp2_tstamp now, bool finish, bool& stop, bool& open) {
  const std::size_t limit = dgram_max_.load(std::memory_order_relaxed);
  ngtcp2_pkt_info pi{};
  const auto refill = [this] {
    // Whatever was sent meanwhile goes into the same batch.
    std::unique_lock lock(dgram_tx_m_);
    dgram_out_.swap(dgram_tx_);
  };
  const auto more_to_come = [this] {
    if (dgram_out_.size() > 1) return true;
    std::unique_lock lock(dgram_tx_m_);
    return !dgram_tx_.empty();
  };
  open = false;
  while (!dgram_out_.empty()) {
    std::uint8_t* pkt = host_.packet_room();
    if (!pkt) {
      host_.write_blocked(shared_from_this());
      stop = true;
      return true;
    }
    const ByteSpan d = dgram_out_.front();
    if (d.size() > limit) {
      dgram_out_.pop();
      continue;
    }
    int accepted = 0;
    ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
    const std::uint32_t flags = !finish || more_to_come() ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : 0;
    const auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, pkt, kMaxPacket, &accepted, flags, 0, &v, 1, now);
    if (accepted) {
      dgram_out_.pop();
      stat_dgrams_sent_.fetch_add(1, std::memory_order_relaxed);
    }
    if (n == NGTCP2_ERR_WRITE_MORE) {
      open = true;
      if (dgram_out_.empty()) refill();
      continue;
    }
    open = false;
    if (n < 0) {
      fail(failure(ngtcp2_strerror(static_cast<int>(n))), true, static_cast<int>(n), now);
      return false;
    }
    if (n == 0) {  // congestion or pacing: the rest waits
      stop = true;
      return true;
    }
    commit(ps, static_cast<std::size_t>(n));
    if (dgram_out_.empty()) refill();
  }
  return true;
}

std::shared_ptr<Stream> Conn::next_stream() {
  while (!send_list_.empty()) {
    auto it = streams_.find(send_list_.front());
    if (it != streams_.end() && !it->second->closed && !it->second->nothing_to_write()) return it->second;
    if (it != streams_.end()) it->second->queued = false;
    send_list_.pop_front();
  }
  return nullptr;
}

// Stream data and everything else ngtcp2 has to send (acknowledgements,
// handshake, retransmissions, keep-alive), until it has nothing more.
bool Conn::write_streams(ngtcp2_path_storage& ps, ngtcp2_tstamp now, bool& stop) {
  ngtcp2_pkt_info pi{};
  for (;;) {
    std::uint8_t* pkt = host_.packet_room();
    if (!pkt) {
      host_.write_blocked(shared_from_this());
      stop = true;
      return true;
    }
    auto s = next_stream();
    std::array<ngtcp2_vec, 16> vecs;
    std::size_t nvec = 0;
    bool fin = false;
    std::uint32_t flags = 0;
    if (s) {
      nvec = s->unwritten(vecs, fin);
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    }
    ngtcp2_ssize written = -1;
    const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, pkt, kMaxPacket, &written, flags,
                                             s ? s->id() : -1, vecs.data(), nvec, now);
    if (s && written >= 0) {
      if (s->advance(static_cast<std::uint64_t>(written), fin)) {
        s->queued = false;
        send_list_.pop_front();
      } else if (n != NGTCP2_ERR_WRITE_MORE && send_list_.size() > 1) {
        // Round robin between streams with data.
        send_list_.pop_front();
        send_list_.push_back(s->id());
      }
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // Waits for credit (extend_max_stream_data puts it back).
      if (s) {
        s->queued = false;
        send_list_.pop_front();
      }
      continue;
    }
    if (n < 0) {
      fail(failure(ngtcp2_strerror(static_cast<int>(n))), true, static_cast<int>(n), now);
      return false;
    }
    if (n == 0) return true;
    commit(ps, static_cast<std::size_t>(n));
  }
}

void Conn::write_out(ngtcp2_tstamp now) {
  if (user_closed_.load(std::memory_order_acquire) && phase() <= Phase::open) {
    // close_from_user recorded the code and reason.
    auto info = close_info();
    close_app(info ? static_cast<std::uint32_t>(info->code) : 0, info ? info->reason : Bytes(), now);
  }
  if (phase() >= Phase::closing || !conn_) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  {
    // Leftovers that congestion held back go first; new datagrams follow.
    std::unique_lock lock(dgram_tx_m_);
    if (dgram_out_.empty()) dgram_out_.swap(dgram_tx_);
  }
  // A write the application asked for (credit given back, a stream opened)
  // goes at once; only reading and timers wait for the acknowledgement.
  const auto asked = asked_write_.exchange(0, std::memory_order_acq_rel);
  if (asked & kAskedAll) full_write_ = true;
  if (!asked && acks_held(now)) {
    send_waits_ = false;
    return;
  }
  ack_held_until_ = kNever;
  ack_held_packets_ = 0;
  const bool streams = full_write_ || next_stream();
  bool stop = false, open = false;
  if (!write_datagrams(ps, now, !streams, stop, open)) return;
  if (!stop && (streams || open)) {
    if (!write_streams(ps, now, stop)) return;
    if (!stop) full_write_ = false;
    // The windows and what waits for them change only with what made this pass.
    note_window_full();
    refresh_limits();
  }
  {
    std::unique_lock lock(dgram_tx_m_);
    dgram_out_bytes_ = dgram_out_.bytes();
  }
  send_waits_ = !dgram_out_.empty() || !send_list_.empty();
  // Pacing starts with the first measured round trip: paced by the initial
  // estimate of 333 ms, the handshake's second flight would wait ~25 ms.
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  if (st.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn_, now);
}

// A packet that brought datagrams and no stream data needs no answer but its
// acknowledgement, and that can wait; stream data ends the wait. A packet
// with neither (the peer's acknowledgements) leaves it as it is.
void Conn::hold_ack(bool datagrams, ngtcp2_tstamp now) {
  if (rx_stream_data_ || phase() != Phase::open) {
    ack_held_until_ = kNever;
    ack_held_packets_ = 0;
    return;
  }
  if (!datagrams) return;
  if (ack_held_until_ == kNever) ack_held_until_ = now + ns(kDatagramAckDelay);
  ++ack_held_packets_;
}

// Nothing to write but a held acknowledgement that is not yet due.
bool Conn::acks_held(ngtcp2_tstamp now) {
  if (ack_held_until_ == kNever || now >= ack_held_until_ || ack_held_packets_ >= kAckThreshold) return false;
  if (!dgram_out_.empty() || next_stream()) return false;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  return now < st.loss_detection_timer;
}

void Conn::refresh_limits() {
  if (!conn_) return;
  if (phase() == Phase::open) {
    const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
    const std::uint64_t frame = rp ? rp->max_datagram_frame_size : 0;
    peer_takes_datagrams_.store(frame > 0, std::memory_order_relaxed);
    const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const std::size_t dcid = ngtcp2_conn_get_dcid(conn_)->datalen;
    // Short header, packet number, AEAD tag, DATAGRAM frame type and length.
    const std::size_t overhead = 1 + dcid + 4 + 16 + 1 + 2;
    std::size_t m = path > overhead ? path - overhead : 0;
    m = frame < 4 ? 0 : std::min<std::size_t>(m, static_cast<std::size_t>(frame) - 3);
    dgram_max_.store(m, std::memory_order_relaxed);
  }
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  if (st.first_rtt_sample_ts != UINT64_MAX && st.smoothed_rtt > 0)
    rtt_us_.store(static_cast<std::int64_t>(st.smoothed_rtt / 1000), std::memory_order_relaxed);
}

void Conn::schedule_write() {
  asked_write_.fetch_or(kAskedAll, std::memory_order_acq_rel);
  host_.wake(shared_from_this());
}

}  // namespace korvan::quic::detail
