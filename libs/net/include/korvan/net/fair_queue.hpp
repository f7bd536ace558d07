#pragma once
// Work waiting by network, taken in turns and held to a bound. Not
// thread-safe: it lives with its owner.
//
// What it promises:
// - Each network with items waiting gives one item per round, in the order
//   the networks came; within a network items keep their order. Whatever k
//   other networks queue, an item waits for at most one item of each network
//   ahead of it: k items, not all they sent.
// - At most `size` items wait. A new item that finds no room is let in by
//   dropping the oldest item of the network holding the most (its own, when
//   that is the one), so a crowd fills the queue only at its own cost: a
//   network holding fewer items than another never loses one to the bound,
//   and one holding none always gets its item in.
#include <asio/ip/address.hpp>
#include <cstddef>
#include <deque>
#include <limits>
#include <list>
#include <unordered_map>
#include <utility>

namespace korvan::net {

// `Network` names a network: its prefix address, or any key of the owner's.
template <class T, class Network = asio::ip::address>
class FairQueue {
 public:
  explicit FairQueue(std::size_t size = std::numeric_limits<std::size_t>::max()) : size_(size) {}

  // False when the item went in only by dropping another.
  bool push(const Network& network, T item) {
    bool dropped = false;
    if (count_ >= size_ && count_ > 0) {
      drop_from_longest();
      dropped = true;
    }
    auto [it, fresh] = waiting_.try_emplace(network);
    if (fresh) round_.push_back(network);
    it->second.push_back(std::move(item));
    ++count_;
    return !dropped;
  }
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // The item whose turn is next; only when not empty.
  T& front() { return waiting_.at(round_.front()).front(); }
  T pop() {
    const auto network = round_.front();
    round_.pop_front();
    auto& items = waiting_.at(network);
    T item = std::move(items.front());
    items.pop_front();
    --count_;
    if (items.empty()) waiting_.erase(network);
    else round_.push_back(network);
    return item;
  }
  void clear() {
    waiting_.clear();
    round_.clear();
    count_ = 0;
  }

 private:
  // Only when the queue is full, so a scan of the networks waiting.
  void drop_from_longest() {
    auto longest = waiting_.begin();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
      if (it->second.size() > longest->second.size()) longest = it;
    longest->second.pop_front();
    --count_;
    if (!longest->second.empty()) return;
    round_.remove(longest->first);
    waiting_.erase(longest);
  }

  std::size_t size_;
  std::unordered_map<Network, std::deque<T>> waiting_;
  std::list<Network> round_;  // networks with something waiting, next first
  std::size_t count_ = 0;
};

}  // namespace korvan::net
