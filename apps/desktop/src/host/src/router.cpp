/*
 * Maps the ports on a thread of its own, renews them in a loop until told to stop, and then
 * removes them. Each report is stored in the shared status before notify is called, so a listener
 * that reads the status then finds the new one. The destructor posts the stop to the thread's loop
 * and joins, so it blocks for as long as a mapping run in progress and the removal take.
 */
#include "korvan/desktop/router.hpp"

#include <pthread.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <optional>
#include <system_error>

namespace korvan::desktop {

// Unmapped entries are skipped. Lifetimes of 7200 and 3600 s give 1800; a lifetime of 1 s halves
// to 0 and counts as 1800, which keeps the interval above zero.
std::chrono::seconds renewal_interval(const nat::MapState& state) {
  std::optional<std::uint32_t> smallest;
  for (const auto& e : state.entries) {
    if (!e.mapped) continue;
    const std::uint32_t half = e.lifetime / 2;
    const std::uint32_t part = half == 0 ? 1800 : half;
    smallest = smallest ? std::min(*smallest, part) : part;
  }
  return std::chrono::seconds(smallest.value_or(1800));
}

// The stop message travels as a handler posted to the thread's own loop, so
// that one wait sees either it or the renewal time, whichever comes first.
struct RouterThread::Control {
  asio::io_context io{1};
  // Without the guard the loop could run out of work, and run_one would then return at once
  // instead of waiting for the stop.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  bool stopped = false;  // only touched on the router thread

  // True when `d` passed, false when the stop came first.
  bool wait(Clock& clock, std::chrono::seconds d) {
    if (stopped) return false;
    bool due = false;
    auto timer = clock.timer(asio::any_io_executor(io.get_executor()));
    timer->arm(clock.now() + d, [&due] { due = true; });
    while (!due && !stopped) io.run_one();
    timer->cancel();
    return due && !stopped;
  }
};

expected<std::unique_ptr<RouterThread>, Error> RouterThread::start(std::vector<std::uint16_t> ports,
                                                                         std::function<void()> notify,
                                                                         Options options) {
  std::unique_ptr<RouterThread> t(new RouterThread());
  t->control_ = std::make_shared<Control>();
  auto run = [control = t->control_, shared = t->shared_, ports = std::move(ports), notify = std::move(notify),
              options = std::move(options)] {
    pthread_setname_np(pthread_self(), "korvan-router");
    auto result = nat::map_ports(options.config, ports);
    shared->store(result.report);
    if (notify) notify();
    // Nothing to renew or remove: the thread just waits for its stop.
    if (!result.state) {
      while (!control->stopped) control->io.run_one();
      return;
    }
    for (;;) {
      // At least a minute passes between runs: a 100 s lifetime halves to 50, and 60 is used.
      const auto wait = std::max(renewal_interval(*result.state), std::chrono::seconds(60));
      if (!control->wait(*options.clock, wait)) break;
      shared->store(nat::refresh_ports(*result.state));
      if (notify) notify();
    }
    (void)nat::unmap_ports(std::move(*result.state));
  };
  try {
    t->thread_ = std::thread(std::move(run));
  } catch (const std::system_error& e) {
    return unexpected(Error::failed(e.what()));
  }
  return t;
}

RouterThread::~RouterThread() {
  // There is no thread to stop when start() could not create it.
  if (!thread_.joinable()) return;
  asio::post(control_->io, [c = control_.get()] { c->stopped = true; });
  thread_.join();
}

}  // namespace korvan::desktop
