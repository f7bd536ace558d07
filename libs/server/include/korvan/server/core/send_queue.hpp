#pragma once
// One client's outgoing queue: many producers that never wait, one consumer
// (the session task), at most 1024 items.
#include <cstdint>
#include <deque>
#include <utility>
#include <functional>

#include "korvan/proto/messages.hpp"
#include "korvan/server/core/ranked_mutex.hpp"

namespace korvan::server {

struct OutItem {
  proto::Body body;
  std::uint32_t request_id = 0;  // 0: sent by the server on its own
};

class SendQueue {
 public:
  static constexpr std::size_t kCapacity = 1024;

  // False when the queue is full or closed; the item is dropped then.
  bool try_push(OutItem item);
  // Takes everything waiting, oldest first.
  std::deque<OutItem> take_all();
  // Wakes the consumer, which then finds the queue closed.
  void close();
  bool closed() const;
  std::size_t size() const;
  // Called after each accepted item (outside the queue's lock) to wake the consumer.
  void set_waker(std::function<void()> waker);

 private:
  mutable RankedMutex mutex_{rank::send_queue};
  std::deque<OutItem> items_;
  bool closed_ = false;
  std::function<void()> waker_;
};

}  // namespace korvan::server
