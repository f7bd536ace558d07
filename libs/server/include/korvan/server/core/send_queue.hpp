#pragma once
// One client's outgoing queue: many producers that never wait, one consumer
// (the session task), at most 1024 items.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/proto/messages.hpp"
#include "korvan/server/core/ranked_mutex.hpp"

namespace korvan::server {

// A message with its control frame, encoded once however many queues it
// goes to: a broadcast to a full channel shares one copy.
struct OutMessage {
  OutMessage(proto::Body b, std::uint32_t rid);
  proto::Body body;
  std::uint32_t request_id = 0;  // 0: sent by the server on its own
  std::optional<Bytes> frame;    // nothing when too large for a control frame
};

class OutItem {
 public:
  OutItem(proto::Body body, std::uint32_t request_id = 0);
  explicit OutItem(std::shared_ptr<const OutMessage> shared) : m_(std::move(shared)) {}
  const proto::Body& body() const { return m_->body; }
  std::uint32_t request_id() const { return m_->request_id; }
  const std::optional<Bytes>& frame() const { return m_->frame; }

 private:
  std::shared_ptr<const OutMessage> m_;
};

class SendQueue {
 public:
  static constexpr std::size_t kCapacity = 1024;

  // False when the queue is full or closed; the item is dropped then.
  bool try_push(OutItem item);
  // Takes everything waiting, oldest first.
  std::vector<OutItem> take_all();
  // Wakes the consumer, which then finds the queue closed.
  void close();
  bool closed() const;
  std::size_t size() const;
  // Called (outside the queue's lock) when an item arrives in an empty queue,
  // and at the close: the consumer takes everything at each wake.
  void set_waker(std::function<void()> waker);

 private:
  mutable RankedMutex mutex_{rank::send_queue};
  std::vector<OutItem> items_;
  bool closed_ = false;
  std::function<void()> waker_;
};

}  // namespace korvan::server
