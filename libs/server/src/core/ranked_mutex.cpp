/*
 * Checks that each thread takes its ranked locks in rising order, which keeps threads from waiting
 * for each other in a circle. Every thread lists the ranks it holds, and lock() compares the new
 * one with all of them. A breach ends the process, or is only printed after
 * report_lock_order_only(). Built without KORVAN_LOCK_ORDER_CHECKS, the calls go straight to the
 * mutex.
 */
#include "korvan/server/core/ranked_mutex.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace korvan::server {

namespace {
std::atomic<bool> abort_on_wrong_order{true};
}  // namespace

void report_lock_order_only() { abort_on_wrong_order = false; }

#if KORVAN_LOCK_ORDER_CHECKS
namespace {

thread_local std::vector<const LockRank*> held;

// Strictly rising: order 3 may follow 2 but not another 3. A rank marked alone goes with no other,
// whichever came first.
bool may_follow(const LockRank& taken, const LockRank& holding) {
  return !taken.alone && !holding.alone && holding.order < taken.order;
}

// Each pair is told once, so a running program does not flood its log.
void report(const LockRank& taken, const LockRank& holding) {
  static std::mutex mutex;
  static std::set<std::pair<const LockRank*, const LockRank*>> told;
  std::lock_guard lock(mutex);
  if (told.emplace(&taken, &holding).second)
    std::fprintf(stderr, "lock order: \"%s\" taken while \"%s\" is held\n", taken.name, holding.name);
}

}  // namespace

void RankedMutex::lock() {
  // Checked before waiting, so a wrong order is told even when the lock itself would hang.
  for (auto* h : held) {
    if (may_follow(*rank_, *h)) continue;
    if (!abort_on_wrong_order) {
      report(*rank_, *h);
      continue;
    }
    std::fprintf(stderr, "lock order: \"%s\" taken while \"%s\" is held\n", rank_->name, h->name);
    std::abort();
  }
  mutex_.lock();
  held.push_back(rank_);
}

void RankedMutex::unlock() {
  // Locks may be released in any order.
  if (auto it = std::find(held.rbegin(), held.rend(), rank_); it != held.rend()) held.erase(std::next(it).base());
  mutex_.unlock();
}

bool lock_order_checked() { return true; }
#else
void RankedMutex::lock() { mutex_.lock(); }
void RankedMutex::unlock() { mutex_.unlock(); }
bool lock_order_checked() { return false; }
#endif

}  // namespace korvan::server
