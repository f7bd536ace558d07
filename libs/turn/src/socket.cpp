#include "coro_warnings.hpp"
#include "korvan/turn/socket.hpp"

#include <spdlog/spdlog.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstring>

namespace korvan::turn {

namespace {

using namespace std::chrono_literals;
using Udp = net::Udp;

// Waits until the socket is readable or the clock reaches `at`; true when readable.
asio::awaitable<bool> readable_before(Udp::socket& s, korvan::Clock& clock, korvan::TimePoint at) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = clock.timer(ex);
  struct State {
    std::mutex m;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&](auto handler) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto h = std::make_shared<std::optional<H>>(std::move(handler));
        // The first of the two wins; the loser's wake-up finds it done.
        auto win = [state] {
          std::unique_lock lock(state->m);
          return !std::exchange(state->done, true);
        };
        auto resume = [h](bool readable) {
          auto fn = std::move(**h);
          h->reset();
          std::move(fn)(readable);
        };
        auto give_up = [win, resume, &s] {
          if (!win()) return;
          std::error_code ec;
          s.cancel(ec);  // before resuming, which may start the next wait
          resume(false);
        };
        // A stop must not wait for a clock that may never move again; the
        // caller's next co_await then throws. Posted: resuming inside the
        // slot's handler would let the next wait replace it while it runs.
        if (slot.is_connected())
          slot.assign([give_up, ex](asio::cancellation_type) { asio::post(ex, give_up); });
        timer->arm(at, give_up);
        s.async_wait(Udp::socket::wait_read, [win, resume](std::error_code ec) {
          if (win()) resume(!ec);
        });
      },
      asio::use_awaitable);
  const bool readable = co_await std::move(op);
  timer->cancel();
  co_return readable;
}

asio::awaitable<void> sleep(korvan::Clock& clock, korvan::TimePoint at) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = clock.timer(ex);
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto h = std::make_shared<std::optional<H>>(std::move(handler));
        auto state = std::make_shared<std::atomic<bool>>(false);
        auto wake = [h, state] {
          if (state->exchange(true)) return;
          auto fn = std::move(**h);
          h->reset();
          std::move(fn)();
        };
        if (slot.is_connected())
          slot.assign([wake, ex](asio::cancellation_type) { asio::post(ex, wake); });
        timer->arm(at, wake);
      },
      asio::use_awaitable);
  co_await std::move(op);
}

asio::ip::address bind_address(const Address& server) {
  const auto a = server.address();
  if (a.is_v4()) {
    if ((a.to_v4().to_uint() >> 24) == 127) return asio::ip::address_v4::loopback();
    return asio::ip::address_v4::any();
  }
  if (a.to_v6().is_loopback()) return asio::ip::address_v6::loopback();
  return asio::ip::address_v6::any();
}

TurnError io_error(std::error_code ec) { return TurnError{TurnError::Kind::io, {}, ec}; }

}  // namespace

std::string TurnError::text() const {
  switch (kind) {
    case Kind::refused: return "TURN refused: " + detail;
    case Kind::no_answer: return "TURN server does not answer";
    case Kind::io: return "I/O: " + io.message();
    case Kind::no_server: return detail;
  }
  return "TURN failed";
}

asio::awaitable<expected<std::shared_ptr<TurnSocket>, TurnError>> TurnSocket::connect(Address server,
                                                                                        std::string username,
                                                                                        std::string password) {
  auto op = connect(server, std::move(username), std::move(password), korvan::system_clock());
  co_return co_await std::move(op);
}

asio::awaitable<expected<std::shared_ptr<TurnSocket>, TurnError>> TurnSocket::connect(
    Address server, std::string username, std::string password, std::shared_ptr<korvan::Clock> clock) {
  auto ex = co_await asio::this_coro::executor;
  Udp::socket udp(ex);
  std::error_code ec;
  const Address local(bind_address(server), 0);
  udp.open(local.protocol(), ec);
  if (!ec) udp.bind(local, ec);
  if (!ec) udp.non_blocking(true, ec);
  if (ec) co_return unexpected(io_error(ec));

  TurnClient client(std::move(username), std::move(password), clock->now());
  const auto deadline = clock->now() + kConnectDeadline;
  std::array<std::uint8_t, 2048> buf;
  for (;;) {
    while (auto d = client.poll_transmit()) {
      for (;;) {
        udp.send_to(asio::buffer(*d), server, 0, ec);
        if (ec != asio::error::would_block) break;
        co_await udp.async_wait(Udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      if (ec) co_return unexpected(io_error(ec));
    }
    if (auto e = client.poll_event()) {
      if (e->kind == TurnEvent::Kind::Allocated) {
        auto s = std::make_shared<TurnSocket>(std::move(udp), server, e->relayed, e->mapped, std::move(client), clock);
        net::Teardown::enrol(ex, s);
        s->arm_maintenance();
        co_return s;
      }
      if (e->kind == TurnEvent::Kind::Failed) co_return unexpected(TurnError{TurnError::Kind::refused, e->reason, {}});
    }
    const auto now = clock->now();
    if (now >= deadline) co_return unexpected(TurnError{TurnError::Kind::no_answer, {}, {}});
    auto wake = client.poll_timeout().value_or(deadline);
    if (deadline < wake) wake = deadline;
    if (!co_await readable_before(udp, *clock, wake)) {
      client.handle_timeout(clock->now());
      continue;
    }
    // Everything that is there now.
    for (;;) {
      Address from;
      const std::size_t n = udp.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec == asio::error::would_block) break;
      if (ec) co_return unexpected(io_error(ec));
      if (!net::EndpointEq{}(from, server)) continue;
      (void)client.handle_input(ByteSpan(buf.data(), n), clock->now());
    }
  }
}

TurnSocket::TurnSocket(Udp::socket udp, Address server, Address relayed, std::optional<Address> mapped,
                       TurnClient client, std::shared_ptr<korvan::Clock> clock)
    : ex_(udp.get_executor()),
      udp_(std::move(udp)),
      server_(server),
      relayed_(relayed),
      mapped_(mapped),
      clock_(std::move(clock)),
      client_(std::move(client)) {}

TurnSocket::~TurnSocket() { end(); }

void TurnSocket::abandon() { end(); }

void TurnSocket::end() {
  if (!udp_) return;
  {
    std::unique_lock lock(client_mutex_);
    client_.close(clock_->now());
    flush_locked();
  }
  // The timer and the socket go now: once the runtime is gone, even
  // destroying them would reach into its freed services.
  if (timer_) timer_->cancel();
  timer_.reset();
  std::error_code ec;
  udp_->close(ec);
  udp_.reset();
}

void TurnSocket::arm_maintenance() {
  timer_ = clock_->timer(ex_);
  timer_->arm(clock_->now() + kMaintenance, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->maintain();
  });
}

void TurnSocket::maintain() {
  std::vector<std::string> lost;
  {
    std::unique_lock lock(client_mutex_);
    client_.handle_timeout(clock_->now());
    flush_locked();
    while (auto e = client_.poll_event())
      if (e->kind == TurnEvent::Kind::Failed) lost.push_back(std::move(e->reason));
  }
  for (const auto& reason : lost) SPDLOG_WARN("korvan_turn::socket: TURN allocation lost reason={}", reason);
  timer_->arm(clock_->now() + kMaintenance, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->maintain();
  });
}

void TurnSocket::flush_locked() {
  // Requests that cannot leave now are retransmitted by the client.
  while (auto d = client_.poll_transmit()) {
    std::error_code ec;
    if (udp_) udp_->send_to(asio::buffer(*d), server_, 0, ec);
  }
}

asio::awaitable<expected<void, TurnError>> TurnSocket::refresh() {
  {
    std::unique_lock lock(client_mutex_);
    client_.refresh_now(clock_->now());
    flush_locked();
  }
  const auto deadline = clock_->now() + kRenewDeadline;
  for (;;) {
    RenewalResult r;
    {
      std::unique_lock lock(client_mutex_);
      r = client_.take_renewal_result();
    }
    if (r.state == RenewalResult::State::Success) co_return expected<void, TurnError>{};
    if (r.state == RenewalResult::State::Failure)
      co_return unexpected(TurnError{TurnError::Kind::refused, std::move(r.text), {}});
    const auto now = clock_->now();
    if (now >= deadline) co_return unexpected(TurnError{TurnError::Kind::no_answer, {}, {}});
    co_await sleep(*clock_, std::min(deadline, now + 20ms));
  }
}

void TurnSocket::permit(const Address& peer) {
  std::unique_lock lock(client_mutex_);
  client_.add_peer(peer, clock_->now());
  flush_locked();
}

bool TurnSocket::is_closed() const {
  std::unique_lock lock(client_mutex_);
  return client_.is_closed();
}

std::size_t TurnSocket::free_channels() const {
  std::unique_lock lock(client_mutex_);
  return client_.free_channels();
}

std::unique_ptr<direct::SideReceiver> TurnSocket::subscribe(std::size_t capacity) {
  auto q = direct::side_queue(capacity);
  std::unique_ptr<direct::SideSender> old;
  {
    std::unique_lock lock(subscriber_mutex_);
    old = std::exchange(subscriber_, std::move(q.sender));
  }
  return std::move(q.receiver);
}

void TurnSocket::forget_peer(const Address& peer) {
  std::unique_lock lock(diverted_mutex_);
  diverted_.erase(peer);
}

std::string TurnSocket::debug_text() const {
  auto text = [](const Address& a) {
    return a.address().is_v6() ? "[" + a.address().to_string() + "]:" + std::to_string(a.port())
                               : a.address().to_string() + ":" + std::to_string(a.port());
  };
  return "TurnSocket { server: " + text(server_) + ", relayed: " + text(relayed_) + ", .. }";
}

expected<void, std::error_code> TurnSocket::send_to(const Address& peer, ByteSpan payload) {
  thread_local Bytes wrapped;
  {
    std::unique_lock lock(client_mutex_);
    client_.send_to(peer, payload, clock_->now(), wrapped);
    flush_locked();
  }
  if (!udp_) return unexpected(std::error_code(asio::error::bad_descriptor));
  std::error_code ec;
  const std::size_t n = udp_->send_to(asio::buffer(wrapped), server_, 0, ec);
  if (ec) return unexpected(ec);
  bytes_.fetch_add(n, std::memory_order_relaxed);
  return {};
}

asio::any_io_executor TurnSocket::get_executor() { return ex_; }

// Once the runtime is gone nobody waits: a wait asked for then is dropped.
void TurnSocket::async_wait_readable(WaitHandler done) {
  if (udp_) udp_->async_wait(Udp::socket::wait_read, [done = std::move(done)](std::error_code ec) { done(ec); });
}

void TurnSocket::async_wait_writable(WaitHandler done) {
  if (udp_) udp_->async_wait(Udp::socket::wait_write, [done = std::move(done)](std::error_code ec) { done(ec); });
}

expected<std::size_t, std::error_code> TurnSocket::try_send(std::span<const net::SendItem> items) {
  if (items.empty()) return 0;
  auto r = send_to(items.front().dest, items.front().data);
  if (!r) return unexpected(r.error());
  return 1;
}

bool TurnSocket::divert(const Address& peer, ByteSpan payload) {
  std::unique_lock sub(subscriber_mutex_);
  if (!subscriber_) return false;
  {
    std::unique_lock lock(diverted_mutex_);
    if (!diverted_.contains(peer)) {
      const bool starts = direct::is_stun_binding_request(payload) || direct::is_dtls_client_hello(payload);
      // The rest of a DTLS handshake whose peer the WebRTC side let go of
      // while its proving ClientHello was on the way: QUIC has no use for it.
      const bool dtls = !payload.empty() && payload[0] >= 20 && payload[0] <= 63;
      if (starts) {
        if (diverted_.size() >= kMaxDiverted) return false;
        diverted_.insert(peer);
      } else if (!dtls) {
        return false;
      }
    }
  }
  // Offered without waiting; a full queue drops it.
  (void)subscriber_->push(direct::SideItem{peer, Bytes(payload.begin(), payload.end())});
  return true;
}

expected<std::size_t, std::error_code> TurnSocket::try_recv(std::span<net::RecvSlot> slots) {
  if (slots.empty()) return 0;
  if (!udp_) return unexpected(std::error_code(asio::error::bad_descriptor));
  net::RecvSlot& slot = slots.front();
  for (;;) {
    Address from;
    std::error_code ec;
    const std::size_t n = udp_->receive_from(asio::buffer(slot.buffer.data(), slot.buffer.size()), from, 0, ec);
    if (ec) return unexpected(ec);
    if (!net::EndpointEq{}(from, server_)) continue;
    bytes_.fetch_add(n, std::memory_order_relaxed);
    TurnInput in;
    {
      std::unique_lock lock(client_mutex_);
      in = client_.handle_input(ByteSpan(slot.buffer.data(), n), clock_->now());
      flush_locked();
    }
    std::size_t len = 0;
    if (in.kind == TurnInput::Kind::None) continue;
    if (in.kind == TurnInput::Kind::ChannelData) {
      len = in.length;
      std::memmove(slot.buffer.data(), slot.buffer.data() + in.offset, len);
    } else {
      len = std::min(in.data.size(), slot.buffer.size());
      std::memcpy(slot.buffer.data(), in.data.data(), len);
    }
    if (divert(in.peer, ByteSpan(slot.buffer.data(), len))) continue;
    slot.source = in.peer;
    slot.length = len;
    slot.segment = len;
    slot.local.reset();
    return 1;
  }
}

void TurnSocket::close() {
  std::error_code ec;
  if (udp_) udp_->cancel(ec);
}

}  // namespace korvan::turn
