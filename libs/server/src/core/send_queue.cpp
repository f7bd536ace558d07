#include "korvan/server/core/send_queue.hpp"

namespace korvan::server {

bool SendQueue::try_push(OutItem item) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= kCapacity) return false;
    items_.push_back(std::move(item));
    wake = waker_;
  }
  if (wake) wake();
  return true;
}

std::deque<OutItem> SendQueue::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(items_, {});
}

void SendQueue::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake = waker_;
  }
  if (wake) wake();
}

bool SendQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t SendQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void SendQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

}  // namespace korvan::server
