/*
 * Shares a limited number of places among addresses so that one network can't crowd out the
 * others. FairPool counts holders at nested prefixes, from wide to narrow, and admits a newcomer
 * only if each level agrees. Places runs two such pools, one for known addresses and one open to
 * everyone, and remembers by ticket which pool a holder came from. A place taken must be given
 * back with the same address, or the counts drift.
 */
#include "korvan/net/places.hpp"

#include <algorithm>

#include "korvan/net/datagram_socket.hpp"

namespace korvan::net {
namespace {

using Counts = std::unordered_map<asio::ip::address, std::size_t>;

std::size_t count_of(const Counts& m, const asio::ip::address& a) {
  auto it = m.find(a);
  return it == m.end() ? 0 : it->second;
}

// What `self` and its siblings hold once every sibling is cut to `w` and
// `self` holds `w`.
std::size_t filled_to(const Counts& siblings, const asio::ip::address& self, std::size_t w) {
  // self is counted as w whatever it holds now. With siblings at 5 and 2, self new and w = 3 the
  // sum is 3 + 3 + 2 = 8.
  std::size_t sum = w;
  for (const auto& [key, n] : siblings)
    if (key != self) sum += std::min(n, w);
  return sum;
}

// The most `self` may hold beside its siblings within `room`: the water
// level of a max-min fair share.
std::size_t fair_part(const Counts& siblings, const asio::ip::address& self, std::size_t room) {
  // Binary search, possible because filled_to grows with w. With siblings at 5 and 2 and room 9,
  // level 3 fills 8 and level 4 fills 10, so the answer is 3.
  std::size_t lo = 0, hi = room;
  while (lo < hi) {
    // Rounded up, or lo = mid would make no progress once hi is lo + 1.
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (filled_to(siblings, self, mid) <= room) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

}  // namespace

// groups_ takes its size from levels_, the member, because the parameter has been moved from;
// levels_ must be declared first.
FairPool::FairPool(std::size_t size, std::size_t least, std::vector<Level> levels)
    : size_(size), least_(least), levels_(std::move(levels)), groups_(levels_.size()) {}

std::vector<asio::ip::address> FairPool::keys(const asio::ip::address& a) const {
  std::vector<asio::ip::address> out;
  out.reserve(levels_.size());
  for (const auto& l : levels_) out.push_back(cut_to_prefix(a, l.v4_bits, l.v6_bits));
  return out;
}

bool FairPool::take(const asio::ip::address& a) {
  if (levels_.empty()) return false;
  const auto k = keys(a);
  // Stands in for a group that doesn't exist yet, so that asking about an address adds nothing to
  // the maps.
  static const Counts none;
  auto siblings = [&](std::size_t level) -> const Counts& {
    const auto& g = groups_[level];
    auto it = g.find(level == 0 ? asio::ip::address() : k[level - 1]);
    return it == g.end() ? none : it->second;
  };
  // What the parent may hold; a member past its least grows only inside all
  // but the reserve, and only to its fair part there.
  std::size_t room = size_;
  for (std::size_t level = 0; level < levels_.size(); ++level) {
    const auto& s = siblings(level);
    std::size_t total = 0;
    for (const auto& [key, n] : s) total += n;
    if (total >= room) return false;
    // The min keeps a reserve larger than the room from wrapping below zero.
    const std::size_t big_room = room - std::min(room, levels_[level].reserve);
    const std::size_t h = count_of(s, k[level]);
    // Take room 10, reserve 2, least 1 and siblings at 6 and 2. The total of 8 fills the 8 outside
    // the reserve, so neither may grow, but a newcomer holding nothing still gets in, as 8 is
    // below 10.
    if (h >= least_ && (total >= big_room || filled_to(s, k[level], h + 1) > big_room)) return false;
    room = std::max(least_, fair_part(s, k[level], big_room));
  }
  // Counting starts only after all levels have agreed, so a refusal leaves the counts as they
  // were.
  for (std::size_t level = 0; level < levels_.size(); ++level)
    ++groups_[level][level == 0 ? asio::ip::address() : k[level - 1]][k[level]];
  ++held_;
  return true;
}

void FairPool::give_back(const asio::ip::address& a) {
  const auto k = keys(a);
  for (std::size_t level = 0; level < levels_.size(); ++level) {
    auto& g = groups_[level];
    auto parent = g.find(level == 0 ? asio::ip::address() : k[level - 1]);
    if (parent == g.end()) continue;
    // Entries that fall to zero are erased, and then emptied groups, so the maps hold just the
    // addresses with a place.
    if (auto it = parent->second.find(k[level]); it != parent->second.end() && --it->second == 0)
      parent->second.erase(it);
    if (parent->second.empty()) g.erase(parent);
  }
  if (held_ > 0) --held_;
}

asio::ip::address relay_guest_place(const asio::ip::udp::endpoint& relayed) {
  asio::ip::address_v6::bytes_type b{};
  // The first eight bytes are the same for all relayed guests, so they share one group at /48 and
  // /64 and are told apart only at /128.
  b[0] = 0x01;
  const auto port = relayed.port();
  const auto a = relayed.address();
  if (a.is_v4()) {
    const auto v4 = a.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), b.begin() + 8);
  } else {
    // Eight bytes stand for the sixteen: a guest that shares them with
    // another shares its place too, and nothing more.
    const auto v6 = a.to_v6().to_bytes();
    // Folds sixteen bytes into positions 8 to 13 by XOR; bytes 0, 6 and 12 all land on position 8.
    // Positions 14 and 15 stay free for the port.
    for (std::size_t i = 0; i < v6.size(); ++i) b[8 + i % 6] ^= v6[i];
  }
  b[14] = static_cast<std::uint8_t>(port >> 8);
  b[15] = static_cast<std::uint8_t>(port & 0xFF);
  return asio::ip::address_v6(b);
}

Places::Places(PlaceRules rules)
    : rules_(rules),
      open_(rules.open, rules.least,
            {{16, 48, rules.reserve}, {24, 64, rules.inner_reserve}, {32, 128, rules.inner_reserve}}),
      kept_(rules.kept, rules.least, {{24, 64, rules.kept_reserve}, {32, 128, rules.kept_reserve}}) {}

Places::Ticket Places::take(const asio::ip::address& a, bool known, TimePoint now) {
  // A known address tries the kept pool first and falls back to the open one. If both refuse, the
  // caller gets a default ticket.
  bool kept = known && kept_.take(a);
  if (!kept && !open_.take(a)) return {};
  const Ticket t{next_++};
  holders_.emplace(t.id, Holder{a, kept, now});
  return t;
}

void Places::give_back(Ticket& t) {
  // Looked up before the ticket is reset, which loses the id. As the holder is erased, a copy of
  // the ticket can't return the place twice.
  auto it = holders_.find(t.id);
  t = {};
  if (it == holders_.end()) return;
  (it->second.kept ? kept_ : open_).give_back(it->second.address);
  holders_.erase(it);
}

void Places::settle(const Ticket& t) {
  if (auto it = holders_.find(t.id); it != holders_.end()) it->second.settled = true;
}

// A holder is overdue only while places are short: without pressure an unsettled one may stay
// beyond rules_.patience. Once settled it is no longer overdue, and a ticket without a holder
// isn't either.
bool Places::overdue(const Ticket& t, TimePoint now) const {
  auto it = holders_.find(t.id);
  return it != holders_.end() && !it->second.settled && under_pressure() && now - it->second.taken >= rules_.patience;
}

}  // namespace korvan::net
