/*
 * Limits failed attempts per address and per network, relay failures as a whole, and connections
 * per minute. The reserve functions book a place before an attempt runs, and each allowed one
 * needs its settle call, which gives the place back and records a failure. Refused means that
 * counted failures have reached a limit; wait means that attempts still in flight could reach it.
 * Old entries are dropped during the checks themselves.
 */
#include "korvan/server/core/limits.hpp"

#include "korvan/net/datagram_socket.hpp"

namespace korvan::limits {
namespace {

// The /24 (IPv6 /64) of an IP text as a key of its own; none for other keys
// or where the table counts no networks.
std::string network_key(const FailureTable& table, const std::string& address) {
  if (table.network_max == 0) return {};
  std::error_code ec;
  const auto a = asio::ip::make_address(address, ec);
  if (ec) return {};
  const auto n = net::network_prefix(a);
  // The suffix keeps a network's key from being equal to an address key, since both live in the
  // same map.
  return n.to_string() + (n.is_v4() ? "/24" : "/64");
}

template <class TP>
auto age(TP now, TP then) {
  // A start later than now gives age 0, not a negative one.
  return now > then ? now - then : TP::duration::zero();
}

// A record whose window has passed goes, unless attempts are still reserved
// on it: then only its failures go.
void prune(FailureTable& table, std::chrono::steady_clock::time_point now) {
  for (auto it = table.records.begin(); it != table.records.end();) {
    auto& r = it->second;
    // A record without failures holds just reservations. It has no window that could pass, and
    // settle_key removes it.
    if (r.count == 0 || age(now, r.first) < table.window) {
      ++it;
    } else if (r.pending == 0) {
      it = table.records.erase(it);
    } else {
      r.count = 0;
      ++it;
    }
  }
}

bool under_limit(const FailureTable& table, const std::string& key, std::uint32_t max) {
  auto it = table.records.find(key);
  return it == table.records.end() || it->second.count < max;
}
bool under_limit(const FailureTable& table, const std::string& address) {
  // Address and network are judged separately, so an address without failures is still refused
  // once its network has reached network_max.
  const auto network = network_key(table, address);
  return under_limit(table, address, table.max) && (network.empty() || under_limit(table, network, table.network_max));
}

// Also with the attempts in flight counted as failures.
bool room(const FailureTable& table, const std::string& key, std::uint32_t max) {
  auto it = table.records.find(key);
  // With a maximum of 5, 3 failures and 2 attempts in flight, under_limit still passes but there
  // is no room, so the next attempt gets wait.
  return it == table.records.end() || it->second.count + it->second.pending < max;
}
bool room(const FailureTable& table, const std::string& address) {
  const auto network = network_key(table, address);
  return room(table, address, table.max) && (network.empty() || room(table, network, table.network_max));
}

void reserve_key(FailureTable& table, const std::string& key, const korvan::Clock& clock) {
  ++table.records.try_emplace(key, FailureTable::Record{clock.now(), 0, 0}).first->second.pending;
}
void reserve(FailureTable& table, const std::string& address, const korvan::Clock& clock) {
  reserve_key(table, address, clock);
  if (auto network = network_key(table, address); !network.empty()) reserve_key(table, network, clock);
}

void note_key(FailureTable& table, const std::string& key, const korvan::Clock& clock) {
  auto& r = table.records.try_emplace(key, FailureTable::Record{clock.now(), 0, 0}).first->second;
  // The window runs from the first failure, not from a reservation.
  if (r.count == 0) r.first = clock.now();
  ++r.count;
}

void settle_key(FailureTable& table, const std::string& key, bool failed, const korvan::Clock& clock) {
  // The reservation is released before a failure is noted, so one attempt is not counted both as
  // pending and as failed. A success keeps earlier failures and erases the record only when
  // nothing is left on it.
  auto it = table.records.find(key);
  if (it != table.records.end() && it->second.pending > 0) --it->second.pending;
  if (failed) note_key(table, key, clock);
  else if (it != table.records.end() && it->second.count == 0 && it->second.pending == 0) table.records.erase(it);
}
void settle(FailureTable& table, const std::string& address, bool failed, const korvan::Clock& clock) {
  settle_key(table, address, failed, clock);
  if (auto network = network_key(table, address); !network.empty()) settle_key(table, network, failed, clock);
}

void drop_old(RelayGuard& guard, std::chrono::steady_clock::time_point now) {
  // Times are appended as they happen, so the oldest is in front and the loop can stop at the
  // first one younger than 15 minutes.
  while (!guard.recent.empty() && age(now, guard.recent.front()) >= std::chrono::seconds(900))
    guard.recent.pop_front();
}

}  // namespace

// Counts a failure directly, without touching reservations. An attempt booked with reserve_ip goes
// through settle_ip instead.
void note_ip_failure(FailureTable& table, const std::string& address, const korvan::Clock& clock) {
  note_key(table, address, clock);
  if (auto network = network_key(table, address); !network.empty()) note_key(table, network, clock);
}

Verdict check_ip(FailureTable& table, const std::string& address, const korvan::Clock& clock) {
  if (table.records.empty()) return Verdict::allowed;
  prune(table, clock.now());
  return under_limit(table, address) ? Verdict::allowed : Verdict::refused;
}

// Nothing is booked unless the verdict is allowed, so settle_ip must follow that verdict and no
// other.
Verdict reserve_ip(FailureTable& table, const std::string& address, const korvan::Clock& clock) {
  if (check_ip(table, address, clock) == Verdict::refused) return Verdict::refused;
  if (!room(table, address)) return Verdict::wait;
  reserve(table, address, clock);
  return Verdict::allowed;
}

void settle_ip(FailureTable& table, const std::string& address, bool failed, const korvan::Clock& clock) {
  settle(table, address, failed, clock);
}

Verdict check_relay(RelayGuard& guard, const std::string& address_and_port, bool has_invite_code,
                    const korvan::Clock& clock) {
  drop_old(guard, clock.now());
  if (check_addr(guard.short_table, address_and_port, clock) == Verdict::refused) return Verdict::refused;
  if (check_addr(guard.long_table, address_and_port, clock) == Verdict::refused) return Verdict::refused;
  // An invite code gets past the overall pause, but not past the two tables checked above.
  if (has_invite_code) return Verdict::allowed;
  return guard.recent.size() < kRelayPause ? Verdict::allowed : Verdict::refused;
}

bool note_relay_failure(RelayGuard& guard, const std::string& address_and_port, const korvan::Clock& clock) {
  note_ip_failure(guard.short_table, address_and_port, clock);
  note_ip_failure(guard.long_table, address_and_port, clock);
  // Read before the new failure is added: the one that brings the count up to kRelayPause still
  // returns false, and the next returns true.
  bool paused = guard.recent.size() >= kRelayPause;
  guard.recent.push_back(clock.now());
  return paused;
}

Verdict reserve_relay(RelayGuard& guard, const std::string& address_and_port, bool has_invite_code,
                      const korvan::Clock& clock) {
  if (check_relay(guard, address_and_port, has_invite_code, clock) == Verdict::refused) return Verdict::refused;
  // All three places are checked before any is booked, so a wait leaves nothing to undo. Attempts
  // with an invite code skip the last test but still raise pending, and so take room from those
  // without one.
  if (!room(guard.short_table, address_and_port) || !room(guard.long_table, address_and_port) ||
      (!has_invite_code && guard.recent.size() + guard.pending >= kRelayPause))
    return Verdict::wait;
  reserve(guard.short_table, address_and_port, clock);
  reserve(guard.long_table, address_and_port, clock);
  ++guard.pending;
  return Verdict::allowed;
}

bool settle_relay(RelayGuard& guard, const std::string& address_and_port, bool failed, const korvan::Clock& clock) {
  // Settled as not failed in both tables, which just releases the reservations. note_relay_failure
  // then records a failure, so it counts once per table.
  settle(guard.short_table, address_and_port, false, clock);
  settle(guard.long_table, address_and_port, false, clock);
  if (guard.pending > 0) --guard.pending;
  return failed && note_relay_failure(guard, address_and_port, clock);
}

// A sliding window: each admission counts for 60 seconds. Refused connections are not recorded, so
// repeated tries do not prolong the refusal. A limit of 0 refuses every connection.
Verdict allow_connection(ConnectionWindow& window, std::uint32_t limit, const korvan::Clock& clock) {
  auto now = clock.now();
  while (!window.admitted.empty() && age(now, window.admitted.front()) >= std::chrono::seconds(60))
    window.admitted.pop_front();
  if (window.admitted.size() >= limit) return Verdict::refused;
  window.admitted.push_back(now);
  return Verdict::allowed;
}

}  // namespace korvan::limits
