#pragma once
// A wait on the transport's clock that a ring ends early. A ring while
// nobody waits is kept (one at most) and ends the next wait at once.
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>

#include "korvan/base/clock.hpp"

namespace korvan::relay {

class Alarm : public std::enable_shared_from_this<Alarm> {
 public:
  Alarm(const asio::any_io_executor& ex, std::shared_ptr<korvan::Clock> clock)
      : ex_(ex), clock_(std::move(clock)), timer_(clock_->timer(ex)), ch_(ex, 1) {}

  // From any thread.
  void ring() { ch_.try_send(asio::error_code{}, true); }

  // Until `at` on the clock or a ring, whichever comes first.
  asio::awaitable<void> wait_until(korvan::TimePoint at) {
    const auto gen = ++gen_;
    timer_->arm(at, [weak = weak_from_this(), gen] {
      if (auto self = weak.lock(); self && self->gen_ == gen) self->ring();
    });
    co_await ch_.async_receive(asio::use_awaitable);
    ++gen_;
    timer_->cancel();
  }
  asio::awaitable<void> wait_for(std::chrono::nanoseconds d) { co_await wait_until(clock_->now() + d); }
  const std::shared_ptr<korvan::Clock>& clock() const { return clock_; }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<korvan::Clock> clock_;
  std::unique_ptr<korvan::Timer> timer_;
  std::atomic<std::uint64_t> gen_{0};
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> ch_;
};

}  // namespace korvan::relay
