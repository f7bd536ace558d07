#pragma once
// Waits on state another thread or process changes, for tests that block.
#include <chrono>
#include <thread>

namespace korvan::test {

// Checks pred until it holds or `limit` of real time has passed; true when it
// held. The pause between checks spares the CPU; a pred that also moves a
// manual clock takes a longer one, so a peer on real time (coturn, a thread
// pool) keeps up with each step.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                std::chrono::milliseconds pause = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace korvan::test
