#pragma once
// The thread that opens a hosted server's UDP ports in the home router and
// keeps them open until it is told to stop, when it closes them again.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvan/base/clock.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/bridge/records.hpp"
#include "korvan/desktop/error.hpp"
#include "korvan/nat/map.hpp"

namespace korvan::desktop {

// Half the shortest granted lifetime (1800 s for a lifetime under 2 s), or
// 1800 s when nothing is granted.
std::chrono::seconds renewal_interval(const nat::MapState& state);

// What the host status reads while the thread writes it.
class SharedRouterStatus {
 public:
  host::RouterStatus get() const {
    std::lock_guard l(m_);
    return status_;
  }
  void store(nat::MapReport report) {
    std::lock_guard l(m_);
    status_.report = std::move(report);
    status_.busy = false;
  }

 private:
  mutable std::mutex m_;
  host::RouterStatus status_{true, std::nullopt};
};

class RouterThread {
 public:
  struct Options {
    nat::MapConfig config = nat::MapConfig::defaults();
    std::shared_ptr<Clock> clock = system_clock();
  };
  // Starts `korvan-router`; `notify` runs on it after every mapping run.
  static expected<std::unique_ptr<RouterThread>, Error> start(std::vector<std::uint16_t> ports,
                                                              std::function<void()> notify, Options options);
  // Stops the thread and waits until it has removed its mappings.
  ~RouterThread();
  RouterThread(const RouterThread&) = delete;
  RouterThread& operator=(const RouterThread&) = delete;

  host::RouterStatus status() const { return shared_->get(); }

 private:
  struct Control;
  RouterThread() = default;
  std::shared_ptr<SharedRouterStatus> shared_ = std::make_shared<SharedRouterStatus>();
  std::shared_ptr<Control> control_;
  std::thread thread_;
};

}  // namespace korvan::desktop
