#include "korvan/net/teardown.hpp"

#include <algorithm>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <utility>

namespace korvan::net {

asio::execution_context::id Teardown::id;

Teardown::Teardown(asio::execution_context& context) : asio::execution_context::service(context) {}

void Teardown::enrol(const asio::any_io_executor& ex, std::weak_ptr<Abandonable> member) {
  auto& context = asio::query(ex, asio::execution::context);
  if (!asio::has_service<Teardown>(context)) {
    // A context shuts its services down newest first: made after those of
    // sockets, timers and strands, this one abandons its members while
    // those still run.
    asio::ip::udp::socket socket(ex);
    asio::steady_timer timer(ex);
    (void)asio::make_strand(ex);
  }
  asio::use_service<Teardown>(context).add(std::move(member));
}

std::shared_ptr<void> Teardown::on_end(const asio::any_io_executor& ex, std::function<void()> fn) {
  struct Hook final : Abandonable {
    std::function<void()> fn;
    void abandon() override {
      if (auto f = std::exchange(fn, {})) f();
    }
  };
  auto hook = std::make_shared<Hook>();
  hook->fn = std::move(fn);
  enrol(ex, hook);
  return hook;
}

void Teardown::add(std::weak_ptr<Abandonable> member) {
  std::lock_guard lock(m_);
  if (members_.size() >= prune_at_) {
    std::erase_if(members_, [](const auto& w) { return w.expired(); });
    prune_at_ = std::max<std::size_t>(64, 2 * members_.size());
  }
  members_.push_back(std::move(member));
}

void Teardown::shutdown() {
  std::vector<std::weak_ptr<Abandonable>> members;
  {
    std::lock_guard lock(m_);
    members.swap(members_);
  }
  // One at a time: what one lets go of may take others with it. What they
  // held goes here, while the reactor exists.
  for (auto& w : members)
    if (auto m = w.lock()) m->abandon();
}

}  // namespace korvan::net
