#pragma once
// Work waiting by network, taken in turns: each network that waits has its
// next item taken once per round, in the order the networks came. Whatever
// one network queues, an item of another waits for at most one item of each
// network ahead of it, and within a network items keep their order. Not
// thread-safe: it lives under its owner's lock.
#include <cstddef>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace korvan::server {

template <class T>
class Turns {
 public:
  void push(const std::string& network, T item) {
    auto [it, fresh] = waiting_.try_emplace(network);
    if (fresh) round_.push_back(network);
    it->second.push_back(std::move(item));
    ++size_;
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The item whose turn is next; only when not empty.
  T& front() { return waiting_.at(round_.front()).front(); }
  T pop() {
    const std::string network = std::move(round_.front());
    round_.pop_front();
    auto& items = waiting_.at(network);
    T item = std::move(items.front());
    items.pop_front();
    --size_;
    if (items.empty()) waiting_.erase(network);
    else round_.push_back(network);
    return item;
  }
  void clear() {
    waiting_.clear();
    round_.clear();
    size_ = 0;
  }

 private:
  std::unordered_map<std::string, std::deque<T>> waiting_;
  std::list<std::string> round_;  // networks with something waiting, next first
  std::size_t size_ = 0;
};

}  // namespace korvan::server
