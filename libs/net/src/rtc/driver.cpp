#include "../coro_warnings.hpp"
#include "peer.hpp"

namespace korvan::rtc {

asio::awaitable<void> run_peer(std::shared_ptr<PeerCore> core, std::shared_ptr<Queue<Bytes>> inbound,
                               std::shared_ptr<PeerHandle> handle, std::shared_ptr<korvan::Clock> clock,
                               std::shared_ptr<Waker> waker) {
  auto ex = co_await asio::this_coro::executor;
  std::weak_ptr<Waker> weak = waker;
  auto poke = [weak] {
    if (auto w = weak.lock()) w->notify();
  };
  inbound->set_notify(poke);
  handle->commands->set_notify(poke);
  auto timer = clock->timer(ex);
  bool datagram_first = true;
  for (;;) {
    auto wake_at = core->step(clock->now());
    if (!wake_at) break;
    bool worked = false;
    // Neither source may starve the other.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == datagram_first) {
        if (auto d = inbound->try_pop()) {
          core->feed_datagram(*d, clock->now());
          worked = true;
        } else if (inbound->closed()) {
          core->inbound_closed();
          worked = true;
        }
      } else if (auto c = handle->commands->try_pop()) {
        core->apply_command(std::move(*c), clock->now());
        worked = true;
      }
    }
    datagram_first = !datagram_first;
    if (!worked) {
      if (clock->now() >= *wake_at || co_await waker->wait(*timer, *wake_at)) core->wake(clock->now());
    }
    core->pump_streams();
  }
  inbound->set_notify({});
  handle->commands->set_notify({});
  core->wind_down(clock->now());
  inbound->readers_gone();
}

}  // namespace korvan::rtc
