/*
 * Looks up each datagram's destination connection id and hands it to that connection; on a server,
 * an unknown id may open a new one once the address, place and admission checks pass. Connections
 * call back in here to register their ids, to report that they are established or ended, and to
 * place packets in a shared batch, asking packet_room for space and then calling packet_written.
 * flush_tx empties that batch, and when the socket blocks it keeps the rest until a writable wait
 * completes. Established connections meet accept() through two queues, one of connections and one
 * of waiters.
 */
#include "quic_endpoint.hpp"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <cstring>

#include "korvan/crypto/primitives.hpp"

namespace korvan::quic::detail {

// strand_ is declared before socket_, so it is initialised first and reads the executor from s
// before s is moved away. Reordering the members would break this.
EndpointCore::EndpointCore(std::shared_ptr<net::DatagramSocket> s, bool is_server, std::shared_ptr<korvan::Clock> clock)
    : strand_(asio::make_strand(s->get_executor())),
      socket_(std::move(s)),
      server_(is_server),
      clock_(clock ? std::move(clock) : korvan::system_clock()) {
  // Drawn afresh for each endpoint: it keys the Retry tokens, so a token verifies only at the
  // endpoint that issued it.
  crypto::random_bytes(secret_);
}

EndpointCore::~EndpointCore() { crypto::secure_zero(secret_); }

ngtcp2_tstamp EndpointCore::now() const { return to_ts(clock_->now()); }

void EndpointCore::set_server(std::shared_ptr<ServerTls> tls, ServerOptions options) {
  tls_ = std::move(tls);
  options_ = std::move(options);
}

// Left unset, admit_ lets every address through and known_ treats none as known.
void EndpointCore::set_admission(std::function<bool(const Udp::endpoint&)> admit) { admit_ = std::move(admit); }
void EndpointCore::set_known(std::function<bool(const asio::ip::address&)> known) { known_ = std::move(known); }

void EndpointCore::add_handle() { handles_.fetch_add(1); }

// fetch_sub returns the count before the drop, so 1 means the last handle. Shutdown touches strand
// state and is therefore posted, unless the runtime has gone, when abandon() does the closing.
void EndpointCore::drop_handle() {
  if (handles_.fetch_sub(1) == 1 && !runtime_gone()) asio::post(strand_, [self = shared_from_this()] {
      // A handle may have been added between the drop and this turn of the strand; the endpoint
      // then lives on.
      if (self->handles_.load() == 0) self->shutdown();
    });
}

void EndpointCore::shutdown() {
  if (closed_) return;
  const auto ts = now();
  // Iterates over a copy, because ended() erases from conns_ and would invalidate the loop if
  // closing a connection leads there.
  for (auto& c : std::vector<std::shared_ptr<Conn>>(conns_)) c->close_app(0, {}, ts);
  // The closing packets must leave before let_go closes the socket.
  flush_tx();
  let_go();
}

void EndpointCore::abandon() {
  // Set first, so that other threads asking runtime_gone() stop posting to the strand.
  gone_.store(true, std::memory_order_release);
  if (!closed_) let_go();
}

void EndpointCore::let_go() {
  // Set before anything is released: handlers that complete later see it and return without
  // touching the emptied state.
  closed_ = true;
  socket_->close();
  // Gone now: once the runtime is, even destroying it would reach into its freed services.
  if (timer_) timer_->cancel();
  timer_.reset();
  while (!accept_waiters_.empty())
    accept_waiters_.take_front().complete(unexpected(LinkError::connection("endpoint closed")));
  while (!accept_queue_.empty()) accept_queue_.pop_front();
  for (auto& c : std::vector<std::shared_ptr<Conn>>(conns_)) c->abandon();
  conns_.clear();
  by_cid_.clear();
  client_conn_.reset();
  touched_.clear();
  processing_.clear();
  write_blocked_.clear();
  woken_work_.clear();
  {
    // Only woken_ needs the lock, as wake() appends to it from any thread; the other lists belong
    // to the strand.
    std::unique_lock lock(woken_m_);
    woken_.clear();
  }
  due_.clear();
  handshake_rx_.clear();
}

void EndpointCore::stop_serving(std::uint32_t code, Bytes reason) {
  // From here accept_new answers new clients with a refusal and accept() fails at once.
  // Connections still queued for accept are in conns_ too, so the loop closes them before the
  // queue is dropped.
  serving_ = false;
  const auto ts = now();
  for (auto& c : std::vector<std::shared_ptr<Conn>>(conns_)) {
    c->close_app(code, reason, ts);
    touch(c);  // its closing period needs the timer
  }
  while (!accept_queue_.empty()) accept_queue_.pop_front();
  while (!accept_waiters_.empty())
    accept_waiters_.take_front().complete(unexpected(LinkError::connection("endpoint closed")));
  process_touched();
}

Result<void> EndpointCore::start_client(const std::shared_ptr<Conn>& c, const Udp::endpoint& server,
                                        std::optional<std::string> expected, const std::string& alpn) {
  const auto ts = now();
  auto init = c->init_client(server, std::move(expected), alpn, ts);
  if (!init) {
    // Entries in by_cid_ share ownership, so any id routed before the failure would keep the
    // connection alive. conns_ and the count are untouched until success and need no undoing.
    for (const auto& k : c->cids()) by_cid_.erase(k);
    return init;
  }
  client_conn_ = c;
  conns_.push_back(c);
  conn_count_.fetch_add(1);
  touch(c);
  process_touched();
  return {};
}

// ---- routing ----

void EndpointCore::handle_datagram(ByteSpan data, const Udp::endpoint& from,
                                   const std::optional<asio::ip::address>& local_ip, ngtcp2_tstamp ts) {
  ngtcp2_version_cid vc;
  // Short headers do not carry the length of their id, so kScidLen must match the length of the
  // ids this endpoint issues.
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kScidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (!server_ || data.size() < kMinInitialDatagram) return;
    std::array<std::uint8_t, 256> buf;
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused;
    crypto::random_bytes(std::span<std::uint8_t>(&unused, 1));
    // The ids are swapped: the client's source id becomes the destination of the reply.
    auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                  vc.dcidlen, versions, 1);
    if (n > 0) send_now(from, local_ip, ByteSpan(buf.data(), static_cast<std::size_t>(n)));
    return;
  }
  if (rv != 0) return;
  if (auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
    // A copy, not a reference into the map: on_packet may lead to unroute, which would destroy the
    // entry in use.
    auto c = it->second;
    c->on_packet(data, from, local_ip, ts);
    touch(c);
    return;
  }
  if (server_) accept_new(data, from, local_ip, ts);
}

// Keeps no state: the token binds the client's address, the version, the new scid, the original
// dcid and the time. The client's next Initial carries scid as its destination, which is what
// accept_new verifies the token against.
void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const Udp::endpoint& from,
                              const std::optional<asio::ip::address>& local_ip, ngtcp2_tstamp ts) {
  const auto* addr = reinterpret_cast<const ngtcp2_sockaddr*>(from.data());
  const auto addrlen = static_cast<ngtcp2_socklen>(from.size());
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  crypto::random_bytes(std::span<std::uint8_t>(scid.data, kScidLen));
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  auto tokenlen = ngtcp2_crypto_generate_retry_token(token.data(), secret_.data(), secret_.size(), hd.version, addr,
                                                     addrlen, &scid, &hd.dcid, ts);
  if (tokenlen < 0) return;
  std::array<std::uint8_t, kMaxPacket> buf;
  auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                     static_cast<std::size_t>(tokenlen));
  if (n > 0) send_now(from, local_ip, ByteSpan(buf.data(), static_cast<std::size_t>(n)));
}

// The ticket is empty when no place is given. conn_count_ covers open and unfinished connections
// alike: with max_connections at 100, the 100th may still get a place and the 101st is refused
// whatever its address.
net::Places::Ticket EndpointCore::take_handshake_place(const Udp::endpoint& from, ngtcp2_tstamp ts) {
  if (conn_count_.load() >= options_.max_connections) return {};
  const auto ip = from.address();
  return handshake_places_.take(ip, known_ && known_(ip), from_ts(ts));
}

void EndpointCore::accept_new(ByteSpan data, const Udp::endpoint& from,
                              const std::optional<asio::ip::address>& local_ip, ngtcp2_tstamp ts) {
  if (closed_ || !tls_) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  // A refusal before any handshake: an Initial with CONNECTION_CLOSE.
  auto refuse = [&] {
    std::array<std::uint8_t, kMinInitialDatagram> buf;
    auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid,
                                                  NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (n > 0) send_now(from, local_ip, ByteSpan(buf.data(), static_cast<std::size_t>(n)));
  };
  if (!serving_) return refuse();
  ngtcp2_cid odcid;
  const ngtcp2_cid* retried = nullptr;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    const auto* addr = reinterpret_cast<const ngtcp2_sockaddr*>(from.data());
    const auto addrlen = static_cast<ngtcp2_socklen>(from.size());
    const auto lifetime = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kRetryTokenLifetime).count());
    // Success fills odcid with the destination id of the client's first Initial, from before the
    // Retry, which init_server needs. A token that is forged or older than the lifetime gets no
    // answer.
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret_.data(), secret_.size(),
                                         hd.version, addr, addrlen, &hd.dcid, lifetime, ts) != 0)
      return;
    retried = &odcid;
  } else if (options_.require_address_validation) {
    // The address proves itself before anything is kept for it.
    return send_retry(hd, from, local_ip, ts);
  } else {
    // A token of another kind (or none) is ignored.
    hd.token.len = 0;
  }
  // A client without room hears so at once instead of waiting out its time-out.
  auto transport = options_.transport;
  // Changes only this connection's copy. Under pressure a timeout of 10 s with a patience of 3 s
  // becomes 3 s, while one of 2 s stays.
  if (handshake_places_.under_pressure())
    transport.handshake_timeout =
        std::min(transport.handshake_timeout, handshake_places_.rules().patience);
  // From here every way out must either give the place back or leave it in the connection's marks,
  // where handshake_over finds it.
  auto place = take_handshake_place(from, ts);
  if (!place.held()) return refuse();
  if (admit_ && !admit_(from)) {
    handshake_places_.give_back(place);
    return refuse();
  }
  auto c = std::make_shared<Conn>(*this, strand_, true, std::move(transport));
  if (!c->init_server(hd, retried, from, local_ip, ts)) {
    // The connection is not yet in conns_ or the counts, so ended() is not the way to undo it: its
    // ids, peer entry and place are taken back one by one.
    for (const auto& k : c->cids()) by_cid_.erase(k);
    peer_removed(from);
    handshake_places_.give_back(place);
    return;
  }
  // Counts, place and conns_ are set before on_packet, since handling the packet may lead to
  // established() or ended(), which undo them.
  conn_count_.fetch_add(1);
  handshakes_.fetch_add(1);
  c->marks().place = place;
  if (options_.send_budget) c->join_budget(*options_.send_budget);
  conns_.push_back(c);
  c->on_packet(data, from, local_ip, ts);
  touch(c);
}

// Reached from both established() and ended(); counted_out makes the count and the place go back
// once. Client connections took neither.
void EndpointCore::handshake_over(const std::shared_ptr<Conn>& c) {
  if (!c->server() || c->marks().counted_out) return;
  c->marks().counted_out = true;
  handshakes_.fetch_sub(1);
  handshake_places_.give_back(c->marks().place);
}

void EndpointCore::route(const CidKey& cid, const std::shared_ptr<Conn>& c) { by_cid_[cid] = c; }
void EndpointCore::unroute(const CidKey& cid) { by_cid_.erase(cid); }

void EndpointCore::ended(const std::shared_ptr<Conn>& c) {
  // A connection that ends during its handshake still holds its place.
  handshake_over(c);
  conn_count_.fetch_sub(1);
  std::erase(conns_, c);
  if (client_conn_ == c) client_conn_.reset();
  accept_queue_.erase_if([&](const auto& q) { return q == c; });
}

// Counts per address: with two connections from one address, the first removal leaves 1 and
// is_peer stays true; the second erases the entry.
void EndpointCore::peer_added(const Udp::endpoint& e) { ++peers_[e]; }
void EndpointCore::peer_removed(const Udp::endpoint& e) {
  auto it = peers_.find(e);
  if (it != peers_.end() && --it->second <= 0) peers_.erase(it);
}
bool EndpointCore::is_peer(const Udp::endpoint& e) const { return peers_.contains(e); }

void EndpointCore::established(const std::shared_ptr<Conn>& c) {
  handshake_over(c);
  // A repeated call must not offer the same connection to accept twice.
  if (c->marks().accepted) return;
  c->marks().accepted = true;
  while (!accept_waiters_.empty()) {
    auto w = accept_waiters_.take_front();
    // A waiter no longer active is dropped without using up the connection, which goes to the next
    // one or into the queue.
    if (!w.active()) continue;
    w.complete(Result<Link>(Link(make_quic_link(shared_from_this(), c))));
    return;
  }
  accept_queue_.push_back(c);
}

void EndpointCore::accept(Completion<Result<Link>> done) {
  while (!accept_queue_.empty()) {
    auto c = accept_queue_.take_front();
    if (c->over()) continue;
    done.complete(Result<Link>(Link(make_quic_link(shared_from_this(), c))));
    return;
  }
  // The waiters were already failed when serving ended, so one added now would have nothing to
  // complete it.
  if (closed_ || !serving_) {
    done.complete(unexpected(LinkError::connection("endpoint closed")));
    return;
  }
  accept_waiters_.push_back(std::move(done));
}

// ---- the send batch ----

std::uint8_t* EndpointCore::packet_room() {
  // Null means the batch is full and the socket blocked. The pointer holds only until the next
  // flush, which resets or shifts the buffer. There is room for kMaxPacket bytes as long as no
  // packet written exceeds that.
  if (tx_count_ == tx_.size()) {
    if (!tx_blocked_) flush_tx();
    if (tx_count_ == tx_.size()) return nullptr;
  }
  return tx_buf_.data() + tx_used_;
}

void EndpointCore::packet_written(const Udp::endpoint& dest, const std::optional<asio::ip::address>& local_ip,
                                  std::size_t len) {
  // The bytes must already lie where packet_room pointed. Lengths of 1200, 1200 and 300 get
  // offsets 0, 1200 and 2400, with no gaps, as merged sends require.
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
  // Goes past the batch, and a failed send is simply a lost datagram: nothing is kept to repeat
  // it.
  net::SendItem item{dest, data, local_ip, 0};
  (void)socket_->try_send(std::span<const net::SendItem>(&item, 1));
}

void EndpointCore::write_blocked(const std::shared_ptr<Conn>& c) {
  if (std::find(write_blocked_.begin(), write_blocked_.end(), c) == write_blocked_.end()) write_blocked_.push_back(c);
}

namespace {

// A segmented send carries at most this many bytes (one IP packet's worth).
constexpr std::size_t kMaxSegmentedBytes = 65000;

// Items for the packets from `first` on: a run of packets to one peer with one
// size (the last may be shorter) becomes one item of several segments.
std::size_t batch_items(std::span<const TxPacket> tx, const Bytes& buf, std::size_t first, std::size_t max_segments,
                        std::array<net::SendItem, kTxBatch>& items, std::array<std::size_t, kTxBatch + 1>& starts) {
  // Lengths 1200, 1200, 300, 1200 to one peer give two items: 2700 bytes in segments of 1200, then
  // 1200 bytes alone with segment 0. starts becomes 0, 3, 4.
  std::size_t n = 0;
  std::size_t i = first;
  while (i < tx.size()) {
    const auto& head = tx[i];
    std::size_t total = head.len;
    std::size_t j = i + 1;
    while (j < tx.size() && j - i < max_segments && tx[j].len <= head.len &&
           total + tx[j].len <= kMaxSegmentedBytes && tx[j].dest == head.dest && tx[j].local == head.local) {
      total += tx[j].len;
      // Segments are cut at a fixed size, so a shorter packet can only be the last of its run.
      if (tx[j++].len < head.len) break;
    }
    items[n] = net::SendItem{head.dest, ByteSpan(buf.data() + head.offset, total), head.local, j - i > 1 ? head.len : 0};
    starts[n++] = i;
    i = j;
  }
  // The extra entry marks the end, so starts[sent] is valid even when all n items were sent.
  starts[n] = i;
  return n;
}

}  // namespace

void EndpointCore::flush_tx() {
  if (tx_blocked_ || tx_count_ == 0) return;
  std::array<net::SendItem, kTxBatch> items;
  std::array<std::size_t, kTxBatch + 1> starts;
  const std::span<const TxPacket> packets(tx_.data(), tx_count_);
  std::size_t done = 0;  // packets sent or given up
  bool blocked = false;
  while (done < tx_count_ && !blocked) {
    // Read again each round: the limit can drop during a send, and the remaining packets are then
    // regrouped under the new one.
    const std::size_t segments = socket_->max_send_segments();
    const std::size_t n = batch_items(packets, tx_buf_, done, segments, items, starts);
    std::size_t sent = 0;  // items
    while (sent < n) {
      auto r = socket_->try_send(std::span<const net::SendItem>(items.data() + sent, n - sent));
      if (r) {
        sent += *r;
        continue;
      }
      if (r.error() == asio::error::would_block) {
        blocked = true;
        break;
      }
      // A socket that gave up segmented sends takes the same packets one by one.
      if (items[sent].segment > 0 && socket_->max_send_segments() < segments) break;
      ++sent;  // an unreachable peer costs only its own packets
    }
    // Turns the count of items back into a count of packets.
    done = starts[sent];
  }
  if (done < tx_count_) {
    if (done > 0) {
      // Moves the unsent packets to the front, with memmove as the ranges may overlap. With three
      // of 1200 bytes and one sent, base is 1200, the offsets become 0 and 1200, and tx_used_
      // falls to 2400.
      const std::size_t base = tx_[done].offset;
      std::memmove(tx_buf_.data(), tx_buf_.data() + base, tx_used_ - base);
      for (std::size_t i = done; i < tx_count_; ++i) {
        tx_[i - done] = std::move(tx_[i]);
        tx_[i - done].offset -= base;
      }
      tx_count_ -= done;
      tx_used_ -= base;
    }
    // Until the writable handler clears this, flush_tx returns at once, so only one such wait is
    // pending, while packet_room still fills what is left of the batch.
    tx_blocked_ = true;
    wait_writable();
    return;
  }
  tx_count_ = 0;
  tx_used_ = 0;
}

}  // namespace korvan::quic::detail
