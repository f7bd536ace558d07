#pragma once
// Per-address bookkeeping against a few networks keeping everyone else out:
// the places one network may hold, and the addresses that logged in lately.
#include <asio/ip/address.hpp>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "korvan/net/datagram_socket.hpp"

namespace korvan::server {

// Places counted by network (net::network_prefix), each network up to a share.
class NetworkShares {
 public:
  explicit NetworkShares(std::uint32_t share) : share_(share) {}
  // Takes a place for the address's network; false when its share is used up.
  bool take(const asio::ip::address& a) {
    auto& n = held_[net::network_prefix(a)];
    if (n >= share_) return false;
    ++n;
    return true;
  }
  void give_back(const asio::ip::address& a) {
    auto it = held_.find(net::network_prefix(a));
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }

 private:
  std::uint32_t share_;
  std::unordered_map<asio::ip::address, std::uint32_t> held_;
};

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
