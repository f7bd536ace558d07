#pragma once
// The server's mutexes and the order in which they may be taken together:
// the State before the core store before a send queue; the invite, medal and
// floor stores, the black box and the small slots each with no other server
// lock held. Builds with KORVAN_LOCK_CHECKS (the test builds) abort on any
// other order, naming both locks; a program only reports it.
#include <mutex>

namespace korvan::server {

struct LockRank {
  const char* name;
  int order;   // taken only while every held lock has a lower order
  bool alone;  // never held together with another server lock
};

namespace rank {
inline constexpr LockRank state{"State", 10, false};
inline constexpr LockRank store{"store", 20, false};
inline constexpr LockRank send_queue{"send queue", 30, false};
inline constexpr LockRank invites{"invites", 0, true};
inline constexpr LockRank medals{"medals", 0, true};
inline constexpr LockRank floor{"floor", 0, true};
// A report reads the black box while it holds the history and the archive:
// the history, then the archive, then the black box, then the report channel.
inline constexpr LockRank blackbox{"black box", 3, false};
// Saving the channel tree reads the State, then changes the settings and
// writes them: the channel save first, the file writer last.
inline constexpr LockRank channel_save{"channel save", 5, false};
// A person's rank or role change: the State, then the store, one at a time.
inline constexpr LockRank member_save{"member save", 5, false};
inline constexpr LockRank config{"settings", 50, false};
inline constexpr LockRank settings_file{"server.json writer", 60, false};
inline constexpr LockRank login_guard{"login guard", 0, true};
inline constexpr LockRank remote_admin_guard{"remote admin guard", 0, true};
inline constexpr LockRank relay_guard{"relay guard", 0, true};
inline constexpr LockRank bot_keys{"bot keys", 55, false};
inline constexpr LockRank connection_window{"connection window", 0, true};
inline constexpr LockRank login_places{"login places", 0, true};
inline constexpr LockRank known_addresses{"known addresses", 0, true};
inline constexpr LockRank meter{"performance meter", 0, true};
// Small values that "status" reads one at a time under the State lock.
inline constexpr LockRank admin{"admin slot", 40, false};
inline constexpr LockRank on_stop{"stop handler", 0, true};
inline constexpr LockRank public_address{"public address", 40, false};
inline constexpr LockRank web_cert{"current WebCert", 40, false};
inline constexpr LockRank history{"history", 1, false};
inline constexpr LockRank archive{"report archive", 2, false};
inline constexpr LockRank report_channel{"report channel", 4, false};
inline constexpr LockRank problem_slot{"problem report", 0, true};
inline constexpr LockRank run_settings{"run settings", 0, true};
inline constexpr LockRank rtc_cert{"WebRTC certificate", 0, true};
inline constexpr LockRank relays{"relays", 0, true};
// Outermost: one start of the AI at a time.
inline constexpr LockRank ai_start{"AI start", 0, false};
inline constexpr LockRank ai_run{"AI run", 6, false};
inline constexpr LockRank ai_connected{"AI connections", 7, false};
inline constexpr LockRank ai_runtime{"AI runtime", 7, false};
}  // namespace rank

class RankedMutex {
 public:
  explicit RankedMutex(const LockRank& rank) : rank_(&rank) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;
  void lock();
  void unlock();
  const LockRank& rank() const { return *rank_; }

 private:
  std::mutex mutex_;
  const LockRank* rank_;
};

// Whether this build checks the order (KORVAN_LOCK_CHECKS).
bool lock_order_checked();
// From now on a lock taken out of order is reported on standard error, once
// per pair of locks, and taken all the same: a running server is never
// ended by a check meant for the tests.
void report_lock_order_only();

}  // namespace korvan::server
