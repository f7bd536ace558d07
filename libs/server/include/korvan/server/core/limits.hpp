#pragma once
// Failed-attempt windows per address, the relay guard and the relay
// connection window, all on the monotonic clock: a wall clock set back keeps
// nobody out. Each lives behind a lock of its owner's.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvan/base/clock.hpp"

namespace korvan::limits {

// `wait`: only attempts still in flight would close the limit; one of them
// settling may leave room.
enum class Verdict { allowed, refused, wait };

// Told, once each, when a reserved attempt settles; called outside the lock.
using Waiting = std::vector<std::function<void()>>;

struct FailureTable {
  struct Record {
    std::chrono::steady_clock::time_point first;
    std::uint32_t count = 0;    // failures
    std::uint32_t pending = 0;  // attempts reserved and not settled yet
  };
  std::chrono::seconds window;
  std::uint32_t max;
  std::unordered_map<std::string, Record> records;  // key: IP, or IP and port; a network as "prefix/bits"
  Waiting waiting;
  // Failures of all the addresses of one /24 (IPv6 /64) together, for IP
  // keys; 0 counts none. Many addresses of one network then get no more
  // guesses than this, while each still has its own `max`.
  std::uint32_t network_max = 0;
};

struct RelayGuard {
  FailureTable short_table{std::chrono::seconds(60), 5, {}, {}};
  FailureTable long_table{std::chrono::seconds(3600), 10, {}, {}};
  std::deque<std::chrono::steady_clock::time_point> recent;  // relay-wide failures, oldest first
  std::uint32_t pending = 0;                                  // relay-wide reserved attempts
  Waiting waiting;
};

struct ConnectionWindow {
  std::deque<std::chrono::steady_clock::time_point> admitted;
};

inline FailureTable login_guard() { return {std::chrono::seconds(60), 5, {}, {}, 20}; }
inline FailureTable remote_admin_guard() { return {std::chrono::seconds(900), 5, {}, {}}; }

void note_ip_failure(FailureTable& table, const std::string& address, const korvan::Clock& clock);
Verdict check_ip(FailureTable& table, const std::string& address, const korvan::Clock& clock);
inline Verdict check_addr(FailureTable& table, const std::string& address_and_port, const korvan::Clock& clock) {
  return check_ip(table, address_and_port, clock);
}
Verdict check_relay(RelayGuard& guard, const std::string& address_and_port, bool has_invite_code,
                    const korvan::Clock& clock);
// Counts one failed relay login; true when password logins through the relay
// were already paused (40 failures queued), which the caller logs.
bool note_relay_failure(RelayGuard& guard, const std::string& address_and_port, const korvan::Clock& clock);
// The login's form for guesses: the attempt is checked and reserved at once,
// under the same lock, so that attempts running side by side cannot all pass
// a check that only failures already counted would close. Failures alone
// refuse; an attempt that would pass the limit only with the reserved ones
// counted gets `wait` and tries again once one has settled. Reserved attempts
// count until settled, as a failure or as none.
Verdict reserve_ip(FailureTable& table, const std::string& address, const korvan::Clock& clock);
void settle_ip(FailureTable& table, const std::string& address, bool failed, const korvan::Clock& clock);
Verdict reserve_relay(RelayGuard& guard, const std::string& address_and_port, bool has_invite_code,
                      const korvan::Clock& clock);
// As note_relay_failure when failed; false otherwise.
bool settle_relay(RelayGuard& guard, const std::string& address_and_port, bool failed, const korvan::Clock& clock);
Verdict allow_connection(ConnectionWindow& window, std::uint32_t limit, const korvan::Clock& clock);

inline constexpr std::size_t kRelayPause = 40;
inline constexpr const char* kTooManyAttempts = "too many attempts, try again later";

}  // namespace korvan::limits
