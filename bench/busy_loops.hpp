#pragma once
// Ordinary threads that never sleep (a game, a build) on a set of cores
// while alive, as other programs keep a machine at a LAN party busy.
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

class BusyLoops {
 public:
  BusyLoops(int n, const cpu_set_t& cores) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this, cores] {
        ::sched_setaffinity(0, sizeof cores, &cores);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};
