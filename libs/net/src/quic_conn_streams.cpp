// The connection's streams and datagrams: what ngtcp2 reports about them and
// what the link asks of them.
#include <ngtcp2/ngtcp2_crypto.h>

#include <fmt/format.h>

#include "h3.hpp"
#include "korvan/crypto/primitives.hpp"
#include "quic_conn.hpp"

namespace korvan::quic::detail {
namespace {

// The code a stream's user sees: a WebTransport stream's peer speaks in
// WebTransport's codes.
std::uint64_t user_code(const Stream& s, std::uint64_t wire) {
  // Codes of other streams pass through as they came. A WebTransport code that from_http3_code
  // cannot map is shown raw, so the user still gets a number.
  if (!s.webtransport) return wire;
  auto c = h3::from_http3_code(wire);
  return c ? *c : wire;
}

}  // namespace

// ---- ngtcp2 events ----

int Conn::on_handshake_completed() {
  // exporter_ is filled before the release store makes the flag visible. auth_exporter() loads the
  // flag with acquire, so a thread that sees true also sees the finished bytes.
  exporter_ok_.store(export_auth(tls_.get(), exporter_), std::memory_order_release);
  // The phase changes before the host or the waiter hears of the handshake, so whoever they wake
  // already finds the connection open.
  enter(Phase::open, 0);
  refresh_limits();
  if (server_) {
    host_.established(shared_from_this());
  } else if (handshake_waiter_) {
    // Moved out and cleared first, so the waiter completes at most once and the slot is free while
    // its completion runs.
    auto w = std::move(handshake_waiter_);
    handshake_waiter_ = {};
    w.complete(Result<void>{});
  }
  return 0;
}

// The entry in streams_ keeps the stream reachable for ngtcp2's callbacks until on_stream_close
// erases it. A user may hold the shared pointer longer.
std::shared_ptr<Stream> Conn::make_stream(std::int64_t id, bool local) {
  auto s = std::make_shared<Stream>(id, local);
  streams_[id] = s;
  return s;
}

int Conn::on_stream_open(std::int64_t id) {
  // Streams opened from this side are already registered by try_open_waiters.
  if (ngtcp2_conn_is_local_stream(conn_, id)) return 0;
  auto s = make_stream(id, false);
  // The stream goes to the first accepter that still takes it: complete() returns false for one
  // that has left, and the next is tried. With none left it is parked for a later accept_stream.
  auto& waiters = s->bidi() ? accept_bidi_ : accept_uni_;
  while (!waiters.empty())
    if (waiters.take_front().complete(Result<std::shared_ptr<Stream>>(s))) return 0;
  (s->bidi() ? in_bidi_ : in_uni_).push_back(s);
  return 0;
}

int Conn::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
  rx_stream_data_ = true;
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second->rx_stopped) {
    // Data for a stream nobody reads any more: give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  auto& s = *it->second;
  s.received(data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  wake_stream(s);
  return 0;
}

// Reopens both the stream's and the connection's receive window by n bytes, since QUIC limits the
// peer by each. It is called when bytes leave the buffer, read or dropped, not when they arrive,
// so a slow reader holds the peer back. The write is asked for so that the new limits get sent.
void Conn::give_credit(Stream& s, std::size_t n) {
  if (n == 0 || !conn_ || over()) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id(), n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_write();
}

// Settles the waiting read, if there is an outcome for it. The order matters: buffered data comes
// first, then a reset, then the end, then the loss of the connection, so a reader gets all the
// data before it hears of a FIN. With none of these the reader stays in place until the next event
// calls here.
void Conn::wake_stream(Stream& s) {
  if (!s.reader) return;
  if (!s.reader.active()) {
    s.reader = {};
    return;
  }
  ReadResult r;
  if (auto data = s.take(s.reader_max)) {
    give_credit(s, data->size());
    r = ReadResult(std::move(data));
  } else if (s.rx_reset) {
    r = unexpected(LinkError::connection(fmt::format("stream reset by peer: error {}", user_code(s, *s.rx_reset))));
  } else if (s.rx_fin || s.rx_stopped) {
    // Remembered so that later reads are answered with the end straight away in stream_read.
    s.rx_end_seen = true;
    r = ReadResult(std::optional<Bytes>());
  } else if (over()) {
    r = unexpected(LinkError::connection("connection lost"));
  } else {
    return;
  }
  // The slot is emptied before completing, so a new read started by the completion is not wiped
  // out afterwards.
  auto w = std::move(s.reader);
  s.reader = {};
  w.complete(r);
}

int Conn::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto& s = *it->second;
  // Taken before acked() changes it: held_changed needs the old value to replace this stream's
  // share in the connection's total.
  const std::size_t held = s.held();
  const std::uint64_t fresh = s.acked(offset, len);
  // Clamped because the counter is unsigned: taking 50 from 30 would wrap to a huge value and keep
  // the writers waiting, while this gives 0.
  unacked_ -= std::min(unacked_, fresh);
  // Every acknowledged byte is progress for the budget, not only a whole
  // write's last: a large write to a slow path is taken all along.
  held_changed(held, s, fresh > 0);
  if (s.quiet()) settle_stopped(s);
  check_writers();
  return 0;
}

// The result is read once and the list emptied before the first completion, so all waiters get the
// same answer and one added meanwhile is not lost.
void Conn::settle_stopped(Stream& s) {
  if (s.stopped_waiters.empty()) return;
  auto r = s.delivery();
  auto waiters = std::move(s.stopped_waiters);
  s.stopped_waiters.clear();
  for (auto& w : waiters) w.complete(Result<void>(r));
}

// Releases all waiting writers, oldest first, once the unacknowledged bytes of the whole
// connection fit the send window again. The bytes may have been acknowledged on another stream
// than the writer's own.
void Conn::check_writers() {
  while (!writers_.empty() && unacked_ <= transport_.send_window) writers_.take_front().second.complete(Result<void>{});
}

int Conn::on_stream_close(std::int64_t id, std::optional<std::uint64_t> code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  // A copy of the pointer, since the erase below may drop the last other owner.
  auto s = it->second;
  streams_.erase(it);
  // The peer's STOP_SENDING is answered inside ngtcp2; its code comes with the close.
  const bool sends = s->local() || s->bidi();
  if (code && sends && !s->stop_code && !s->all_acked() && s->webtransport) s->stop_code = *code;
  const std::size_t held = s->held();
  // Bytes that will never be acknowledged now must leave the window too, or writers on other
  // streams would wait for them forever.
  unacked_ -= std::min(unacked_, s->close_send());
  held_changed(held, *s);
  settle_stopped(*s);
  // Closed with neither FIN nor reset seen: recorded as a reset with code 0, so a waiting reader
  // gets an error and not a clean end.
  if (!s->rx_fin && !s->rx_reset) s->rx_reset = 0;
  wake_stream(*s);
  // ngtcp2 does not raise the peer's stream limit by itself. Each closed stream of the peer gives
  // one slot back; without this the peer would run out of streams.
  if (!s->local()) {
    if (s->bidi())
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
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
  give_credit(s, s.drop_received());
  wake_stream(s);
  return 0;
}

int Conn::on_stop_sending(std::int64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto& s = *it->second;
  s.stop_code = code;
  ngtcp2_conn_shutdown_stream_write(conn_, id, code);
  settle_stopped(s);
  return 0;
}

int Conn::on_extend_streams(bool bidi) {
  try_open_waiters(bidi);
  return 0;
}

int Conn::on_extend_stream_data(std::int64_t id) {
  // The peer raised the stream's flow control limit, so data that was held back may go out now.
  auto it = streams_.find(id);
  if (it != streams_.end()) queue_send(*it->second);
  return 0;
}

int Conn::on_datagram(const std::uint8_t* data, std::size_t len) {
  dgram_in_.emplace_back(data, data + len);
  return 0;
}

int Conn::on_datagram_lost() {
  stat_dgrams_lost_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int Conn::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  cid->datalen = len;
  // The id must be filled in before the token is made, because the token is derived from the
  // host's secret and the id.
  crypto::random_bytes(std::span<std::uint8_t>(cid->data, len));
  const auto secret = host_.reset_secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  add_cid(cid->data, cid->datalen);
  return 0;
}

int Conn::on_remove_cid(const ngtcp2_cid* cid) {
  const CidKey key(cid->data, cid->datalen);
  host_.unroute(key);
  std::erase(cids_, key);
  return 0;
}

int Conn::on_stateless_reset() {
  // record() keeps the first close, so a reason noted earlier is not replaced.
  record(CloseInfo{CloseInfo::Kind::Reset, 0, {}, "reset by peer"});
  return 0;
}

// ---- datagrams ----

void Conn::deliver_datagrams() {
  if (dgram_in_.empty()) return;
  // Readers that wait get one each; the rest they take without waiting.
  std::vector<std::pair<Completion<Result<Bytes>>, Bytes>> handed;
  {
    // The lock covers only the queues. Completions run after it is released, since one that reads
    // again would take the same mutex.
    std::unique_lock lock(dgram_rx_m_);
    for (auto& d : dgram_in_) {
      dgram_rx_bytes_ += d.size();
      dgram_rx_.push_back(std::move(d));
    }
    // A full receive buffer gives up the oldest datagrams.
    while (dgram_rx_bytes_ > transport_.datagram_receive_buffer && !dgram_rx_.empty())
      dgram_rx_bytes_ -= dgram_rx_.take_front().size();
    while (!dgram_readers_.empty() && !dgram_rx_.empty()) {
      auto w = dgram_readers_.take_front();
      // A reader that has gone is dropped without using up a datagram.
      if (!w.active()) continue;
      dgram_rx_bytes_ -= dgram_rx_.front().size();
      handed.emplace_back(std::move(w), dgram_rx_.take_front());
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
  std::optional<Bytes> d(dgram_rx_.take_front());
  dgram_rx_bytes_ -= d->size();
  return d;
}

void Conn::read_datagram(Completion<Result<Bytes>> done) {
  std::unique_lock lock(dgram_rx_m_);
  // Datagrams already received are handed out even after the connection has ended; the error comes
  // only once the queue is empty.
  if (!dgram_rx_.empty()) {
    Bytes d = dgram_rx_.take_front();
    dgram_rx_bytes_ -= d.size();
    lock.unlock();
    done.complete(Result<Bytes>(std::move(d)));
    return;
  }
  // Checked under the lock: the end is marked before it takes the waiting readers.
  if (over()) {
    lock.unlock();
    done.complete(unexpected(LinkError::connection(ended_text())));
    return;
  }
  dgram_readers_.push_back(std::move(done));
}

// Success means queued, not sent: the datagram may still be pushed out by newer ones. With a limit
// of 3000 bytes, nothing in dgram_out_ and two of 1200 queued, a third makes 3600, so the oldest
// goes and 2400 stay.
Result<void> Conn::send_datagram(ByteSpan data) {
  if (over()) return unexpected(LinkError::connection("connection lost"));
  if (!peer_takes_datagrams_.load(std::memory_order_relaxed))
    return unexpected(LinkError::connection("datagrams not supported by peer"));
  if (data.size() > dgram_max_.load(std::memory_order_relaxed))
    return unexpected(LinkError::connection("datagram too large"));
  {
    std::unique_lock lock(dgram_tx_m_);
    dgram_tx_.push(data);
    // A full send buffer gives up the oldest datagrams not yet being written.
    while (dgram_tx_.bytes() + dgram_out_bytes_ > transport_.datagram_send_buffer && !dgram_tx_.empty())
      dgram_tx_.pop();
  }
  // Set after the datagram is queued and before the wake, so the write-out that sees the mark also
  // finds the datagram. Only datagrams are asked for, which spares the stream pass.
  asked_write_.fetch_or(kAskedDatagrams, std::memory_order_acq_rel);
  host_.wake(shared_from_this());
  return {};
}

std::size_t Conn::max_datagram_size() const {
  return peer_takes_datagrams_.load(std::memory_order_relaxed) && !over()
             ? dgram_max_.load(std::memory_order_relaxed)
             : 0;
}

std::optional<std::chrono::microseconds> Conn::rtt() const {
  const auto v = rtt_us_.load(std::memory_order_relaxed);
  // The value starts at -1, meaning no round trip has been measured.
  if (v < 0) return std::nullopt;
  return std::chrono::microseconds(v);
}

link::TransportStats Conn::transport_stats() const {
  // The counts are loaded one by one, so together they are not a snapshot of a single moment.
  constexpr auto r = std::memory_order_relaxed;
  return {stat_dgrams_lost_.load(r), stat_dgrams_sent_.load(r), stat_bytes_received_.load(r),
          stat_bytes_sent_.load(r)};
}

std::optional<std::array<std::uint8_t, 32>> Conn::auth_exporter() const {
  if (!exporter_ok_.load(std::memory_order_acquire)) return std::nullopt;
  return exporter_;
}

// ---- streams, as the link asks ----

void Conn::wait_handshake(Completion<Result<void>> done) {
  if (phase() == Phase::open) {
    done.complete(Result<void>{});
    return;
  }
  if (over()) {
    done.complete(unexpected(LinkError::connect(ended_text())));
    return;
  }
  handshake_waiter_ = std::move(done);
}

void Conn::try_open_waiters(bool bidi) {
  auto& q = bidi ? open_bidi_ : open_uni_;
  while (!q.empty()) {
    // Checked before a stream is opened, so an opener that has left does not use up one of the
    // limited stream ids.
    if (!q.front().active()) {
      q.pop_front();
      continue;
    }
    std::int64_t id = -1;
    const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                        : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    // The peer's limit is reached: the opener keeps its place at the front, and on_extend_streams
    // tries again when the limit grows.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    auto w = q.take_front();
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
  if (over()) {
    done.complete(unexpected(LinkError::connection(ended_text())));
    return;
  }
  (bidi ? open_bidi_ : open_uni_).push_back(std::move(done));
  // The new opener has queued behind earlier ones, so streams are handed out in the order they
  // were asked for.
  try_open_waiters(bidi);
}

void Conn::accept_stream(bool bidi, Completion<Result<std::shared_ptr<Stream>>> done) {
  auto& q = bidi ? in_bidi_ : in_uni_;
  // Streams that arrived before the connection ended can still be accepted, so this comes before
  // the test for the end.
  if (!q.empty()) {
    done.complete(Result<std::shared_ptr<Stream>>(q.take_front()));
    return;
  }
  if (over()) {
    done.complete(unexpected(LinkError::connection(ended_text())));
    return;
  }
  (bidi ? accept_bidi_ : accept_uni_).push_back(std::move(done));
}

void Conn::queue_send(Stream& s) {
  // The flag keeps a stream from standing in send_list_ twice.
  if (s.queued || s.closed) return;
  s.queued = true;
  send_list_.push_back(s.id());
  schedule_write();
}

void Conn::stream_write(std::shared_ptr<Stream> s, Bytes data, Completion<Result<void>> done) {
  // Tested first, so the writer learns the peer's code even when the stream or the connection has
  // ended since.
  if (s->stop_code) {
    done.complete(unexpected(
        LinkError::connection(fmt::format("sending stopped by peer: error {}", user_code(*s, *s->stop_code)))));
    return;
  }
  if (s->fin_requested || s->closed) {
    done.complete(unexpected(LinkError::connection(over() ? "connection lost" : "closed stream")));
    return;
  }
  if (over()) {
    done.complete(unexpected(LinkError::connection("connection lost")));
    return;
  }
  if (data.empty()) {
    done.complete(Result<void>{});
    return;
  }
  const std::size_t held = s->held();
  unacked_ += s->queue(std::move(data));
  held_changed(held, *s);
  queue_send(*s);
  // The data is taken whole whatever its size; only the completion waits. With a window of 100 and
  // 80 unacknowledged, a write of 50 makes 130, so its writer waits until 30 bytes are
  // acknowledged.
  if (unacked_ <= transport_.send_window)
    done.complete(Result<void>{});
  else
    writers_.push_back({std::move(s), std::move(done)});
}

void Conn::stream_finish(std::shared_ptr<Stream> s, Completion<Result<void>> done) {
  if (over()) {
    done.complete(unexpected(LinkError::connection("connection lost")));
    return;
  }
  if (s->fin_requested || s->closed || s->stop_code) {
    done.complete(unexpected(LinkError::connection("closed stream")));
    return;
  }
  s->fin_requested = true;
  // Queued even with no data left, because the FIN itself has to be sent. The caller is not kept
  // waiting for its delivery; stream_stopped reports that.
  queue_send(*s);
  done.complete(Result<void>{});
}

void Conn::stream_stopped(std::shared_ptr<Stream> s, Completion<Result<void>> done) {
  if (over() || s->quiet()) {
    done.complete(s->delivery());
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
  // A maximum of 0 is raised to 1, so a read that returns data always makes progress.
  s->reader_max = std::max<std::size_t>(max, 1);
  wake_stream(*s);
}

void Conn::stream_abort(std::shared_ptr<Stream> s, std::uint64_t code, bool read, bool write) {
  if (!conn_ || over() || s->closed) return;
  // A one-way stream opened here has nothing to receive, and one opened by the peer has nothing to
  // send, so each half is touched only where it exists.
  if (read && (!s->local() || s->bidi())) {
    s->rx_stopped = true;
    give_credit(*s, s->drop_received());
    ngtcp2_conn_shutdown_stream_read(conn_, s->id(), code);
  }
  if (write && (s->local() || s->bidi())) {
    ngtcp2_conn_shutdown_stream_write(conn_, s->id(), code);
    // A code the peer's STOP_SENDING left earlier is kept.
    s->stop_code = s->stop_code.value_or(code);
    settle_stopped(*s);
  }
  wake_stream(*s);
  schedule_write();
}

void Conn::stream_stop(std::shared_ptr<Stream> s) {
  // Worked out before rx_stopped is set below. It makes a second stop, or one after the FIN or the
  // close, do nothing more.
  const bool was_open = !(s->rx_stopped || s->rx_fin || s->closed);
  s->rx_stopped = true;
  if (!was_open) return;
  const std::size_t dropped = s->drop_received();
  if (conn_ && !over()) {
    ngtcp2_conn_shutdown_stream_read(conn_, s->id(), s->webtransport ? h3::to_http3_code(0) : 0);
    give_credit(*s, dropped);
  }
  // A read still waiting ends here with a clean end of stream, since rx_stopped is set and the
  // buffer was dropped.
  wake_stream(*s);
}

}  // namespace korvan::quic::detail
