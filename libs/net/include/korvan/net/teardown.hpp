#pragma once
// The one owner of every connection's end when its runtime goes. Endpoints
// and sockets enrol with the Teardown service of their executor's context;
// when that context shuts down (its threads gone, stopped or not) the
// service abandons each one still alive, before any service it runs on is
// shut down: waiters fail, parked callbacks are let go, sockets and timers
// close while their reactor still exists. What outlives the runtime then
// holds nothing of it, and a cycle through a parked callback ends with it.
#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace korvan::net {

class Abandonable {
 public:
  virtual ~Abandonable() = default;
  // The runtime goes: called at most once, on the thread that ends it, while
  // no handler of the runtime runs. Nothing may be posted to it afterwards.
  virtual void abandon() = 0;
};

class Teardown final : public asio::execution_context::service {
 public:
  using key_type = Teardown;
  static asio::execution_context::id id;

  explicit Teardown(asio::execution_context& context);

  // Enrols `member` with the service of ex's context for as long as it lives.
  static void enrol(const asio::any_io_executor& ex, std::weak_ptr<Abandonable> member);
  // fn runs when ex's runtime goes, unless the returned handle went first.
  [[nodiscard]] static std::shared_ptr<void> on_end(const asio::any_io_executor& ex, std::function<void()> fn);

 private:
  void shutdown() override;
  void add(std::weak_ptr<Abandonable> member);

  std::mutex m_;
  std::vector<std::weak_ptr<Abandonable>> members_;  // under m_
  std::size_t prune_at_ = 64;                        // under m_
};

}  // namespace korvan::net
