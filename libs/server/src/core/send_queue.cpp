#include "korvan/server/core/send_queue.hpp"

#include "korvan/proto/control.hpp"

namespace korvan::server {

OutMessage::OutMessage(proto::Body b, std::uint32_t rid) : request_id(rid) {
  proto::Envelope envelope{request_id, std::move(b)};
  if (auto encoded = control::encode_frame(envelope)) frame = std::move(*encoded);
  body = std::move(*envelope.body);
}

OutItem::OutItem(proto::Body body, std::uint32_t request_id)
    : m_(std::make_shared<const OutMessage>(std::move(body), request_id)) {}

bool SendQueue::try_push(OutItem item) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= kCapacity) return false;
    // A consumer that has not yet taken what is queued has been woken already.
    if (items_.empty()) wake = waker_;
    held_ += item.held();
    items_.push_back(std::move(item));
    if (count_) count_(held_);
  }
  if (wake) wake();
  return true;
}

std::vector<OutItem> SendQueue::take_all() {
  std::lock_guard lock(mutex_);
  if (count_ && held_ > 0) count_(0);
  held_ = 0;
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

void SendQueue::count_with(std::function<void(std::size_t)> count) {
  std::lock_guard lock(mutex_);
  count_ = std::move(count);
  if (count_) count_(held_);
}

void SendQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

}  // namespace korvan::server
