#pragma once
// A wake-up for one waiting coroutine on one executor; raising it while
// nobody waits is kept, and many raises before a wait count as one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace korvan::client {

class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex) {}
  asio::any_io_executor executor() { return timer_.get_executor(); }
  void raise() {
    raised_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    if (!raised_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      std::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    raised_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool raised_ = false;
};

}  // namespace korvan::client
