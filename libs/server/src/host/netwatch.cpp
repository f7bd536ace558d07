#include "korvan/server/admin/context.hpp"
#include "korvan/server/host/netwatch.hpp"

#include <pthread.h>

#include <thread>

#include "korvan/nat/map.hpp"
#include "korvan/server/core/server.hpp"

namespace korvan::server::netwatch {

void run(std::weak_ptr<Slot> weak, Options o) {
  if (!o.ask) o.ask = [] { return nat::external_address(nat::MapConfig::defaults()); };
  if (!o.clock) o.clock = korvan::system_clock();
  for (;;) {
    auto answer = o.ask();
    std::optional<std::string> keep;
    if (answer && nat::is_public(*answer)) keep = answer->to_string();
    {
      auto slot = weak.lock();
      if (!slot) return;
      // A router that stops answering clears the address too.
      slot->with([&](std::optional<std::string>& a) { a = std::move(keep); });
    }
    korvan::pause(*o.clock, kAskEvery);
  }
}

void spawn(const std::shared_ptr<AdminContext>& admin, Options options) {
  std::weak_ptr<Slot> slot = std::shared_ptr<Slot>(admin, &admin->public_address);
  std::thread t([slot = std::move(slot), options = std::move(options)]() mutable {
    run(std::move(slot), std::move(options));
  });
  // Named before it is let go, so the name is there as soon as the start returns.
  ::pthread_setname_np(t.native_handle(), "korvan-public");
  t.detach();
}

}  // namespace korvan::server::netwatch
