// The endpoint's driver: socket waits, the batches of packets in and out,
// and the one timer that serves every connection's expiry. Only this file
// reads the clock.
#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "quic_endpoint.hpp"

namespace korvan::quic::detail {

namespace {

// Receive buffers: a server reads more at once than a client.
constexpr std::size_t kServerRecvSlots = 32;
constexpr std::size_t kClientRecvSlots = 8;
// Room for one datagram, or for a merged run of them.
constexpr std::size_t kRecvBuffer = 2048;
constexpr std::size_t kMergedRecvBuffer = 65536;
// Batches read before the connections write: more would delay what they send.
constexpr int kRecvRounds = 16;
// What falls due this soon with nothing waiting to be sent is the pacing of
// packets already gone; the transport's own timers have this granularity anyway.
constexpr ngtcp2_tstamp kTimerSlack = 1'000'000;
// Handshake datagrams taken per pass, between which the open connections'
// packets are read and written: one, as a new client's first flight costs a
// call's voice a third of a millisecond of crypto.
constexpr std::size_t kHandshakesPerPass = 1;
// Rounds of a pass over the connections touched while it runs; the rest
// are left to the next pass.
constexpr int kTouchedRounds = 3;

}  // namespace

void EndpointCore::start() {
  if (auto l = socket_->local_endpoint()) local_ = *l;
  timer_ = clock_->timer(strand_);
  const std::size_t slots = server_ ? kServerRecvSlots : kClientRecvSlots;
  const std::size_t size = socket_->max_recv_segments() > 1 ? kMergedRecvBuffer : kRecvBuffer;
  rx_bufs_.assign(slots, Bytes(size));
  for (auto& b : rx_bufs_) rx_slots_.push_back(net::RecvSlot{b, {}, 0, 0, {}});
  tx_.resize(kTxBatch);
  tx_buf_.resize(kTxBatch * kMaxPacket);
  net::Teardown::enrol(strand_, weak_from_this());
  asio::dispatch(strand_, [self = shared_from_this()] { self->wait_readable(); });
}

void EndpointCore::wait_readable() {
  if (closed_ || reading_) return;
  reading_ = true;
  socket_->async_wait_readable([self = shared_from_this()](std::error_code ec) {
    asio::dispatch(self->strand_, [self, ec] {
      self->reading_ = false;
      self->on_readable(ec);
    });
  });
}

void EndpointCore::on_readable(std::error_code ec) {
  if (closed_) return;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
  const auto ts = now();
  for (int round = 0; round < kRecvRounds; ++round) {
    auto got = socket_->try_recv(rx_slots_);
    if (!got) break;
    for (std::size_t i = 0; i < *got; ++i) {
      auto& slot = rx_slots_[i];
      const std::size_t seg = slot.segment == 0 ? slot.length : slot.segment;
      for (std::size_t off = 0; off < slot.length && seg > 0; off += seg) {
        const std::size_t n = std::min(seg, slot.length - off);
        const ByteSpan d(slot.buffer.data() + off, n);
        if (server_) {
          bool hold = false;
          if (auto c = past_handshake(d, hold)) {
            c->on_packet(d, slot.source, slot.local, ts);
            touch(c);
            continue;
          }
          if (hold) {
            handshake_rx_.push(net::network_prefix(slot.source.address()),
                               HeldDatagram{Bytes(d.begin(), d.end()), slot.source, slot.local});
            continue;
          }
        }
        handle_datagram(d, slot.source, slot.local, ts);
      }
    }
    if (*got < rx_slots_.size()) break;
  }
  process_touched();
  post_handshakes();
  wait_readable();
}

std::shared_ptr<Conn> EndpointCore::past_handshake(ByteSpan data, bool& hold) const {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kScidLen) != 0) return nullptr;
  auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen));
  if (it != by_cid_.end() && it->second->phase() != Phase::handshaking) return it->second;
  hold = true;
  return nullptr;
}

void EndpointCore::post_handshakes() {
  if (handshakes_posted_ || handshake_rx_.empty() || closed_) return;
  handshakes_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->handshakes_posted_ = false;
    self->handle_handshakes();
  });
}

void EndpointCore::handle_handshakes() {
  if (closed_) return;
  const auto ts = now();
  for (std::size_t i = 0; i < kHandshakesPerPass && !handshake_rx_.empty(); ++i) {
    auto d = handshake_rx_.pop();
    handle_datagram(d.data, d.from, d.local, ts);
  }
  process_touched();
  post_handshakes();
}

void EndpointCore::wait_writable() {
  socket_->async_wait_writable([self = shared_from_this()](std::error_code) {
    asio::dispatch(self->strand_, [self] {
      self->tx_blocked_ = false;
      if (self->closed_) return;
      self->flush_tx();
      for (auto& c : std::exchange(self->write_blocked_, {})) self->touch(c);
      self->process_touched();
    });
  });
}

void EndpointCore::touch(const std::shared_ptr<Conn>& c) {
  if (c->marks().touched) return;
  c->marks().touched = true;
  touched_.push_back(c);
}

void EndpointCore::process_touched() {
  if (closed_) return;
  const auto ts = now();
  // Connections touched during the pass, those a datagram handed out in it
  // was sent on to, are written in it too: voice waits for no other turn.
  for (int round = 0; round < kTouchedRounds && !touched_.empty(); ++round) {
    processing_.swap(touched_);
    for (auto& c : processing_) {
      c->marks().touched = false;
      c->deliver_datagrams();
      c->write_out(ts);
      schedule(c, ts);
    }
    processing_.clear();
  }
  flush_tx();
  arm_timer();
  if (!touched_.empty()) post_process();
}

void EndpointCore::post_process() {
  if (process_posted_) return;
  process_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->process_posted_ = false;
    self->process_touched();
  });
}

// Any thread: one strand pass writes every connection that asked before it
// ran, and their packets leave together.
void EndpointCore::wake(const std::shared_ptr<Conn>& c) {
  // On the strand (a datagram sent on where another was read) the pass
  // under way takes it; a pass is posted in case none is.
  if (strand_.running_in_this_thread()) {
    touch(c);
    return post_process();
  }
  if (runtime_gone()) return;
  if (c->marks().wake_queued.load(std::memory_order_relaxed) || c->marks().wake_queued.exchange(true)) return;
  bool post = false;
  {
    std::unique_lock lock(woken_m_);
    woken_.push_back(c);
    post = !woken_posted_;
    woken_posted_ = true;
  }
  if (!post) return;
  asio::post(strand_, [self = shared_from_this()] {
    {
      std::unique_lock lock(self->woken_m_);
      self->woken_work_.swap(self->woken_);
      self->woken_posted_ = false;
    }
    for (auto& c : self->woken_work_) {
      c->marks().wake_queued.store(false);
      self->touch(c);
    }
    self->woken_work_.clear();
    self->process_touched();
  });
}

// ---- the timer ----

void EndpointCore::schedule(const std::shared_ptr<Conn>& c, ngtcp2_tstamp ts) {
  ngtcp2_tstamp at = c->expiry();
  if (at == kNever) return;
  if (!c->send_waits() && c->phase() <= Phase::open) at = std::max(at, ts + kTimerSlack);
  // An entry that fires no later than needed stays: at worst it wakes early
  // and the connection is looked at again.
  if (c->marks().scheduled <= at) return;
  c->marks().scheduled = at;
  // Superseded entries wait for their time, and a busy connection leaves
  // many behind (its idle time-out, its next keep-alive): sweep them out
  // before they outnumber the live ones, so that the heap stays as large as
  // the connections.
  if (due_.size() >= 2 * conns_.size() + 64) {
    std::erase_if(due_, [](const Due& d) {
      auto live = d.conn.lock();
      return !live || live->marks().scheduled != d.at;
    });
    if (due_.capacity() > 4 * due_.size() + 64) due_.shrink_to_fit();
    std::make_heap(due_.begin(), due_.end(), std::greater<>());
  }
  due_.push_back(Due{at, c});
  std::push_heap(due_.begin(), due_.end(), std::greater<>());
}

void EndpointCore::arm_timer() {
  if (closed_ || due_.empty()) return;
  const ngtcp2_tstamp at = due_.front().at;
  if (timer_at_ <= at) return;
  timer_at_ = at;
  timer_->arm(from_ts(at), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->on_timer();
  });
}

void EndpointCore::on_timer() {
  timer_at_ = kNever;
  if (closed_) return;
  const auto ts = now();
  while (!due_.empty() && due_.front().at <= ts) {
    std::pop_heap(due_.begin(), due_.end(), std::greater<>());
    Due d = std::move(due_.back());
    due_.pop_back();
    auto c = d.conn.lock();
    if (!c || c->marks().scheduled != d.at) continue;  // superseded by an earlier entry
    c->marks().scheduled = kNever;
    c->on_expiry(ts);
    touch(c);
  }
  process_touched();
  arm_timer();
}

}  // namespace korvan::quic::detail
