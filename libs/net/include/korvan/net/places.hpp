#pragma once
// Places a crowd must not take all of: unfinished handshakes, connections
// that have not logged in yet. One table serves both, on its caller's clock;
// it is not thread-safe and lives with its owner.
//
// What it promises. Networks are nested: the /16 (IPv6 /48), the /24 (/64)
// inside it, the address inside that. At each of these levels:
// - The open places are shared max-min fairly: a network may grow by one
//   while, were every other network beside it cut to its new size, all would
//   still fit in what their parent may hold. What one network leaves unused
//   is there for the others, so one address alone may take every open place
//   but the reserves below.
// - An attacker holding places in k of the n networks at a level holds no
//   more than k of the n fair parts it could grow to, and, as its unsettled
//   places age out under pressure, no more than k/n of what their parent may
//   hold (or `least` each, where that is more).
// - The last `reserve` open places go only to networks of the top level
//   holding fewer than `least`: a network that holds nothing finds a place at
//   once while fewer than reserve/least other networks came after the crowd,
//   and once the crowd's places have aged whenever fewer than open/least
//   networks hold places. Inside a network the last `inner_reserve` of what
//   it may hold are kept the same way for its smaller networks and addresses,
//   so that one busy address does not shut out its neighbours.
// - An address that logged in before (known) is placed among the kept places
//   first, shared the same way by /24 (/64) and then address, which no
//   stranger ever takes: a crowd in its /16 or its /24 cannot refuse it. Only
//   where its /24 has no kept room left does it try the open places.
// - Guests through a relay all come from the relay's addresses. Each is
//   placed by its own relayed address and port (relay_guest_place), as an
//   address of its own inside one network that stands for the relay beside
//   the others: the relay's guests together get the share of one network,
//   and inside it one guest gets no more than any address does beside its
//   neighbours, so it cannot take every place from the relay's other guests.
// - Under pressure (more than half of all places taken) a place whose holder
//   has not settled (not got as far as its login's Auth) is overdue after
//   `patience`: its owner lets the holder go.
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "korvan/base/clock.hpp"

namespace korvan::net {

struct PlaceRules {
  std::size_t open = 288;
  std::size_t reserve = 32;  // of the open places
  std::size_t inner_reserve = 16;
  std::size_t least = 8;     // a network's own, whatever the others hold
  std::size_t kept = 64;     // for known addresses only
  std::size_t kept_reserve = 8;
  std::chrono::milliseconds patience{3000};
};

// One pool shared fairly down the levels given (prefix lengths for IPv4 and
// IPv6, widest first), each with the part of its room kept for its small
// members.
class FairPool {
 public:
  struct Level {
    unsigned v4_bits, v6_bits;
    std::size_t reserve;
  };
  FairPool(std::size_t size, std::size_t least, std::vector<Level> levels);
  bool take(const asio::ip::address& a);
  void give_back(const asio::ip::address& a);
  std::size_t held() const { return held_; }
  std::size_t size() const { return size_; }

 private:
  using Counts = std::unordered_map<asio::ip::address, std::size_t>;
  std::vector<asio::ip::address> keys(const asio::ip::address& a) const;

  std::size_t size_, least_;
  std::vector<Level> levels_;
  // Per level: the parent's key to its children's counts.
  std::vector<std::unordered_map<asio::ip::address, Counts>> groups_;
  std::size_t held_ = 0;
};

// The address a relay guest at `relayed` (as the relay reports it) takes its
// place by: inside the discard-only prefix 100::/64, which no direct peer
// ever comes from, the guest's address and port in its last 64 bits.
asio::ip::address relay_guest_place(const asio::ip::udp::endpoint& relayed);

class Places {
 public:
  struct Ticket {
    std::uint64_t id = 0;  // 0: no place
    bool held() const { return id != 0; }
  };

  explicit Places(PlaceRules rules = {});
  // A place for `a`, or a ticket that holds none.
  Ticket take(const asio::ip::address& a, bool known, TimePoint now);
  // Gives the place back; `t` then holds none.
  void give_back(Ticket& t);
  // The holder got past the part of its login that ages.
  void settle(const Ticket& t);
  bool overdue(const Ticket& t, TimePoint now) const;

  std::size_t held() const { return open_.held() + kept_.held(); }
  bool under_pressure() const { return held() * 2 > open_.size() + kept_.size(); }
  const PlaceRules& rules() const { return rules_; }

 private:
  struct Holder {
    asio::ip::address address;
    bool kept;
    TimePoint taken;
    bool settled = false;
  };
  PlaceRules rules_;
  FairPool open_, kept_;
  std::unordered_map<std::uint64_t, Holder> holders_;
  std::uint64_t next_ = 1;
};

}  // namespace korvan::net
