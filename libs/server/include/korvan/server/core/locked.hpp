#pragma once
// A value behind a ranked lock of its own, reached only through `with`.
#include <mutex>
#include <utility>

#include "korvan/server/core/ranked_mutex.hpp"

namespace korvan::server {

template <class T>
class Locked {
 public:
  template <class... A>
  explicit Locked(const LockRank& rank, A&&... args) : mutex_(rank), value_(std::forward<A>(args)...) {}
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable RankedMutex mutex_;
  T value_;
};

}  // namespace korvan::server
