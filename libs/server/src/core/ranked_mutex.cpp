#include "korvan/server/core/ranked_mutex.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace korvan::server {

#if KORVAN_LOCK_ORDER_CHECKS
namespace {

thread_local std::vector<const LockRank*> held;

bool may_follow(const LockRank& taken, const LockRank& holding) {
  return !taken.alone && !holding.alone && holding.order < taken.order;
}

}  // namespace

void RankedMutex::lock() {
  for (auto* h : held) {
    if (may_follow(*rank_, *h)) continue;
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
