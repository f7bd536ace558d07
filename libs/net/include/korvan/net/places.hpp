#pragma once
// Places a crowd must not take all of (unfinished handshakes, connections
// not logged in yet): each address, network and wider network holds only its
// share, and the last places of all are kept for addresses that logged in
// before, each network with a share of those too. Being known lifts only
// that reserve, never a share. Not thread-safe: it lives with its owner.
#include <asio/ip/address.hpp>
#include <cstddef>
#include <unordered_map>

#include "korvan/net/datagram_socket.hpp"

namespace korvan::net {

struct PlaceShares {
  std::size_t total = 0;
  std::size_t per_address = 0;  // 0: no share of its own
  std::size_t per_network = 0;  // network_prefix
  std::size_t per_block = 0;    // network_block
  std::size_t kept = 0;         // the last places, for known addresses only
  std::size_t kept_per_network = 0;
};

class Places {
 public:
  enum class Taken { none, open, kept };

  explicit Places(PlaceShares shares) : shares_(shares) {}

  // A place for `a`, or none when it has no room; known() is asked only
  // when the reserve is all that is left.
  template <class Known>
  Taken take(const asio::ip::address& a, Known&& known) {
    if (held_ >= shares_.total) return Taken::none;
    if (shares_.per_address != 0 && count(by_address_, a) >= shares_.per_address) return Taken::none;
    const auto network = network_prefix(a);
    if (count(by_network_, network) >= shares_.per_network) return Taken::none;
    const auto block = network_block(a);
    if (count(by_block_, block) >= shares_.per_block) return Taken::none;
    Taken t = Taken::open;
    if (held_ >= shares_.total - shares_.kept) {
      if (!known() || count(kept_by_network_, network) >= shares_.kept_per_network) return Taken::none;
      t = Taken::kept;
      ++kept_by_network_[network];
    }
    ++held_;
    if (shares_.per_address != 0) ++by_address_[a];
    ++by_network_[network];
    ++by_block_[block];
    return t;
  }

  // Gives back what take() gave for the same address.
  void give_back(const asio::ip::address& a, Taken t) {
    if (t == Taken::none) return;
    --held_;
    if (shares_.per_address != 0) count_down(by_address_, a);
    const auto network = network_prefix(a);
    count_down(by_network_, network);
    count_down(by_block_, network_block(a));
    if (t == Taken::kept) count_down(kept_by_network_, network);
  }

  std::size_t held() const { return held_; }
  // More than half of the places are taken: what holds one without going
  // anywhere is let go sooner.
  bool under_pressure() const { return held_ * 2 > shares_.total; }

 private:
  using Counts = std::unordered_map<asio::ip::address, std::size_t>;
  static std::size_t count(const Counts& m, const asio::ip::address& a) {
    auto it = m.find(a);
    return it == m.end() ? 0 : it->second;
  }
  static void count_down(Counts& m, const asio::ip::address& a) {
    if (auto it = m.find(a); it != m.end() && --it->second == 0) m.erase(it);
  }

  PlaceShares shares_;
  std::size_t held_ = 0;
  Counts by_address_, by_network_, by_block_, kept_by_network_;
};

}  // namespace korvan::net
