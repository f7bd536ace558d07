#pragma once
// A one-shot completion for asynchronous operations whose state lives on a
// strand (or behind a lock): the operation keeps the Completion and finishes it
// later from anywhere; the waiting coroutine resumes on its own executor. A
// cancelled wait finishes with the given value at once, and a later attempt to
// finish it is refused so that no data is handed to a waiter that left.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <utility>

namespace korvan::net::detail {

template <class R>
class Completion {
 public:
  struct Base {
    virtual ~Base() = default;
    virtual void finish(R r) = 0;
    std::atomic<bool> done{false};
  };

  Completion() = default;
  explicit Completion(std::shared_ptr<Base> b) : b_(std::move(b)) {}

  explicit operator bool() const { return b_ != nullptr; }
  bool active() const { return b_ && !b_->done.load(std::memory_order_acquire); }

  // Finishes the wait with r, taking it only when this call wins.
  bool complete(R& r) {
    if (!b_ || b_->done.exchange(true, std::memory_order_acq_rel)) {
      b_.reset();
      return false;
    }
    auto b = std::move(b_);
    b->finish(std::move(r));
    return true;
  }
  bool complete(R&& r) { return complete(r); }

 private:
  std::shared_ptr<Base> b_;
};

template <class R, class Handler>
class HandlerState final : public Completion<R>::Base {
 public:
  using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;
  HandlerState(Handler h, Executor ex) : h_(std::move(h)), work_(ex) {}

  void finish(R r) override {
    auto ex = work_.get_executor();
    // The slot's handler is left in place: a stop may emit the signal from
    // another thread at any moment, and clearing it here would free the
    // handler under that emit. Left behind it finds the wait gone and does
    // nothing; the next operation's handler replaces it.
    asio::post(ex, [h = std::move(h_), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    work_.reset();
  }

 private:
  Handler h_;
  asio::executor_work_guard<Executor> work_;
};

// A completion that runs fn(R) on ex, for a wait that keeps no coroutine.
// It holds no work of ex: what it waits on, a connection, keeps that.
template <class R, class Fn>
class CallbackState final : public Completion<R>::Base {
 public:
  CallbackState(Fn fn, asio::any_io_executor ex) : fn_(std::move(fn)), ex_(std::move(ex)) {}
  void finish(R r) override {
    asio::post(ex_, [fn = std::move(fn_), r = std::move(r)]() mutable { fn(std::move(r)); });
  }

 private:
  Fn fn_;
  asio::any_io_executor ex_;
};

template <class R, class Fn>
Completion<R> callback(const asio::any_io_executor& ex, Fn fn) {
  return Completion<R>(std::make_shared<CallbackState<R, Fn>>(std::move(fn), ex));
}

// A completion that runs fn(R) at once, on the thread that finishes it.
template <class R, class Fn>
class HereState final : public Completion<R>::Base {
 public:
  explicit HereState(Fn fn) : fn_(std::move(fn)) {}
  void finish(R r) override { fn_(std::move(r)); }

 private:
  Fn fn_;
};

template <class R, class Fn>
Completion<R> callback_here(Fn fn) {
  return Completion<R>(std::make_shared<HereState<R, Fn>>(std::move(fn)));
}

// Starts an operation: start(Completion<R>) runs at once in the calling
// thread. A cancellation of the awaiting coroutine finishes the wait with
// `cancelled`, posted through cancel_ex.
template <class R, class Start>
asio::awaitable<R> initiate(asio::any_io_executor cancel_ex, Start start, R cancelled) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [cancel_ex, cancelled = std::move(cancelled)](auto handler, Start start) mutable {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, cancel_ex);
        auto st = std::make_shared<HandlerState<R, H>>(std::move(handler), ex);
        if (slot.is_connected()) {
          std::weak_ptr<typename Completion<R>::Base> weak = st;
          slot.assign([weak, cancel_ex, cancelled](asio::cancellation_type) mutable {
            asio::post(cancel_ex, [weak, cancelled]() mutable {
              if (auto s = weak.lock()) Completion<R>(std::move(s)).complete(cancelled);
            });
          });
        }
        start(Completion<R>(std::move(st)));
      },
      asio::use_awaitable, std::move(start));
}

}  // namespace korvan::net::detail
