#include "coro_warnings.hpp"
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cstring>

#include "korvan/crypto/primitives.hpp"
#include "korvan/net/udp_socket.hpp"
#include "quic_engine.hpp"

namespace korvan::quic::detail {

namespace {

constexpr std::size_t kScidLen = 18;
constexpr std::size_t kTxBatch = 64;

LinkError cancelled_error() { return LinkError::connection("operation cancelled"); }

// Runs fn(Completion) on the strand and awaits its completion.
template <class R, class Fn>
asio::awaitable<R> on_strand(const Strand& strand, Fn fn, R cancelled) {
  return net::detail::initiate<R>(
      strand,
      [strand, fn = std::move(fn)](Completion<R> done) mutable {
        asio::dispatch(strand, [fn = std::move(fn), done = std::move(done)]() mutable { fn(std::move(done)); });
      },
      std::move(cancelled));
}

class QuicLink;

class QuicSend final : public link::detail::SendImpl {
 public:
  QuicSend(std::shared_ptr<QuicLink> l, std::shared_ptr<Conn> c, std::shared_ptr<Stream> s)
      : link_(std::move(l)), conn_(std::move(c)), s_(std::move(s)) {}
  ~QuicSend() override {
    // An abandoned send half still ends cleanly.
    asio::post(conn_->strand, [c = conn_, s = s_] {
      if (!s->fin_requested && !s->closed && !s->stop_code && !c->ended())
        c->stream_finish(s, Completion<Result<void>>());
    });
  }
  asio::awaitable<Result<void>> write(ByteSpan data) override {
    return on_strand<Result<void>>(
        conn_->strand,
        [c = conn_, s = s_, d = Bytes(data.begin(), data.end())](Completion<Result<void>> done) mutable {
          c->stream_write(s, std::move(d), std::move(done));
        },
        unexpected(cancelled_error()));
  }
  asio::awaitable<Result<void>> finish() override {
    return on_strand<Result<void>>(
        conn_->strand, [c = conn_, s = s_](Completion<Result<void>> done) { c->stream_finish(s, std::move(done)); },
        unexpected(cancelled_error()));
  }
  asio::awaitable<Result<void>> delivered() override {
    return on_strand<Result<void>>(
        conn_->strand, [c = conn_, s = s_](Completion<Result<void>> done) { c->stream_stopped(s, std::move(done)); },
        unexpected(cancelled_error()));
  }

 private:
  std::shared_ptr<QuicLink> link_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Stream> s_;
};

class QuicRecv final : public link::detail::RecvImpl {
 public:
  QuicRecv(std::shared_ptr<QuicLink> l, std::shared_ptr<Conn> c, std::shared_ptr<Stream> s)
      : link_(std::move(l)), conn_(std::move(c)), s_(std::move(s)) {}
  ~QuicRecv() override { stop(); }
  asio::awaitable<Result<std::optional<Bytes>>> read(std::size_t max) override {
    return on_strand<ReadResult>(
        conn_->strand,
        [c = conn_, s = s_, max](Completion<ReadResult> done) { c->stream_read(s, max, std::move(done)); },
        unexpected(cancelled_error()));
  }
  asio::awaitable<Result<Bytes>> read_to_end(std::size_t limit) override {
    Bytes out;
    for (;;) {
      const std::size_t want = std::min<std::size_t>(65536, limit - out.size() + 1);
      auto r = co_await read(want);
      if (!r) co_return unexpected(LinkError::protocol("read error: " + r.error().text));
      if (!*r) co_return out;
      if (out.size() + (*r)->size() > limit) {
        stop();
        co_return unexpected(LinkError::protocol("stream too long"));
      }
      out.insert(out.end(), (*r)->begin(), (*r)->end());
    }
  }
  void stop() override {
    asio::post(conn_->strand, [c = conn_, s = s_] {
      if (!s->rx_end_seen) c->stream_stop(s);
    });
  }

 private:
  std::shared_ptr<QuicLink> link_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Stream> s_;
};

class QuicLink final : public link::detail::LinkImpl, public std::enable_shared_from_this<QuicLink> {
 public:
  explicit QuicLink(std::shared_ptr<Conn> c) : c_(std::move(c)), peer_(c_->remote) { c_->ep->add_handle(); }
  ~QuicLink() override {
    c_->close_from_user(0, {});
    c_->ep->drop_handle();
  }

  Kind kind() const override { return Kind::Quic; }

  asio::awaitable<Result<link::BiStream>> open_bi() override { return bi(true); }
  asio::awaitable<Result<link::BiStream>> accept_bi() override { return bi(false); }
  asio::awaitable<Result<link::SendStream>> open_uni() override {
    auto s = co_await stream(true, false);
    if (!s) co_return unexpected(s.error());
    co_return link::SendStream(std::make_shared<QuicSend>(shared_from_this(), c_, *s));
  }
  asio::awaitable<Result<link::RecvStream>> accept_uni() override {
    auto s = co_await stream(false, false);
    if (!s) co_return unexpected(s.error());
    co_return link::RecvStream(std::make_shared<QuicRecv>(shared_from_this(), c_, *s));
  }
  Result<void> send_datagram(ByteSpan data) override { return c_->send_datagram(data); }
  asio::awaitable<Result<Bytes>> read_datagram() override {
    // Datagrams already here need no trip through the strand.
    if (auto d = c_->take_datagram()) co_return std::move(*d);
    // Otherwise it waits in the connection's queue, not on the strand.
    auto op = net::detail::initiate<Result<Bytes>>(
        c_->strand, [c = c_](Completion<Result<Bytes>> done) { c->read_datagram(std::move(done)); },
        Result<Bytes>(unexpected(cancelled_error())));
    co_return co_await std::move(op);
  }
  void close(std::uint32_t code, ByteSpan reason) override { c_->close_from_user(code, reason); }
  std::optional<CloseInfo> close_info() const override { return c_->close_info(); }
  std::size_t max_datagram_size() const override {
    return c_->peer_takes_datagrams.load() && !c_->ended() ? c_->dgram_max.load() : 0;
  }
  std::optional<Udp::endpoint> peer_address() const override { return peer_; }
  std::optional<std::chrono::microseconds> rtt() const override {
    const auto v = c_->rtt_us.load();
    if (v < 0) return std::nullopt;
    return std::chrono::microseconds(v);
  }
  link::TransportStats transport_stats() const override {
    constexpr auto r = std::memory_order_relaxed;
    return {c_->stat_dgrams_lost.load(r), c_->stat_dgrams_sent.load(r), c_->stat_bytes_received.load(r),
            c_->stat_bytes_sent.load(r)};
  }
  std::optional<std::array<std::uint8_t, 32>> auth_exporter() const override {
    if (!c_->exporter_ok) return std::nullopt;
    return c_->exporter;
  }

 private:
  asio::awaitable<Result<std::shared_ptr<Stream>>> stream(bool open, bool bidi) {
    using R = Result<std::shared_ptr<Stream>>;
    return on_strand<R>(
        c_->strand,
        [c = c_, open, bidi](Completion<R> done) {
          if (open)
            c->open_stream(bidi, std::move(done));
          else
            c->accept_stream(bidi, std::move(done));
        },
        unexpected(cancelled_error()));
  }
  asio::awaitable<Result<link::BiStream>> bi(bool open) {
    auto s = co_await stream(open, true);
    if (!s) co_return unexpected(s.error());
    auto self = shared_from_this();
    co_return link::BiStream(link::SendStream(std::make_shared<QuicSend>(self, c_, *s)),
                             link::RecvStream(std::make_shared<QuicRecv>(self, c_, *s)));
  }

  std::shared_ptr<Conn> c_;
  Udp::endpoint peer_;
};

}  // namespace

std::shared_ptr<link::detail::LinkImpl> make_quic_link(std::shared_ptr<Conn> conn) {
  return std::make_shared<QuicLink>(std::move(conn));
}

// ---- endpoint ----

EndpointCore::EndpointCore(std::shared_ptr<DatagramSocket> s, bool is_server)
    : strand(asio::make_strand(s->get_executor())), socket(std::move(s)), server(is_server) {
  crypto::random_bytes(secret);
}

EndpointCore::~EndpointCore() { crypto::secure_zero(secret); }

void EndpointCore::start() {
  if (auto l = socket->local_endpoint()) local = *l;
  const std::size_t slots = server ? 32 : 8;
  const std::size_t size = socket->max_recv_segments() > 1 ? 65536 : 2048;
  rx_bufs_.assign(slots, Bytes(size));
  for (auto& b : rx_bufs_) rx_slots_.push_back(RecvSlot{b, {}, 0, 0, {}});
  tx_.resize(kTxBatch);
  tx_buf_.resize(kTxBatch * kMaxPacket);
  asio::dispatch(strand, [self = shared_from_this()] { self->wait_readable(); });
}

void EndpointCore::add_handle() { handles_.fetch_add(1); }

void EndpointCore::drop_handle() {
  if (handles_.fetch_sub(1) == 1) asio::post(strand, [self = shared_from_this()] {
      if (self->handles_.load() == 0) self->shutdown();
    });
}

void EndpointCore::shutdown() {
  if (closed_) return;
  closed_ = true;
  close_all(0, {});
  socket->close();
  while (!accept_waiters_.empty()) {
    auto w = std::move(accept_waiters_.front());
    accept_waiters_.pop_front();
    w.complete(unexpected(LinkError::connection("endpoint closed")));
  }
  accept_queue_.clear();
  std::vector<std::shared_ptr<Conn>> all;
  for (auto& [k, c] : by_cid_) all.push_back(c);
  by_cid_.clear();
  client_conn.reset();
  touched_.clear();
  want_write_.clear();
  for (auto& c : all) {
    c->cids.clear();
    c->stop_timer();
  }
}

void EndpointCore::close_all(std::uint32_t code, Bytes reason) {
  std::vector<std::shared_ptr<Conn>> all;
  for (auto& [k, c] : by_cid_)
    if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
  for (auto& c : all) c->close_app(code, reason);
}

void EndpointCore::stop_serving(std::uint32_t code, Bytes reason) {
  serving_ = false;
  close_all(code, std::move(reason));
  accept_queue_.clear();
  while (!accept_waiters_.empty()) {
    auto w = std::move(accept_waiters_.front());
    accept_waiters_.pop_front();
    w.complete(unexpected(LinkError::connection("endpoint closed")));
  }
}

void EndpointCore::wait_readable() {
  if (closed_ || reading_) return;
  reading_ = true;
  socket->async_wait_readable([self = shared_from_this()](std::error_code ec) {
    asio::dispatch(self->strand, [self, ec] {
      self->reading_ = false;
      self->on_readable(ec);
    });
  });
}

void EndpointCore::on_readable(std::error_code ec) {
  if (closed_) return;
  if (ec && ec != asio::error::would_block) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
  }
  for (int round = 0; round < 16; ++round) {
    auto got = socket->try_recv(rx_slots_);
    if (!got) break;
    for (std::size_t i = 0; i < *got; ++i) {
      auto& slot = rx_slots_[i];
      const std::size_t seg = slot.segment == 0 ? slot.length : slot.segment;
      for (std::size_t off = 0; off < slot.length && seg > 0; off += seg) {
        const std::size_t n = std::min(seg, slot.length - off);
        handle_datagram(ByteSpan(slot.buffer.data() + off, n), slot.source, slot.local);
      }
    }
    if (*got < rx_slots_.size()) break;
  }
  process_touched();
  wait_readable();
}

void EndpointCore::handle_datagram(ByteSpan data, const Udp::endpoint& from,
                                   const std::optional<asio::ip::address>& local_ip) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kScidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (!server || data.size() < 1200) return;
    std::array<std::uint8_t, 256> buf;
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused;
    crypto::random_bytes(std::span<std::uint8_t>(&unused, 1));
    auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                  vc.dcidlen, versions, 1);
    if (n > 0) send_now(from, local_ip, ByteSpan(buf.data(), static_cast<std::size_t>(n)));
    return;
  }
  if (rv != 0) return;
  if (auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
    auto c = it->second;
    c->on_packet(data, from, local_ip);
    return;
  }
  if (server) accept_new(data, from, local_ip);
}

void EndpointCore::accept_new(ByteSpan data, const Udp::endpoint& from,
                              const std::optional<asio::ip::address>& local_ip) {
  if (closed_ || !tls) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  // A refusal before any handshake: an Initial with CONNECTION_CLOSE.
  auto refuse = [&] {
    std::array<std::uint8_t, 1200> buf;
    auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid,
                                                  NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (n > 0) send_now(from, local_ip, ByteSpan(buf.data(), static_cast<std::size_t>(n)));
  };
  if (!serving_) return refuse();
  if (conn_count.load() >= options.max_connections) return;
  ngtcp2_cid odcid;
  const ngtcp2_cid* retried = nullptr;
  const auto* addr = reinterpret_cast<const ngtcp2_sockaddr*>(from.data());
  const auto addrlen = static_cast<ngtcp2_socklen>(from.size());
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret.data(), secret.size(),
                                         hd.version, addr, addrlen, &hd.dcid, 10'000'000'000ull, now_ts()) != 0)
      return;
    retried = &odcid;
  } else if (options.require_address_validation) {
    ngtcp2_cid scid;
    scid.datalen = kScidLen;
    crypto::random_bytes(std::span<std::uint8_t>(scid.data, kScidLen));
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    auto tokenlen = ngtcp2_crypto_generate_retry_token(token.data(), secret.data(), secret.size(), hd.version, addr,
                                                       addrlen, &scid, &hd.dcid, now_ts());
    if (tokenlen < 0) return;
    std::array<std::uint8_t, 1452> buf;
    auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                       static_cast<std::size_t>(tokenlen));
    if (n > 0) send_now(from, local_ip, ByteSpan(buf.data(), static_cast<std::size_t>(n)));
    return;
  } else {
    // A token of another kind (or none) is ignored.
    hd.token.len = 0;
  }
  if (admit && !admit(from)) return refuse();
  auto c = std::make_shared<Conn>(shared_from_this(), true);
  if (!c->init_server(hd, retried, from, local_ip)) {
    for (auto& k : c->cids) by_cid_.erase(k);
    remove_peer(from);
    return;
  }
  conn_count.fetch_add(1);
  c->on_packet(data, from, local_ip);
}

void EndpointCore::process_touched() {
  processing_.swap(touched_);
  for (auto& c : processing_) {
    c->touched = false;
    c->deliver_datagrams();
    c->write_out();
    c->update_timer();
  }
  processing_.clear();
  flush_tx();
  if (!touched_.empty()) post_process();
}

void EndpointCore::touch(const std::shared_ptr<Conn>& c) {
  if (c->touched) return;
  c->touched = true;
  touched_.push_back(c);
}

void EndpointCore::flush_soon(std::shared_ptr<Conn> c) {
  bool post = false;
  {
    std::unique_lock lock(pending_m_);
    pending_.push_back(std::move(c));
    post = !pending_posted_;
    pending_posted_ = true;
  }
  if (!post) return;
  asio::post(strand, [self = shared_from_this()] {
    {
      std::unique_lock lock(self->pending_m_);
      self->pending_work_.swap(self->pending_);
      self->pending_posted_ = false;
    }
    for (auto& c : self->pending_work_) {
      c->flush_queued.store(false);
      self->touch(c);
    }
    self->pending_work_.clear();
    if (!self->closed_) self->process_touched();
  });
}

void EndpointCore::post_process() {
  if (process_posted_) return;
  process_posted_ = true;
  asio::post(strand, [self = shared_from_this()] {
    self->process_posted_ = false;
    if (!self->closed_) self->process_touched();
  });
}

void EndpointCore::register_cid(const CidKey& cid, const std::shared_ptr<Conn>& c) { by_cid_[cid] = c; }
void EndpointCore::unregister_cid(const CidKey& cid) { by_cid_.erase(cid); }

void EndpointCore::remove_conn(const std::shared_ptr<Conn>& c) {
  bool found = false;
  for (auto& k : c->cids) {
    auto it = by_cid_.find(k);
    if (it != by_cid_.end() && it->second == c) {
      by_cid_.erase(it);
      found = true;
    }
  }
  c->cids.clear();
  if (found) {
    remove_peer(c->remote);
    if (server) conn_count.fetch_sub(1);
  }
  if (client_conn == c) client_conn.reset();
  std::erase(accept_queue_, c);
}

void EndpointCore::add_peer(const Udp::endpoint& e) { ++peers_[e]; }
void EndpointCore::remove_peer(const Udp::endpoint& e) {
  auto it = peers_.find(e);
  if (it != peers_.end() && --it->second <= 0) peers_.erase(it);
}
bool EndpointCore::is_peer(const Udp::endpoint& e) const { return peers_.contains(e); }

void EndpointCore::handshake_completed(const std::shared_ptr<Conn>& c) {
  if (c->accepted_queued) return;
  c->accepted_queued = true;
  while (!accept_waiters_.empty()) {
    auto w = std::move(accept_waiters_.front());
    accept_waiters_.pop_front();
    if (!w.active()) continue;
    w.complete(Result<Link>(Link(make_quic_link(c))));
    return;
  }
  accept_queue_.push_back(c);
}

void EndpointCore::accept(Completion<Result<Link>> done) {
  while (!accept_queue_.empty()) {
    auto c = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    if (c->ended()) continue;
    done.complete(Result<Link>(Link(make_quic_link(c))));
    return;
  }
  if (closed_ || !serving_) {
    done.complete(unexpected(LinkError::connection("endpoint closed")));
    return;
  }
  accept_waiters_.push_back(std::move(done));
}

std::uint8_t* EndpointCore::next_packet() {
  if (tx_count_ == tx_.size()) {
    if (!tx_blocked_) flush_tx();
    if (tx_count_ == tx_.size()) return nullptr;
  }
  return tx_buf_.data() + tx_used_;
}

void EndpointCore::commit_packet(const Udp::endpoint& dest, const std::optional<asio::ip::address>& local_ip,
                                 std::size_t len) {
  auto& p = tx_[tx_count_++];
  p.dest = dest;
  p.local = local_ip;
  p.offset = tx_used_;
  p.len = len;
  tx_used_ += len;
}

void EndpointCore::send_now(const Udp::endpoint& dest, const std::optional<asio::ip::address>& local_ip,
                            ByteSpan data) {
  if (closed_) return;
  SendItem item{dest, data, local_ip, 0};
  (void)socket->try_send(std::span<const SendItem>(&item, 1));
}

namespace {

// A segmented send carries at most this many bytes (one IP packet's worth).
constexpr std::size_t kMaxSegmentedBytes = 65000;

// Items for the packets from `first` on: a run of packets to one peer with one
// size (the last may be shorter) becomes one item of several segments.
std::size_t batch_items(std::span<const TxPacket> tx, const Bytes& buf, std::size_t first, std::size_t max_segments,
                        std::array<SendItem, kTxBatch>& items, std::array<std::size_t, kTxBatch + 1>& starts) {
  std::size_t n = 0;
  std::size_t i = first;
  while (i < tx.size()) {
    const auto& head = tx[i];
    std::size_t total = head.len;
    std::size_t j = i + 1;
    while (j < tx.size() && j - i < max_segments && tx[j].len <= head.len &&
           total + tx[j].len <= kMaxSegmentedBytes && tx[j].dest == head.dest && tx[j].local == head.local) {
      total += tx[j].len;
      if (tx[j++].len < head.len) break;
    }
    items[n] = SendItem{head.dest, ByteSpan(buf.data() + head.offset, total), head.local, j - i > 1 ? head.len : 0};
    starts[n++] = i;
    i = j;
  }
  starts[n] = i;
  return n;
}

}  // namespace

void EndpointCore::flush_tx() {
  if (tx_blocked_ || tx_count_ == 0) return;
  std::array<SendItem, kTxBatch> items;
  std::array<std::size_t, kTxBatch + 1> starts;
  const std::span<const TxPacket> packets(tx_.data(), tx_count_);
  std::size_t done = 0;  // packets sent or given up
  bool blocked = false;
  while (done < tx_count_ && !blocked) {
    const std::size_t segments = socket->max_send_segments();
    const std::size_t n = batch_items(packets, tx_buf_, done, segments, items, starts);
    std::size_t sent = 0;  // items
    while (sent < n) {
      auto r = socket->try_send(std::span<const SendItem>(items.data() + sent, n - sent));
      if (r) {
        sent += *r;
        continue;
      }
      if (r.error() == asio::error::would_block) {
        blocked = true;
        break;
      }
      // A socket that gave up segmented sends takes the same packets one by one.
      if (items[sent].segment > 0 && socket->max_send_segments() < segments) break;
      ++sent;  // an unreachable peer costs only its own packets
    }
    done = starts[sent];
  }
  if (done < tx_count_) {
    if (done > 0) {
      const std::size_t base = tx_[done].offset;
      std::memmove(tx_buf_.data(), tx_buf_.data() + base, tx_used_ - base);
      for (std::size_t i = done; i < tx_count_; ++i) {
        tx_[i - done] = std::move(tx_[i]);
        tx_[i - done].offset -= base;
      }
      tx_count_ -= done;
      tx_used_ -= base;
    }
    tx_blocked_ = true;
    socket->async_wait_writable([self = shared_from_this()](std::error_code) {
      asio::dispatch(self->strand, [self] {
        self->tx_blocked_ = false;
        if (self->closed_) return;
        self->flush_tx();
        auto list = std::move(self->want_write_);
        self->want_write_.clear();
        for (auto& c : list) {
          c->write_out();
          c->update_timer();
        }
        self->flush_tx();
      });
    });
    return;
  }
  tx_count_ = 0;
  tx_used_ = 0;
}

void EndpointCore::want_write(const std::shared_ptr<Conn>& c) {
  if (std::find(want_write_.begin(), want_write_.end(), c) == want_write_.end()) want_write_.push_back(c);
}

}  // namespace korvan::quic::detail

namespace korvan::quic {

using detail::Completion;
using detail::EndpointCore;

ServerEndpoint::ServerEndpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {
  if (core_) core_->add_handle();
}

ServerEndpoint& ServerEndpoint::operator=(ServerEndpoint&& o) noexcept {
  if (this != &o) {
    if (core_) core_->drop_handle();
    core_ = std::move(o.core_);
  }
  return *this;
}

ServerEndpoint::~ServerEndpoint() {
  if (core_) core_->drop_handle();
}

asio::awaitable<Result<Link>> ServerEndpoint::accept() {
  auto core = core_;
  return detail::on_strand<Result<Link>>(
      core->strand, [core](Completion<Result<Link>> done) { core->accept(std::move(done)); },
      unexpected(detail::cancelled_error()));
}

Udp::endpoint ServerEndpoint::local_endpoint() const { return core_->local; }
std::size_t ServerEndpoint::connection_count() const { return core_->conn_count.load(); }

void ServerEndpoint::close(std::uint32_t code, std::string_view reason) {
  asio::post(core_->strand, [core = core_, code, r = Bytes(as_bytes(reason).begin(), as_bytes(reason).end())] {
    core->stop_serving(code, r);
  });
}

void ServerEndpoint::set_admission(std::function<bool(const Udp::endpoint&)> admit) {
  asio::post(core_->strand, [core = core_, a = std::move(admit)]() mutable { core->admit = std::move(a); });
}

Udp::endpoint ClientEndpoint::local_endpoint() const { return core_->local; }

namespace {

std::shared_ptr<EndpointCore> make_server_core(std::shared_ptr<DatagramSocket> socket, std::shared_ptr<ServerTls> tls,
                                               ServerOptions options) {
  auto core = std::make_shared<EndpointCore>(std::move(socket), true);
  core->tls = std::move(tls);
  core->options = std::move(options);
  core->start();
  return core;
}

expected<std::shared_ptr<ServerTls>, LinkError> make_tls(const identity::Identity& id) {
  auto cert = server_cert(id);
  if (!cert) return unexpected(cert.error());
  return server_config(cert->cert_der, cert->pkcs8_der);
}

}  // namespace

ServerEndpoint server_endpoint_on(std::shared_ptr<DatagramSocket> socket, std::shared_ptr<ServerTls> tls,
                                  ServerOptions options) {
  return ServerEndpoint(make_server_core(std::move(socket), std::move(tls), std::move(options)));
}

expected<ServerEndpoint, LinkError> server_endpoint(const asio::any_io_executor& ex, const identity::Identity& id,
                                                    const Udp::endpoint& address, ServerOptions options) {
  auto tls = make_tls(id);
  if (!tls) return unexpected(tls.error());
  auto sock = UdpSocket::bind(ex, address);
  if (!sock) return unexpected(LinkError::io_error(sock.error()));
  return server_endpoint_on(std::move(*sock), std::move(*tls), std::move(options));
}

expected<SplitEndpoint, LinkError> server_endpoint_split(const asio::any_io_executor& ex,
                                                         const identity::Identity& id, const Udp::endpoint& address,
                                                         ServerOptions options) {
  auto tls = make_tls(id);
  if (!tls) return unexpected(tls.error());
  auto sock = UdpSocket::bind(ex, address);
  if (!sock) return unexpected(LinkError::io_error(sock.error()));
  auto split = direct::SplitSocket::create(std::shared_ptr<DatagramSocket>(std::move(*sock)));
  auto core = make_server_core(split, std::move(*tls), std::move(options));
  // Asked on the endpoint's strand, where the receive path runs.
  std::weak_ptr<EndpointCore> weak = core;
  split->set_quic_peer_check([weak](const Udp::endpoint& e) {
    auto core = weak.lock();
    return core && core->is_peer(e);
  });
  return SplitEndpoint{ServerEndpoint(core), std::move(split)};
}

asio::awaitable<Result<Connected>> connect_over(std::shared_ptr<DatagramSocket> socket, Udp::endpoint server,
                                                std::optional<std::string> expected_fingerprint,
                                                ClientOptions options) {
  auto core = std::make_shared<EndpointCore>(std::move(socket), false);
  core->start();
  ClientEndpoint handle(core);
  core->add_handle();
  struct Drop {
    std::shared_ptr<EndpointCore> core;
    ~Drop() { core->drop_handle(); }
  } drop{core};
  auto conn = std::make_shared<detail::Conn>(core, false);
  // Built outside the co_await: GCC 12 destroys temporaries of a co_await
  // operand twice.
  auto op = detail::on_strand<Result<void>>(
      core->strand,
      [core, conn, server, fp = expected_fingerprint, options](Completion<Result<void>> done) mutable {
        auto init = conn->init_client(server, std::move(fp), options);
        if (!init) {
          done.complete(init);
          return;
        }
        core->client_conn = conn;
        conn->write_out();
        conn->update_timer();
        core->flush_tx();
        conn->wait_handshake(std::move(done));
      },
      unexpected(LinkError::connect("operation cancelled")));
  auto r = co_await std::move(op);
  if (!r) {
    conn->close_from_user(0, {});
    auto err = r.error();
    if (err.kind == LinkError::Kind::Connect && err.text.find("korvan-server-key-changed") != std::string::npos) {
      auto seen = conn->pin ? conn->pin->seen() : std::nullopt;
      co_return unexpected(LinkError::server_key_changed(expected_fingerprint.value_or(""),
                                                         seen ? identity::fingerprint(seen->bytes()) : ""));
    }
    co_return unexpected(err);
  }
  auto seen = conn->pin->seen();
  if (!seen) {
    conn->close_from_user(0, {});
    co_return unexpected(LinkError::tls("server showed no key"));
  }
  Link link(detail::make_quic_link(conn));
  co_return Connected{std::move(handle), std::move(link), *seen};
}

asio::awaitable<Result<Connected>> connect(Udp::endpoint server, std::optional<std::string> expected_fingerprint,
                                           ClientOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const Udp::endpoint any(server.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                   : asio::ip::address(asio::ip::address_v4::any()),
                          0);
  auto sock = UdpSocket::bind(ex, any);
  if (!sock) co_return unexpected(LinkError::io_error(sock.error()));
  auto op = connect_over(std::move(*sock), server, std::move(expected_fingerprint), std::move(options));
  co_return co_await std::move(op);
}

asio::awaitable<Result<Connected>> connect(Udp::endpoint server, std::optional<std::string> expected_fingerprint) {
  return connect(server, std::move(expected_fingerprint), ClientOptions{});
}

}  // namespace korvan::quic

namespace korvan::tls {

link::Result<std::array<std::uint8_t, 32>> auth_exporter(const link::Link& l) {
  if (!l || l.kind() != link::Link::Kind::Quic) return unexpected(link::LinkError::tls("TLS exporter not available"));
  auto v = l.impl().auth_exporter();
  if (!v) return unexpected(link::LinkError::tls("TLS exporter not available"));
  return *v;
}

}  // namespace korvan::tls
