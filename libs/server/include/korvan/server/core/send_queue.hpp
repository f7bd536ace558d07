#pragma once
// One client's outgoing queue: many producers that never wait, one consumer
// (the session task), at most 1024 items. What it holds may be counted
// against the server's budget of bytes held for peers that do not read.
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
  // What the message keeps while queued: its frame and the body it was made
  // from, about as large again. A message shared by many queues counts in
  // each: the last one to take it holds all of it.
  std::size_t held() const { return m_->frame ? 2 * m_->frame->size() : 0; }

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
  // Told the bytes held (OutItem::held) after each change, under the
  // queue's lock: it must not call back into the queue.
  void count_with(std::function<void(std::size_t)> count);

 private:
  mutable RankedMutex mutex_{rank::send_queue};
  std::vector<OutItem> items_;
  std::size_t held_ = 0;
  std::function<void(std::size_t)> count_;
  bool closed_ = false;
  std::function<void()> waker_;
};

}  // namespace korvan::server
