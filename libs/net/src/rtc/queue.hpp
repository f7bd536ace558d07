#pragma once
// The queues and one-shot answers between a WebRTC peer's driver and the
// tasks that use its Link. They are safe to use from any thread; a waiting
// coroutine resumes on its own executor.
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "../completion.hpp"

namespace korvan::rtc {

// A bounded queue with many senders and readers; closing keeps what is
// queued for the readers.
template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity = static_cast<std::size_t>(-1)) : capacity_(capacity) {}

  // Without waiting; false when full, closed or nobody reads any more.
  bool try_push(T v) { return try_push_keep(v); }

  // Called (outside the lock) after every item taken in and at the close:
  // how a task that polls several queues learns of new work.
  void set_notify(std::function<void()> fn) {
    std::unique_lock lock(m_);
    notify_ = std::move(fn);
  }

  // Waits for room; false when the queue closed or its readers left first.
  asio::awaitable<bool> push(T v) {
    for (;;) {
      if (try_push_keep(v)) co_return true;
      {
        std::unique_lock lock(m_);
        if (closed_ || readers_gone_) co_return false;
      }
      auto ex = co_await asio::this_coro::executor;
      auto op = net::detail::initiate<bool>(
          ex,
          [this](net::detail::Completion<bool> done) {
            std::unique_lock lock(m_);
            if (closed_ || readers_gone_ || items_.size() < capacity_) {
              lock.unlock();
              done.complete(true);
              return;
            }
            writers_.push_back(std::move(done));
          },
          false);
      if (!co_await std::move(op)) co_return false;
    }
  }

  std::optional<T> try_pop() {
    std::unique_lock lock(m_);
    return pop_locked(lock);
  }

  // The next item, or nothing once closed and empty.
  asio::awaitable<std::optional<T>> pop() {
    auto ex = co_await asio::this_coro::executor;
    auto op = net::detail::initiate<std::optional<T>>(
        ex,
        [this](net::detail::Completion<std::optional<T>> done) {
          std::unique_lock lock(m_);
          if (!items_.empty() || closed_) {
            auto r = pop_locked(lock);
            done.complete(r);
            return;
          }
          readers_.push_back(std::move(done));
        },
        std::optional<T>{});
    co_return co_await std::move(op);
  }

  void close() {
    std::unique_lock lock(m_);
    closed_ = true;
    wake_all(lock);
  }
  // The reading side is gone: later pushes fail and queued items go.
  void readers_gone() {
    std::unique_lock lock(m_);
    readers_gone_ = true;
    items_.clear();
    wake_all(lock);
  }
  bool closed() const {
    std::unique_lock lock(m_);
    return closed_;
  }
  bool readers_left() const {
    std::unique_lock lock(m_);
    return readers_gone_;
  }
  std::size_t size() const {
    std::unique_lock lock(m_);
    return items_.size();
  }

 private:
  bool try_push_keep(T& v) {
    std::unique_lock lock(m_);
    if (closed_ || readers_gone_) return false;
    while (!readers_.empty()) {
      auto w = std::move(readers_.front());
      readers_.pop_front();
      std::optional<T> r = std::move(v);
      if (w.complete(r)) return true;
      v = std::move(*r);
    }
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    auto n = notify_;
    lock.unlock();
    if (n) n();
    return true;
  }
  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> r = std::move(items_.front());
    items_.pop_front();
    if (!writers_.empty()) {
      auto w = std::move(writers_.front());
      writers_.pop_front();
      lock.unlock();
      w.complete(true);
    }
    return r;
  }
  void wake_all(std::unique_lock<std::mutex>& lock) {
    auto readers = std::move(readers_);
    auto writers = std::move(writers_);
    readers_.clear();
    writers_.clear();
    auto n = notify_;
    lock.unlock();
    if (n) n();
    for (auto& w : readers) w.complete(std::optional<T>{});
    for (auto& w : writers) w.complete(false);
  }

  mutable std::mutex m_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  bool readers_gone_ = false;
  std::deque<net::detail::Completion<std::optional<T>>> readers_;
  std::deque<net::detail::Completion<bool>> writers_;
  std::function<void()> notify_;
};

// One answer; a Promise dropped unanswered closes it.
template <class T>
class Answer {
 public:
  void set(T v) {
    std::unique_lock lock(m_);
    if (done_) return;
    done_ = true;
    value_ = std::move(v);
    wake(lock);
  }
  void drop() {
    std::unique_lock lock(m_);
    if (done_) return;
    done_ = true;
    wake(lock);
  }
  bool done() const {
    std::unique_lock lock(m_);
    return done_;
  }
  std::optional<T> value() const {
    std::unique_lock lock(m_);
    return value_;
  }
  asio::awaitable<std::optional<T>> wait() {
    auto ex = co_await asio::this_coro::executor;
    auto op = net::detail::initiate<std::optional<T>>(
        ex,
        [this](net::detail::Completion<std::optional<T>> c) {
          std::unique_lock lock(m_);
          if (done_) {
            auto v = value_;
            lock.unlock();
            c.complete(v);
            return;
          }
          waiters_.push_back(std::move(c));
        },
        std::optional<T>{});
    co_return co_await std::move(op);
  }

 private:
  void wake(std::unique_lock<std::mutex>& lock) {
    auto ws = std::move(waiters_);
    waiters_.clear();
    auto v = value_;
    lock.unlock();
    for (auto& w : ws) {
      auto copy = v;
      w.complete(copy);
    }
  }
  mutable std::mutex m_;
  bool done_ = false;
  std::optional<T> value_;
  std::deque<net::detail::Completion<std::optional<T>>> waiters_;
};

template <class T>
class Promise {
 public:
  Promise() = default;
  explicit Promise(std::shared_ptr<Answer<T>> a) : a_(std::move(a)) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& o) noexcept {
    if (this != &o) {
      if (a_) a_->drop();
      a_ = std::move(o.a_);
    }
    return *this;
  }
  ~Promise() {
    if (a_) a_->drop();
  }
  void set(T v) {
    if (auto a = std::move(a_)) a->set(std::move(v));
  }
  explicit operator bool() const { return a_ != nullptr; }

 private:
  std::shared_ptr<Answer<T>> a_;
};

template <class T>
std::pair<Promise<T>, std::shared_ptr<Answer<T>>> make_answer() {
  auto a = std::make_shared<Answer<T>>();
  return {Promise<T>(a), a};
}

}  // namespace korvan::rtc
