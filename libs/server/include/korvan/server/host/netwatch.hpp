#pragma once
// The router-address watcher: a thread of its own that asks the home router
// for its public IPv4 address every 600 s and keeps a public answer in the
// administration's public_address slot, until the slot is gone.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "korvan/base/clock.hpp"
#include "korvan/nat/ipv4.hpp"
#include "korvan/server/core/locked.hpp"

namespace korvan::server {
struct AdminContext;
}

namespace korvan::server::netwatch {

using Slot = Locked<std::optional<std::string>>;

struct Options {
  // The router question; by default the mapping library's with its default settings.
  std::function<std::optional<nat::Ipv4>()> ask;
  // Times the 600 s between questions; the system clock when none.
  std::shared_ptr<korvan::Clock> clock;
};

inline constexpr std::chrono::seconds kAskEvery{600};

// The thread's body: returns once the slot is gone.
void run(std::weak_ptr<Slot> slot, Options options = {});

// Starts run on the thread "korvan-public" with a weak reference to the
// context's slot, and lets the thread go.
void spawn(const std::shared_ptr<AdminContext>& admin, Options options = {});

}  // namespace korvan::server::netwatch
