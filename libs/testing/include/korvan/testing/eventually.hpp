#pragma once
// Waits on state another thread or process changes, for tests that block.
#include <chrono>
#include <thread>

namespace korvan::test {

// Checks pred until it holds or `limit` of real time has passed; true when it
// held. The pause between checks only spares the CPU: nothing waits on it.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace korvan::test
