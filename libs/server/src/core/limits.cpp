#include "korvan/server/core/limits.hpp"

namespace korvan::limits {
namespace {

template <class TP>
auto age(TP now, TP then) {
  return now > then ? now - then : TP::duration::zero();
}

void prune(FailureTable& table, std::chrono::steady_clock::time_point now) {
  std::erase_if(table.records, [&](const auto& item) { return age(now, item.second.first) >= table.window; });
}

}  // namespace

void note_ip_failure(FailureTable& table, const std::string& address, const server::Clock& clock) {
  auto [it, inserted] = table.records.try_emplace(address, FailureTable::Record{clock.now(), 0});
  ++it->second.count;
}

Verdict check_ip(FailureTable& table, const std::string& address, const server::Clock& clock) {
  if (table.records.empty()) return Verdict::allowed;
  prune(table, clock.now());
  auto it = table.records.find(address);
  if (it == table.records.end()) return Verdict::allowed;
  return it->second.count < table.max ? Verdict::allowed : Verdict::refused;
}

Verdict check_relay(RelayGuard& guard, const std::string& address_and_port, bool has_invite_code,
                    const server::Clock& clock) {
  auto now = clock.now();
  while (!guard.recent.empty() && age(now, guard.recent.front()) >= std::chrono::seconds(900))
    guard.recent.pop_front();
  if (check_addr(guard.short_table, address_and_port, clock) == Verdict::refused) return Verdict::refused;
  if (check_addr(guard.long_table, address_and_port, clock) == Verdict::refused) return Verdict::refused;
  if (has_invite_code) return Verdict::allowed;
  return guard.recent.size() < kRelayPause ? Verdict::allowed : Verdict::refused;
}

bool note_relay_failure(RelayGuard& guard, const std::string& address_and_port, const server::Clock& clock) {
  note_ip_failure(guard.short_table, address_and_port, clock);
  note_ip_failure(guard.long_table, address_and_port, clock);
  bool paused = guard.recent.size() >= kRelayPause;
  guard.recent.push_back(clock.now());
  return paused;
}

Verdict allow_connection(ConnectionWindow& window, std::uint32_t limit, const server::Clock& clock) {
  auto now = clock.now();
  while (!window.admitted.empty() && age(now, window.admitted.front()) >= std::chrono::seconds(60))
    window.admitted.pop_front();
  if (window.admitted.size() >= limit) return Verdict::refused;
  window.admitted.push_back(now);
  return Verdict::allowed;
}

}  // namespace korvan::limits
