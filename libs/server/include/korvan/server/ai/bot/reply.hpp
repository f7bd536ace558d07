#pragma once
// What the rest of the AI hands an AI connection to send, and the queue it
// goes through. Producers run on any thread and never wait.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "korvan/base/bytes.hpp"

namespace korvan::ai {

// A picture ready to go: sealed, with the address it came from.
struct ReplyPicture {
  Bytes sealed;
  Bytes blob_id;   // 16 bytes
  Bytes blob_key;  // 32 bytes
  std::string address;
};

// Under this key the conversation memory keeps the exchange.
struct MemoryEntry {
  Bytes identity_key;
  std::string question_line;
};

struct AiReply {
  std::string text;
  std::optional<ReplyPicture> picture;
  std::optional<MemoryEntry> memory;
  std::uint32_t session = 0;
  bool private_ = true;
};

// Wakes one waiting reader; a ring while nobody waits is kept (one at most).
class Bell {
 public:
  explicit Bell(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  // From any thread.
  void ring() { ch_.try_send(asio::error_code{}, true); }
  asio::awaitable<void> wait() { co_await ch_.async_receive(asio::use_awaitable); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> ch_;
};

// An unbounded queue with many producers and one reader, who waits on the
// bell (several queues may share one). Once closed, pushes drop their item.
template <class T>
class Inbox {
 public:
  explicit Inbox(std::shared_ptr<Bell> bell) : bell_(std::move(bell)) {}

  // false when the reader is gone.
  bool push(T item) {
    {
      std::lock_guard lock(m_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    bell_->ring();
    return true;
  }
  std::optional<T> pop() {
    std::lock_guard lock(m_);
    if (items_.empty()) return std::nullopt;
    T out = std::move(items_.front());
    items_.pop_front();
    return out;
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    items_.clear();
  }

 private:
  std::mutex m_;
  std::deque<T> items_;
  bool closed_ = false;
  std::shared_ptr<Bell> bell_;
};

using AnswerQueue = std::shared_ptr<Inbox<AiReply>>;

}  // namespace korvan::ai
