#pragma once
// The addresses that logged in lately: their new connections may take the
// places kept back from a crowd.
#include <asio/ip/address.hpp>
#include <cstddef>
#include <deque>
#include <unordered_set>

namespace korvan::server {

// The latest addresses that logged in; the oldest are forgotten first.
class KnownAddresses {
 public:
  static constexpr std::size_t kMax = 4096;
  void add(const asio::ip::address& a) {
    if (!set_.insert(a).second) return;
    order_.push_back(a);
    if (order_.size() > kMax) {
      set_.erase(order_.front());
      order_.pop_front();
    }
  }
  bool contains(const asio::ip::address& a) const { return set_.contains(a); }

 private:
  std::unordered_set<asio::ip::address> set_;
  std::deque<asio::ip::address> order_;
};

}  // namespace korvan::server
