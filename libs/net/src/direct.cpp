#include "coro_warnings.hpp"
#include "korvan/net/direct.hpp"

#include <asio/post.hpp>
#include <cstring>
#include <deque>
#include <fmt/format.h>

#include "completion.hpp"
#include "korvan/net/teardown.hpp"
#include "korvan/net/udp_socket.hpp"

namespace korvan::direct {

namespace detail {

using R = std::optional<SideItem>;

// The queue between the receive path (one producer) and the WebRTC side.
struct SideState {
  std::mutex m;
  std::deque<SideItem> items;
  std::size_t capacity = 1;
  bool closed = false;         // the sending end was replaced or the socket is gone
  bool receiver_gone = false;
  net::detail::Completion<R> waiter;
  asio::any_io_executor ex;
  std::shared_ptr<void> runtime_end;  // under m

  // Puts without waiting; false when the item was dropped.
  bool push(SideItem item) {
    std::unique_lock lock(m);
    if (closed || receiver_gone) return false;
    if (waiter) {
      R r = std::move(item);
      auto w = std::move(waiter);
      waiter = {};
      if (w.complete(r)) return true;
      item = std::move(*r);
    }
    if (items.size() >= capacity) return false;
    items.push_back(std::move(item));
    return true;
  }

  void close() {
    std::unique_lock lock(m);
    closed = true;
    if (waiter && items.empty()) {
      auto w = std::move(waiter);
      waiter = {};
      w.complete(R{});
    }
  }
};

}  // namespace detail

bool is_stun_binding_request(ByteSpan data) {
  return data.size() >= 20 && data[0] == 0x00 && data[1] == 0x01 && data[4] == 0x21 && data[5] == 0x12 &&
         data[6] == 0xA4 && data[7] == 0x42;
}

bool is_dtls_client_hello(ByteSpan data) {
  // Record header (13 bytes: type 22, version, epoch, sequence, length), then msg_type 1.
  return data.size() > 13 && data[0] == 22 && data[13] == 1;
}

namespace {

// The first byte of STUN (0-3) and DTLS (20-63) records (RFC 7983): the only
// traffic that counts as the peer still talking WebRTC.
bool looks_like_webrtc(ByteSpan data) {
  if (data.empty()) return false;
  return data[0] <= 3 || (data[0] >= 20 && data[0] <= 63);
}

// QUIC's long and short headers (RFC 9000 17, RFC 9443); 128-191 is RTP's.
bool looks_like_quic(ByteSpan data) {
  return !data.empty() && data[0] >= 64 && (data[0] < 128 || data[0] >= 192);
}

}  // namespace

SideReceiver::SideReceiver(std::shared_ptr<detail::SideState> s) : s_(std::move(s)) {}

SideReceiver::~SideReceiver() {
  std::unique_lock lock(s_->m);
  s_->receiver_gone = true;
  s_->items.clear();
}

std::optional<SideItem> SideReceiver::try_recv() {
  std::unique_lock lock(s_->m);
  if (s_->items.empty()) return std::nullopt;
  auto item = std::move(s_->items.front());
  s_->items.pop_front();
  return item;
}

std::size_t SideReceiver::size() const {
  std::unique_lock lock(s_->m);
  return s_->items.size();
}

asio::awaitable<std::optional<SideItem>> SideReceiver::recv() {
  auto ex = co_await asio::this_coro::executor;
  auto s = s_;
  // Built outside the co_await: GCC 12 destroys temporaries of a co_await
  // operand twice.
  auto op = net::detail::initiate<detail::R>(
      ex,
      [s, ex](net::detail::Completion<detail::R> done) {
        std::unique_lock lock(s->m);
        if (!s->items.empty()) {
          detail::R r = std::move(s->items.front());
          s->items.pop_front();
          lock.unlock();
          done.complete(r);
          return;
        }
        if (s->closed) {
          lock.unlock();
          done.complete(detail::R{});
          return;
        }
        // The waiting task may hold the receiver, and so the queue that holds
        // its wait: the queue ends with the task's runtime.
        if (!s->runtime_end)
          s->runtime_end = net::Teardown::on_end(ex, [weak = std::weak_ptr(s)] {
            if (auto state = weak.lock()) state->close();
          });
        s->waiter = std::move(done);
      },
      detail::R{});
  co_return co_await std::move(op);
}

SideSender::SideSender(std::shared_ptr<detail::SideState> s) : s_(std::move(s)) {}
SideSender::~SideSender() { s_->close(); }
bool SideSender::push(SideItem item) const { return s_->push(std::move(item)); }

SideQueue side_queue(std::size_t capacity) {
  auto s = std::make_shared<detail::SideState>();
  s->capacity = std::max<std::size_t>(capacity, 1);
  return SideQueue{std::make_unique<SideSender>(s), std::make_unique<SideReceiver>(s)};
}

SplitSocket::SplitSocket(std::shared_ptr<net::DatagramSocket> inner)
    : inner_(std::move(inner)), clock_(korvan::system_clock()) {}

SplitSocket::~SplitSocket() {
  std::unique_lock lock(slot_mutex_);
  if (side_) side_->close();
}

expected<std::shared_ptr<SplitSocket>, std::error_code> SplitSocket::create(Udp::socket socket) {
  auto inner = net::UdpSocket::wrap(std::move(socket));
  if (!inner) return unexpected(inner.error());
  return std::make_shared<SplitSocket>(std::move(*inner));
}

std::shared_ptr<SplitSocket> SplitSocket::create(std::shared_ptr<net::DatagramSocket> inner) {
  return std::make_shared<SplitSocket>(std::move(inner));
}

std::unique_ptr<SideReceiver> SplitSocket::subscribe(std::size_t capacity) {
  auto s = std::make_shared<detail::SideState>();
  s->capacity = std::max<std::size_t>(capacity, 1);
  std::shared_ptr<detail::SideState> old;
  {
    std::unique_lock lock(slot_mutex_);
    old = std::exchange(side_, s);
  }
  if (old) old->close();
  return std::make_unique<SideReceiver>(std::move(s));
}

expected<std::size_t, std::error_code> SplitSocket::send_to(const Udp::endpoint& peer, ByteSpan data) {
  std::optional<asio::ip::address> local;
  {
    std::unique_lock lock(peers_mutex_);
    if (auto it = peers_.find(peer); it != peers_.end()) {
      local = it->second.local;
      if (it->second.established) it->second.last_used = clock_->now();
    }
  }
  net::SendItem item{peer, data, local, 0};
  auto r = inner_->try_send(std::span<const net::SendItem>(&item, 1));
  if (!r) return unexpected(r.error());
  return data.size();
}

void SplitSocket::forget(const Udp::endpoint& peer) {
  std::unique_lock lock(peers_mutex_);
  peers_.erase(peer);
}

void SplitSocket::established(const Udp::endpoint& peer) {
  std::unique_lock lock(peers_mutex_);
  if (auto it = peers_.find(peer); it != peers_.end()) {
    it->second.established = true;
    it->second.last_used = clock_->now();
  }
}

std::function<void(const Udp::endpoint&, ByteSpan)> SplitSocket::weak_sender() {
  std::weak_ptr<SplitSocket> weak = shared_from_this();
  return [weak](const Udp::endpoint& peer, ByteSpan data) {
    if (auto s = weak.lock()) (void)s->send_to(peer, data);
  };
}

std::function<void(const Udp::endpoint&)> SplitSocket::weak_forgetter() {
  std::weak_ptr<SplitSocket> weak = shared_from_this();
  return [weak](const Udp::endpoint& peer) {
    if (auto s = weak.lock()) s->forget(peer);
  };
}

std::function<void(const Udp::endpoint&)> SplitSocket::weak_establisher() {
  std::weak_ptr<SplitSocket> weak = shared_from_this();
  return [weak](const Udp::endpoint& peer) {
    if (auto s = weak.lock()) s->established(peer);
  };
}

void SplitSocket::set_quic_peer_check(std::function<bool(const Udp::endpoint&)> check) {
  std::unique_lock lock(peers_mutex_);
  quic_peer_ = std::move(check);
}

void SplitSocket::set_clock(std::shared_ptr<korvan::Clock> clock) {
  std::unique_lock lock(peers_mutex_);
  clock_ = clock ? std::move(clock) : korvan::system_clock();
}

std::size_t SplitSocket::peer_count() const {
  std::unique_lock lock(peers_mutex_);
  return peers_.size();
}

bool SplitSocket::has_peer(const Udp::endpoint& peer) const {
  std::unique_lock lock(peers_mutex_);
  return peers_.contains(peer);
}

std::string SplitSocket::debug_text() const {
  auto local = inner_->local_endpoint();
  std::string where = "None";
  if (local) {
    const auto& a = local->address();
    where = a.is_v6() ? fmt::format("Some([{}]:{})", a.to_string(), local->port())
                      : fmt::format("Some({}:{})", a.to_string(), local->port());
  }
  return fmt::format("SplitSocket {{ local: {}, .. }}", where);
}

void SplitSocket::purge_locked(std::chrono::steady_clock::time_point now) {
  std::erase_if(peers_, [&](const auto& kv) { return now - kv.second.last_used > kIdleForget; });
}

// Called with both locks held; true when the datagram went to the side queue.
bool SplitSocket::divert_locked(const net::RecvSlot& slot, std::chrono::steady_clock::time_point now) {
  ByteSpan data(slot.buffer.data(), slot.length);
  auto it = peers_.find(slot.source);
  if (it != peers_.end() && now - it->second.last_used > kIdleForget) {
    peers_.erase(it);
    it = peers_.end();
  }
  if (it != peers_.end() && !it->second.established && looks_like_quic(data)) {
    // A client whose address was claimed by a forged Binding Request.
    peers_.erase(it);
    return false;
  }
  if (it != peers_.end()) {
    it->second.local = slot.local;
    if (it->second.established && looks_like_webrtc(data)) it->second.last_used = now;
  } else {
    const bool starts = is_stun_binding_request(data) || is_dtls_client_hello(data);
    // The WebRTC side may let go of an address, answering a Binding Request,
    // just as its proving ClientHello makes a peer: the rest of that DTLS
    // handshake must still reach it, and QUIC has no use for DTLS.
    const bool dtls = data[0] >= 20 && data[0] <= 63;
    if (!starts && !dtls) return false;
    // A live QUIC connection keeps its peer: a spoofed binding request must
    // not take a client's traffic.
    if (quic_peer_ && quic_peer_(slot.source)) return false;
    if (starts) {
      if (peers_.size() >= kMaxPeers) purge_locked(now);
      if (peers_.size() >= kMaxPeers) return false;
      peers_.emplace(slot.source, Peer{slot.local, now});
    }
  }
  const std::size_t seg = slot.segment == 0 ? 1 : slot.segment;
  for (std::size_t off = 0; off < slot.length; off += seg) {
    const std::size_t n = std::min(seg, slot.length - off);
    side_->push(SideItem{slot.source, Bytes(data.begin() + off, data.begin() + off + n)});
  }
  return true;
}

expected<std::size_t, std::error_code> SplitSocket::try_recv(std::span<net::RecvSlot> slots) {
  for (;;) {
    auto got = inner_->try_recv(slots);
    if (!got) return got;
    const std::size_t n = *got;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      bool diverted = false;
      {
        std::unique_lock slot_lock(slot_mutex_);
        if (side_) {
          std::unique_lock peers_lock(peers_mutex_);
          diverted = divert_locked(slots[i], clock_->now());
        }
      }
      if (diverted) continue;
      // Only the details move; the bytes stay in their buffer.
      if (kept != i) std::swap(slots[kept], slots[i]);
      ++kept;
    }
    if (n == 0 || kept > 0) return kept;
  }
}

asio::any_io_executor SplitSocket::get_executor() { return inner_->get_executor(); }
void SplitSocket::async_wait_readable(WaitHandler done) { inner_->async_wait_readable(std::move(done)); }
void SplitSocket::async_wait_writable(WaitHandler done) { inner_->async_wait_writable(std::move(done)); }
expected<std::size_t, std::error_code> SplitSocket::try_send(std::span<const net::SendItem> items) {
  return inner_->try_send(items);
}
expected<Udp::endpoint, std::error_code> SplitSocket::local_endpoint() const { return inner_->local_endpoint(); }
std::size_t SplitSocket::max_send_segments() const { return inner_->max_send_segments(); }
std::size_t SplitSocket::max_recv_segments() const { return inner_->max_recv_segments(); }
bool SplitSocket::may_fragment() const { return inner_->may_fragment(); }
void SplitSocket::close() { inner_->close(); }

}  // namespace korvan::direct
