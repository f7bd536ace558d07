#pragma once
// A wake-one notification: raising it wakes one waiter, or stays pending
// (at most one) until the next wait, so a raise before anybody waits is
// never lost and many raises in a row leave one.
#include <condition_variable>
#include <functional>
#include <mutex>

namespace korvan::server {

class WakeOne {
 public:
  void raise() {
    std::function<void()> tell;
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
      tell = listener_;
    }
    cv_.notify_one();
    if (tell) tell();
  }
  // Also told of every raise, outside the lock: for a waiter on a runtime,
  // which cannot block on wait().
  void set_listener(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(fn);
  }
  // Until a raise; takes it.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return pending_; });
    pending_ = false;
  }
  // Takes a pending raise without waiting.
  bool take() {
    std::lock_guard lock(mutex_);
    bool was = pending_;
    pending_ = false;
    return was;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  std::function<void()> listener_;
};

}  // namespace korvan::server
