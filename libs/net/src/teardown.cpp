#include "korvan/net/teardown.hpp"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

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

void Teardown::add(std::weak_ptr<Abandonable> member) {
  std::lock_guard lock(m_);
  if (members_.size() >= prune_at_) {
    std::erase_if(members_, [](const auto& w) { return w.expired(); });
    prune_at_ = std::max<std::size_t>(64, 2 * members_.size());
  }
  members_.push_back(std::move(member));
}

void Teardown::shutdown() {
  std::vector<std::shared_ptr<Abandonable>> live;
  {
    std::lock_guard lock(m_);
    for (auto& w : members_)
      if (auto m = w.lock()) live.push_back(std::move(m));
    members_.clear();
  }
  for (auto& m : live) m->abandon();
  // What the members held goes here, while the reactor exists.
}

}  // namespace korvan::net
