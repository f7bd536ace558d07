#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <fmt/format.h>

#include "korvan/crypto/primitives.hpp"
#include "quic_engine.hpp"

namespace korvan::quic::detail {

namespace {

constexpr std::size_t kScidLen = 18;
constexpr std::uint64_t kMaxDatagramFrame = 65535;

Conn* self_of(void* user_data) { return static_cast<Conn*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

PinnedServerKey* pin_of(ngtcp2_crypto_conn_ref* ref) {
  auto* c = static_cast<Conn*>(ref->user_data);
  return c->pin.get();
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  crypto::random_bytes(std::span<std::uint8_t>(dest, len));
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.handshake_completed = [](ngtcp2_conn*, void* u) { return self_of(u)->on_handshake_completed(); };
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                           std::size_t len, void* u, void*) { return self_of(u)->on_stream_data(flags, id, data, len); };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* u,
                                   void*) { return self_of(u)->on_acked(id, offset, len); };
  cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* u) { return self_of(u)->on_stream_open(id); };
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* u, void*) {
    return self_of(u)->on_stream_close(id, flags, code);
  };
  cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* u, void*) {
    return self_of(u)->on_stream_reset(id, code);
  };
  cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* u, void*) {
    return self_of(u)->on_stop_sending(id, code);
  };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* u) {
    return self_of(u)->on_extend_streams(true);
  };
  cb.extend_max_local_streams_uni = [](ngtcp2_conn*, std::uint64_t, void* u) {
    return self_of(u)->on_extend_streams(false);
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* u, void*) {
    return self_of(u)->on_extend_stream_data(id);
  };
  cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* u) {
    return self_of(u)->on_datagram(data, len);
  };
  cb.lost_datagram = [](ngtcp2_conn*, std::uint64_t, void* u) {
    self_of(u)->stat_dgrams_lost.fetch_add(1, std::memory_order_relaxed);
    return 0;
  };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* u) {
    return self_of(u)->on_new_cid(cid, token, len);
  };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* u) {
    return self_of(u)->on_remove_cid(cid);
  };
  cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* u) {
    self_of(u)->on_stateless_reset();
    return 0;
  };
  return cb;
}

void fill_settings(ngtcp2_settings& s, const TransportConfig& t) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.initial_rtt).count());
  s.max_tx_udp_payload_size = kMaxPacket;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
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
  p.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.idle_timeout).count());
  p.max_datagram_frame_size = kMaxDatagramFrame;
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

std::string peer_close_text(const ngtcp2_connection_close_error& e, Bytes& reason) {
  reason.assign(e.reason, e.reason + e.reasonlen);
  const std::string r(reason.begin(), reason.end());
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return r.empty() ? fmt::format("closed by peer: {}", e.error_code)
                     : fmt::format("closed by peer: {} ({})", e.error_code, r);
  if (e.error_code >= 0x100 && e.error_code <= 0x1ff)
    return fmt::format("aborted by peer: TLS alert {}", alert_text(static_cast<std::uint8_t>(e.error_code - 0x100)));
  return r.empty() ? fmt::format("aborted by peer: error {}", e.error_code)
                   : fmt::format("aborted by peer: error {}: {}", e.error_code, r);
}

}  // namespace

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

Conn::Conn(std::shared_ptr<EndpointCore> e, bool is_server)
    : ep(std::move(e)), strand(ep->strand), server(is_server), timer_(ep->strand) {
  ref.get_conn = get_conn;
  ref.user_data = this;
  set_pin_lookup(pin_of);
}

Conn::~Conn() {
  crypto::secure_zero(exporter);
  if (conn) ngtcp2_conn_del(conn);
}

Result<void> Conn::init_client(const Udp::endpoint& to, std::optional<std::string> expected, const ClientOptions& o) {
  transport = o.transport;
  remote = to;
  pin = std::make_unique<PinnedServerKey>(std::move(expected));
  ngtcp2_cid dcid, scid;
  dcid.datalen = kScidLen;
  scid.datalen = kScidLen;
  crypto::random_bytes(std::span<std::uint8_t>(dcid.data, kScidLen));
  crypto::random_bytes(std::span<std::uint8_t>(scid.data, kScidLen));
  ngtcp2_settings settings;
  fill_settings(settings, transport);
  ngtcp2_transport_params params;
  fill_params(params, transport);
  auto cb = make_callbacks(false);
  auto path = make_path(ep->local, remote);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  this);
  if (rv != 0) return unexpected(LinkError::connect(ngtcp2_strerror(rv)));
  auto s = client_session(&ref, o.alpn);
  if (!s) return unexpected(s.error());
  attach(std::move(*s), scid);
  ep->add_peer(remote);
  return {};
}

void Conn::attach(Session session, const ngtcp2_cid& scid) {
  tls = std::move(session);
  ngtcp2_conn_set_tls_native_handle(conn, tls.get());
  if (transport.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(transport.keep_alive).count()));
  cids.emplace_back(scid.data, scid.datalen);
  ep->register_cid(cids.back(), shared_from_this());
}

Result<void> Conn::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid, const Udp::endpoint& from,
                               const std::optional<asio::ip::address>& local) {
  transport = ep->options.transport;
  remote = from;
  reply_local = local;
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  crypto::random_bytes(std::span<std::uint8_t>(scid.data, kScidLen));
  ngtcp2_settings settings;
  fill_settings(settings, transport);
  settings.token = hd.token;
  ngtcp2_transport_params params;
  fill_params(params, transport);
  if (odcid) {
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep->secret.data(), ep->secret.size(),
                                               &scid);
  auto cb = make_callbacks(true);
  auto path = make_path(ep->local, remote);
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return unexpected(LinkError::connect(ngtcp2_strerror(rv)));
  auto s = server_session(*ep->tls, &ref);
  if (!s) return unexpected(s.error());
  attach(std::move(*s), scid);
  // Retransmitted Initials still carry the client's first destination id.
  cids.emplace_back(hd.dcid.data, hd.dcid.datalen);
  ep->register_cid(cids.back(), shared_from_this());
  ep->add_peer(remote);
  return {};
}

// ---- ending ----

std::optional<CloseInfo> Conn::close_info() const {
  std::unique_lock lock(info_m_);
  return info_;
}

std::string Conn::ended_text() const {
  auto i = close_info();
  return i ? i->text : std::string("connection lost");
}

void Conn::close_from_user(std::uint32_t code, ByteSpan reason) {
  {
    std::unique_lock lock(info_m_);
    if (info_) return;
    info_ = CloseInfo{CloseInfo::Kind::LocallyClosed, code, Bytes(reason.begin(), reason.end()), "closed"};
  }
  ended_.store(true, std::memory_order_release);
  asio::post(strand, [self = shared_from_this(), code, r = Bytes(reason.begin(), reason.end())]() mutable {
    self->close_app(code, std::move(r));
  });
}

void Conn::close_app(std::uint32_t code, Bytes reason) {
  if (close_sent_ || draining || !conn) {
    finish_end();
    return;
  }
  {
    std::unique_lock lock(info_m_);
    if (!info_) info_ = CloseInfo{CloseInfo::Kind::LocallyClosed, code, reason, "closed"};
  }
  ended_.store(true, std::memory_order_release);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (reason.size() > 1024) reason.resize(1024);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reason.data(), reason.size());
  if (handshake_done || !server) {
    send_close_packet(ccerr);
  }
  close_sent_ = true;
  finish_end();
  start_drain();
}

void Conn::fail(CloseInfo info, bool send_close, int liberr) {
  {
    std::unique_lock lock(info_m_);
    if (!info_) info_ = std::move(info);
  }
  ended_.store(true, std::memory_order_release);
  if (send_close && conn && !close_sent_ && !draining) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (liberr == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    send_close_packet(ccerr);
    close_sent_ = true;
  }
  finish_end();
  start_drain();
}

void Conn::send_close_packet(const ngtcp2_connection_close_error& ccerr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  close_packet_.resize(kMaxPacket);
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, close_packet_.data(), close_packet_.size(),
                                              &ccerr, now_ts());
  if (n > 0) {
    close_packet_.resize(static_cast<std::size_t>(n));
    ep->send_now(remote, reply_local, close_packet_);
  } else {
    close_packet_.clear();
  }
}

void Conn::start_drain() {
  // Keep the ids a little so that late packets find the closing connection.
  const auto pto = conn ? ngtcp2_conn_get_pto(conn) : 0;
  const auto wait = std::chrono::nanoseconds(std::min<std::uint64_t>(3 * pto, 3'000'000'000ull));
  timer_at_ = UINT64_MAX;
  timer_.expires_after(wait);
  timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec == asio::error::operation_aborted && !self->draining) return;
    self->ep->remove_conn(self);
  });
  draining = true;
}

// Every waiter learns of the end.
void Conn::finish_end() {
  const std::string text = ended_text();
  if (handshake_waiter_) {
    auto w = std::move(handshake_waiter_);
    handshake_waiter_ = {};
    w.complete(unexpected(LinkError::connect(text)));
  }
  auto fail_all = [&](auto& q) {
    while (!q.empty()) {
      auto w = std::move(q.front());
      q.pop_front();
      w.complete(unexpected(LinkError::connection(text)));
    }
  };
  fail_all(accept_bidi_);
  fail_all(accept_uni_);
  fail_all(open_bidi_);
  fail_all(open_uni_);
  {
    std::deque<Completion<Result<Bytes>>> readers;
    {
      std::unique_lock lock(dgram_rx_m_);
      readers.swap(dgram_readers_);
    }
    fail_all(readers);
  }
  while (!writers_.empty()) {
    auto w = std::move(writers_.front());
    writers_.pop_front();
    w.second.complete(unexpected(LinkError::connection("connection lost")));
  }
  for (auto& [id, s] : streams_) {
    if (s->reader) {
      auto r = std::move(s->reader);
      s->reader = {};
      r.complete(unexpected(LinkError::connection("connection lost")));
    }
    settle_stopped(*s);
  }
}

// ---- packets in ----

void Conn::on_packet(ByteSpan data, const Udp::endpoint& from, const std::optional<asio::ip::address>& local) {
  if (!conn) return;
  if (draining) {
    // Closing: answer with the close again; draining: stay silent.
    if (close_sent_ && !close_packet_.empty()) ep->send_now(from, local, close_packet_);
    return;
  }
  reply_local = local;
  auto path = make_path(ep->local, from);
  ngtcp2_pkt_info pi{};
  stat_bytes_received.fetch_add(data.size(), std::memory_order_relaxed);
  const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data.data(), data.size(), now_ts());
  // Datagrams of a packet that also ended the connection still count.
  if (rv != 0) deliver_datagrams();
  if (rv == 0) {
    if (!(from == remote)) {
      ep->remove_peer(remote);
      remote = from;
      ep->add_peer(remote);
    }
    ep->touch(shared_from_this());
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(conn, &e);
    CloseInfo info;
    info.kind = e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseInfo::Kind::ApplicationClosed
                                                                             : CloseInfo::Kind::ConnectionClosed;
    info.code = e.error_code;
    info.text = peer_close_text(e, info.reason);
    fail(std::move(info), false, 0);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    fail(CloseInfo{CloseInfo::Kind::Failed, 0, {}, "connection dropped"}, false, 0);
    return;
  }
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::string text;
    const auto pin_verdict = pin ? pin->last_verdict() : PinnedServerKey::Verdict::Accepted;
    if (pin_verdict == PinnedServerKey::Verdict::KeyChanged)
      text = "korvan-server-key-changed";
    else if (pin_verdict == PinnedServerKey::Verdict::BadEncoding)
      text = "invalid peer certificate: bad encoding";
    else
      text = fmt::format("TLS handshake failed: {}", alert_text(ngtcp2_conn_get_tls_alert(conn)));
    fail(CloseInfo{CloseInfo::Kind::Failed, 0, {}, text}, true, rv);
    return;
  }
  if (ngtcp2_err_is_fatal(rv) || rv == NGTCP2_ERR_PROTO || rv < 0) {
    fail(CloseInfo{CloseInfo::Kind::Failed, 0, {}, ngtcp2_strerror(rv)}, true, rv);
  }
}

// ---- packets out ----

void Conn::write_out() {
  if (!conn || draining || ended()) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto ts = now_ts();
  {
    // Leftovers that congestion held back go first; new datagrams follow.
    std::unique_lock lock(dgram_tx_m_);
    if (dgram_out_.empty()) dgram_out_.swap(dgram_tx_);
  }
  auto& dgrams = dgram_out_;
  const std::size_t limit = dgram_max.load();
  for (int guard = 0; guard < 4096; ++guard) {
    std::uint8_t* pkt = ep->next_packet();
    if (!pkt) {
      ep->want_write(shared_from_this());
      break;
    }
    ngtcp2_ssize n;
    if (!dgrams.empty()) {
      const ByteSpan d = dgrams.front();
      if (d.size() > limit) {
        dgrams.pop();
        continue;
      }
      int accepted = 0;
      ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
      n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, pkt, kMaxPacket, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      if (accepted) {
        dgrams.pop();
        stat_dgrams_sent.fetch_add(1, std::memory_order_relaxed);
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n < 0) {
        fail(CloseInfo{CloseInfo::Kind::Failed, 0, {}, ngtcp2_strerror(static_cast<int>(n))}, true,
             static_cast<int>(n));
        return;
      }
      if (n == 0) break;  // congestion limited; the rest waits
      ep->commit_packet(from_addr(ps.path.remote), reply_local, static_cast<std::size_t>(n));
      stat_bytes_sent.fetch_add(static_cast<std::size_t>(n), std::memory_order_relaxed);
      if (dgrams.empty()) {
        // Whatever was sent meanwhile goes into the same batch.
        std::unique_lock lock(dgram_tx_m_);
        dgrams.swap(dgram_tx_);
      }
      continue;
    }
    std::shared_ptr<Stream> s;
    while (!send_list_.empty() && !s) {
      auto it = streams_.find(send_list_.front());
      if (it == streams_.end() || it->second->closed ||
          (it->second->tx_written == it->second->tx_end && (!it->second->fin_requested || it->second->fin_sent))) {
        if (it != streams_.end()) it->second->queued = false;
        send_list_.pop_front();
        continue;
      }
      s = it->second;
    }
    std::array<ngtcp2_vec, 16> vecs;
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t id = -1;
    if (s) {
      id = s->id;
      for (auto& c : s->tx) {
        if (nvec == vecs.size()) break;
        const std::uint64_t end = c.offset + c.data.size();
        if (end <= s->tx_written) continue;
        const std::size_t skip = static_cast<std::size_t>(s->tx_written > c.offset ? s->tx_written - c.offset : 0);
        vecs[nvec++] = {c.data.data() + skip, c.data.size() - skip};
      }
      std::size_t total = 0;
      for (std::size_t i = 0; i < nvec; ++i) total += vecs[i].len;
      if (s->fin_requested && s->tx_written + total == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    } else {
      flags = 0;
    }
    ngtcp2_ssize ndatalen = -1;
    n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, pkt, kMaxPacket, &ndatalen, flags, id,
                                  vecs.data(), nvec, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (s && ndatalen >= 0) {
          s->tx_written += static_cast<std::uint64_t>(ndatalen);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_written == s->tx_end) s->fin_sent = true;
          if (s->tx_written == s->tx_end && (!s->fin_requested || s->fin_sent)) {
            s->queued = false;
            send_list_.pop_front();
          }
        }
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Waits for credit (extend_max_stream_data puts it back).
        if (s) {
          s->queued = false;
          send_list_.pop_front();
        }
        continue;
      }
      fail(CloseInfo{CloseInfo::Kind::Failed, 0, {}, ngtcp2_strerror(static_cast<int>(n))}, true,
           static_cast<int>(n));
      return;
    }
    if (s && ndatalen >= 0) {
      s->tx_written += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_written == s->tx_end) s->fin_sent = true;
      if (s->tx_written == s->tx_end && (!s->fin_requested || s->fin_sent)) {
        s->queued = false;
        send_list_.pop_front();
      } else if (send_list_.size() > 1) {
        // Round robin between streams with data.
        send_list_.pop_front();
        send_list_.push_back(s->id);
      }
    }
    if (n == 0) break;
    ep->commit_packet(from_addr(ps.path.remote), reply_local, static_cast<std::size_t>(n));
    stat_bytes_sent.fetch_add(static_cast<std::size_t>(n), std::memory_order_relaxed);
  }
  {
    std::unique_lock lock(dgram_tx_m_);
    dgram_out_bytes_ = dgrams.bytes();
  }
  send_waits_ = !dgrams.empty() || !send_list_.empty();
  // Pacing starts with the first measured round trip: paced by the initial
  // estimate of 333 ms, the handshake's second flight would wait ~25 ms.
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  if (st.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  refresh_limits();
}

void Conn::refresh_limits() {
  if (!conn) return;
  if (handshake_done) {
    const auto* rp = ngtcp2_conn_get_remote_transport_params(conn);
    const std::uint64_t frame = rp ? rp->max_datagram_frame_size : 0;
    peer_takes_datagrams.store(frame > 0);
    const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    const std::size_t dcid = ngtcp2_conn_get_dcid(conn)->datalen;
    // Short header, packet number, AEAD tag, DATAGRAM frame type and length.
    const std::size_t overhead = 1 + dcid + 4 + 16 + 1 + 2;
    std::size_t m = path > overhead ? path - overhead : 0;
    if (frame < 4) {
      m = 0;
    } else {
      m = std::min<std::size_t>(m, static_cast<std::size_t>(frame) - 3);
    }
    dgram_max.store(m);
  }
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  if (st.first_rtt_sample_ts != UINT64_MAX && st.smoothed_rtt > 0)
    rtt_us.store(static_cast<std::int64_t>(st.smoothed_rtt / 1000));
}

void Conn::update_timer() {
  if (!conn || draining) return;
  const auto expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry == UINT64_MAX) {
    if (timer_at_ != UINT64_MAX) timer_.cancel();
    timer_at_ = UINT64_MAX;
    return;
  }
  // With nothing waiting to be sent, what falls due within a millisecond is
  // the pacing of packets already gone; the transport's own timers have a
  // millisecond's granularity anyway.
  const ngtcp2_tstamp at = send_waits_ ? expiry : std::max<ngtcp2_tstamp>(expiry, now_ts() + 1'000'000);
  // Re-arming costs a system call, and the expiry moves with nearly every
  // packet: a timer that fires no later than needed stays, and at worst
  // wakes early and looks again.
  if (timer_at_ <= at) return;
  timer_at_ = at;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    self->timer_at_ = UINT64_MAX;
    if (!self->conn || self->draining) return;
    const int rv = ngtcp2_conn_handle_expiry(self->conn, now_ts());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      self->fail(CloseInfo{CloseInfo::Kind::TimedOut, 0, {}, "timed out"}, false, 0);
      return;
    }
    if (rv != 0) {
      self->fail(CloseInfo{CloseInfo::Kind::Failed, 0, {}, ngtcp2_strerror(rv)}, true, rv);
      return;
    }
    self->write_out();
    self->update_timer();
    self->ep->flush_tx();
  });
}

void Conn::stop_timer() {
  draining = true;
  timer_at_ = UINT64_MAX;
  timer_.cancel();
}

void Conn::schedule_flush() {
  if (flush_queued.load(std::memory_order_relaxed) || flush_queued.exchange(true)) return;
  ep->flush_soon(shared_from_this());
}

// ---- callbacks ----

int Conn::on_handshake_completed() {
  handshake_done = true;
  exporter_ok = export_auth(tls.get(), exporter);
  refresh_limits();
  if (server) {
    ep->handshake_completed(shared_from_this());
  } else if (handshake_waiter_) {
    auto w = std::move(handshake_waiter_);
    handshake_waiter_ = {};
    w.complete(Result<void>{});
  }
  return 0;
}

std::shared_ptr<Stream> Conn::make_stream(std::int64_t id, bool local) {
  auto s = std::make_shared<Stream>();
  s->id = id;
  s->local = local;
  s->bidi = ngtcp2_is_bidi_stream(id) != 0;
  streams_[id] = s;
  return s;
}

int Conn::on_stream_open(std::int64_t id) {
  if (ngtcp2_conn_is_local_stream(conn, id)) return 0;
  auto s = make_stream(id, false);
  auto& waiters = s->bidi ? accept_bidi_ : accept_uni_;
  while (!waiters.empty()) {
    auto w = std::move(waiters.front());
    waiters.pop_front();
    if (w.complete(Result<std::shared_ptr<Stream>>(s))) return 0;
  }
  (s->bidi ? in_bidi_ : in_uni_).push_back(s);
  return 0;
}

int Conn::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    // Data for a stream nobody reads any more: give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  auto& s = *it->second;
  if (s.rx_stopped) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (len > 0) s.rx.emplace_back(data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rx_fin = true;
  wake_stream(s);
  return 0;
}

void Conn::give_credit(Stream& s, std::size_t n) {
  if (n == 0 || !conn || ended()) return;
  ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  schedule_flush();
}

void Conn::wake_stream(Stream& s) {
  if (!s.reader) return;
  if (!s.reader.active()) {
    s.reader = {};
    return;
  }
  ReadResult r;
  if (!s.rx.empty()) {
    auto& front = s.rx.front();
    const std::size_t avail = front.size() - s.rx_front;
    const std::size_t n = std::min(avail, s.reader_max);
    Bytes out;
    if (s.rx_front == 0 && n == front.size()) {
      out = std::move(front);
      s.rx.pop_front();
    } else {
      out.assign(front.begin() + static_cast<std::ptrdiff_t>(s.rx_front),
                 front.begin() + static_cast<std::ptrdiff_t>(s.rx_front + n));
      s.rx_front += n;
      if (s.rx_front == front.size()) {
        s.rx.pop_front();
        s.rx_front = 0;
      }
    }
    give_credit(s, n);
    r = ReadResult(std::optional<Bytes>(std::move(out)));
  } else if (s.rx_reset) {
    r = unexpected(LinkError::connection(fmt::format("stream reset by peer: error {}", *s.rx_reset)));
  } else if (s.rx_fin || s.rx_stopped) {
    s.rx_end_seen = true;
    r = ReadResult(std::optional<Bytes>());
  } else if (ended()) {
    r = unexpected(LinkError::connection("connection lost"));
  } else {
    return;
  }
  auto w = std::move(s.reader);
  s.reader = {};
  w.complete(r);
}

int Conn::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto& s = *it->second;
  const std::uint64_t end = offset + len;
  if (end > s.tx_acked) {
    unacked_ -= std::min(unacked_, end - s.tx_acked);
    s.tx_acked = end;
  }
  while (!s.tx.empty() && s.tx.front().offset + s.tx.front().data.size() <= s.tx_acked) s.tx.pop_front();
  if (stream_quiet(s)) settle_stopped(s);
  check_writers();
  return 0;
}

bool Conn::stream_quiet(const Stream& s) const {
  return s.closed || s.stop_code.has_value() || (s.fin_sent && s.tx_acked == s.tx_end);
}

Result<void> Conn::delivery(const Stream& s) const {
  if (s.stop_code) return unexpected(LinkError::connection(fmt::format("sending stopped by peer: error {}", *s.stop_code)));
  if (s.fin_sent && s.tx_acked == s.tx_end) return {};
  return unexpected(LinkError::connection("connection lost"));
}

void Conn::settle_stopped(Stream& s) {
  if (s.stopped_waiters.empty()) return;
  auto r = delivery(s);
  auto waiters = std::move(s.stopped_waiters);
  s.stopped_waiters.clear();
  for (auto& w : waiters) w.complete(Result<void>(r));
}

void Conn::check_writers() {
  while (!writers_.empty() && unacked_ <= transport.send_window) {
    auto w = std::move(writers_.front());
    writers_.pop_front();
    w.second.complete(Result<void>{});
  }
}

int Conn::on_stream_close(std::int64_t id, std::uint32_t, std::uint64_t) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  streams_.erase(it);
  // A stream closed after its last byte and end were acknowledged is delivered.
  if (s->fin_sent && s->tx_acked < s->tx_end && !s->stop_code) {
    unacked_ -= std::min(unacked_, s->tx_end - s->tx_acked);
    s->tx_acked = s->tx_end;
  } else if (s->tx_end > s->tx_acked) {
    unacked_ -= std::min(unacked_, s->tx_end - s->tx_acked);
  }
  s->closed = true;
  s->tx.clear();
  settle_stopped(*s);
  if (!s->rx_fin && !s->rx_reset) s->rx_reset = s->rx_reset.value_or(0);
  wake_stream(*s);
  if (!s->local) {
    if (s->bidi)
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
  check_writers();
  return 0;
}

int Conn::on_stream_reset(std::int64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto& s = *it->second;
  s.rx_reset = code;
  // What arrived before the reset is gone with it.
  std::size_t dropped = 0;
  for (auto& b : s.rx) dropped += b.size();
  dropped -= s.rx_front;
  s.rx.clear();
  s.rx_front = 0;
  give_credit(s, dropped);
  wake_stream(s);
  return 0;
}

int Conn::on_stop_sending(std::int64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto& s = *it->second;
  s.stop_code = code;
  ngtcp2_conn_shutdown_stream_write(conn, id, code);
  settle_stopped(s);
  return 0;
}

int Conn::on_extend_streams(bool bidi) {
  try_open_waiters(bidi);
  return 0;
}

int Conn::on_extend_stream_data(std::int64_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) queue_send(*it->second);
  return 0;
}

int Conn::on_datagram(const std::uint8_t* data, std::size_t len) {
  dgram_in_.emplace_back(data, data + len);
  return 0;
}

void Conn::deliver_datagrams() {
  if (dgram_in_.empty()) return;
  // Readers that wait get one each; the rest they take without waiting.
  std::vector<std::pair<Completion<Result<Bytes>>, Bytes>> handed;
  {
    std::unique_lock lock(dgram_rx_m_);
    for (auto& d : dgram_in_) {
      dgram_rx_bytes_ += d.size();
      dgram_rx_.push_back(std::move(d));
    }
    // A full receive buffer gives up the oldest datagrams.
    while (dgram_rx_bytes_ > transport.datagram_receive_buffer && !dgram_rx_.empty()) {
      dgram_rx_bytes_ -= dgram_rx_.front().size();
      dgram_rx_.pop_front();
    }
    while (!dgram_readers_.empty() && !dgram_rx_.empty()) {
      auto w = std::move(dgram_readers_.front());
      dgram_readers_.pop_front();
      if (!w.active()) continue;
      dgram_rx_bytes_ -= dgram_rx_.front().size();
      handed.emplace_back(std::move(w), std::move(dgram_rx_.front()));
      dgram_rx_.pop_front();
    }
  }
  dgram_in_.clear();
  for (auto& [w, d] : handed) {
    Result<Bytes> r(std::move(d));
    if (!w.complete(r)) {
      // That reader left just now: the datagram goes back.
      std::unique_lock lock(dgram_rx_m_);
      dgram_rx_bytes_ += r->size();
      dgram_rx_.push_front(std::move(*r));
    }
  }
}

std::optional<Bytes> Conn::take_datagram() {
  std::unique_lock lock(dgram_rx_m_);
  if (dgram_rx_.empty()) return std::nullopt;
  std::optional<Bytes> d(std::move(dgram_rx_.front()));
  dgram_rx_.pop_front();
  dgram_rx_bytes_ -= d->size();
  return d;
}

int Conn::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  cid->datalen = len;
  crypto::random_bytes(std::span<std::uint8_t>(cid->data, len));
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep->secret.data(), ep->secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  cids.emplace_back(cid->data, cid->datalen);
  ep->register_cid(cids.back(), shared_from_this());
  return 0;
}

int Conn::on_remove_cid(const ngtcp2_cid* cid) {
  const CidKey key(cid->data, cid->datalen);
  ep->unregister_cid(key);
  std::erase(cids, key);
  return 0;
}

void Conn::on_stateless_reset() {
  std::unique_lock lock(info_m_);
  if (!info_) info_ = CloseInfo{CloseInfo::Kind::Reset, 0, {}, "reset by peer"};
}

// ---- link side ----

void Conn::wait_handshake(Completion<Result<void>> done) {
  if (handshake_done) {
    done.complete(Result<void>{});
    return;
  }
  if (ended()) {
    done.complete(unexpected(LinkError::connect(ended_text())));
    return;
  }
  handshake_waiter_ = std::move(done);
}

void Conn::try_open_waiters(bool bidi) {
  auto& q = bidi ? open_bidi_ : open_uni_;
  while (!q.empty()) {
    if (!q.front().active()) {
      q.pop_front();
      continue;
    }
    std::int64_t id = -1;
    const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn, &id, nullptr)
                        : ngtcp2_conn_open_uni_stream(conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    auto w = std::move(q.front());
    q.pop_front();
    if (rv != 0) {
      w.complete(unexpected(LinkError::connection(ngtcp2_strerror(rv))));
      continue;
    }
    auto s = make_stream(id, true);
    if (!w.complete(Result<std::shared_ptr<Stream>>(s))) {
      // The opener left: end the stream at once.
      s->fin_requested = true;
      queue_send(*s);
    }
  }
}

void Conn::open_stream(bool bidi, Completion<Result<std::shared_ptr<Stream>>> done) {
  if (ended()) {
    done.complete(unexpected(LinkError::connection(ended_text())));
    return;
  }
  (bidi ? open_bidi_ : open_uni_).push_back(std::move(done));
  try_open_waiters(bidi);
}

void Conn::accept_stream(bool bidi, Completion<Result<std::shared_ptr<Stream>>> done) {
  auto& q = bidi ? in_bidi_ : in_uni_;
  if (!q.empty()) {
    auto s = std::move(q.front());
    q.pop_front();
    done.complete(Result<std::shared_ptr<Stream>>(s));
    return;
  }
  if (ended()) {
    done.complete(unexpected(LinkError::connection(ended_text())));
    return;
  }
  (bidi ? accept_bidi_ : accept_uni_).push_back(std::move(done));
}

void Conn::queue_send(Stream& s) {
  if (s.queued || s.closed) return;
  s.queued = true;
  send_list_.push_back(s.id);
  schedule_flush();
}

void Conn::stream_write(std::shared_ptr<Stream> s, Bytes data, Completion<Result<void>> done) {
  if (s->stop_code) {
    done.complete(unexpected(LinkError::connection(fmt::format("sending stopped by peer: error {}", *s->stop_code))));
    return;
  }
  if (s->fin_requested || s->closed) {
    done.complete(unexpected(LinkError::connection(ended() ? "connection lost" : "closed stream")));
    return;
  }
  if (ended()) {
    done.complete(unexpected(LinkError::connection("connection lost")));
    return;
  }
  if (data.empty()) {
    done.complete(Result<void>{});
    return;
  }
  const std::uint64_t n = data.size();
  s->tx.push_back(TxChunk{s->tx_end, std::move(data)});
  s->tx_end += n;
  unacked_ += n;
  queue_send(*s);
  if (unacked_ <= transport.send_window) {
    done.complete(Result<void>{});
  } else {
    writers_.emplace_back(std::move(s), std::move(done));
  }
}

void Conn::stream_finish(std::shared_ptr<Stream> s, Completion<Result<void>> done) {
  if (ended()) {
    done.complete(unexpected(LinkError::connection("connection lost")));
    return;
  }
  if (s->fin_requested || s->closed || s->stop_code) {
    done.complete(unexpected(LinkError::connection("closed stream")));
    return;
  }
  s->fin_requested = true;
  queue_send(*s);
  done.complete(Result<void>{});
}

void Conn::stream_stopped(std::shared_ptr<Stream> s, Completion<Result<void>> done) {
  if (ended() || stream_quiet(*s)) {
    done.complete(delivery(*s));
    return;
  }
  s->stopped_waiters.push_back(std::move(done));
}

void Conn::stream_read(std::shared_ptr<Stream> s, std::size_t max, Completion<ReadResult> done) {
  if (s->rx_end_seen) {
    done.complete(ReadResult(std::optional<Bytes>()));
    return;
  }
  s->reader = std::move(done);
  s->reader_max = std::max<std::size_t>(max, 1);
  wake_stream(*s);
}

void Conn::stream_stop(std::shared_ptr<Stream> s) {
  if (s->rx_stopped || s->rx_fin || s->closed) {
    s->rx_stopped = true;
    return;
  }
  s->rx_stopped = true;
  std::size_t dropped = 0;
  for (auto& b : s->rx) dropped += b.size();
  dropped -= s->rx_front;
  s->rx.clear();
  s->rx_front = 0;
  if (conn && !ended()) {
    ngtcp2_conn_shutdown_stream_read(conn, s->id, 0);
    give_credit(*s, dropped);
  }
  wake_stream(*s);
}

void Conn::read_datagram(Completion<Result<Bytes>> done) {
  std::unique_lock lock(dgram_rx_m_);
  if (!dgram_rx_.empty()) {
    Bytes d = std::move(dgram_rx_.front());
    dgram_rx_.pop_front();
    dgram_rx_bytes_ -= d.size();
    lock.unlock();
    done.complete(Result<Bytes>(std::move(d)));
    return;
  }
  // Checked under the lock: the end sets ended() before it takes the waiting readers.
  if (ended()) {
    lock.unlock();
    done.complete(unexpected(LinkError::connection(ended_text())));
    return;
  }
  dgram_readers_.push_back(std::move(done));
}

Result<void> Conn::send_datagram(ByteSpan data) {
  if (ended()) return unexpected(LinkError::connection("connection lost"));
  if (!peer_takes_datagrams.load(std::memory_order_relaxed))
    return unexpected(LinkError::connection("datagrams not supported by peer"));
  if (data.size() > dgram_max.load(std::memory_order_relaxed))
    return unexpected(LinkError::connection("datagram too large"));
  {
    std::unique_lock lock(dgram_tx_m_);
    dgram_tx_.push(data);
    // A full send buffer gives up the oldest datagrams not yet being written.
    while (dgram_tx_.bytes() + dgram_out_bytes_ > transport.datagram_send_buffer && !dgram_tx_.empty())
      dgram_tx_.pop();
  }
  schedule_flush();
  return {};
}

}  // namespace korvan::quic::detail
