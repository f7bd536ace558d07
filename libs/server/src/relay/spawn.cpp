/*
 * Starts two coroutines for one server, the relay task and the listing task, each with its own
 * strand and cancellation signal from the handle's task list. Both work with the same clock and
 * the same key pair.
 */
#include "coro_warnings.hpp"
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <exception>

#include "korvan/server/core/handle.hpp"
#include "korvan/server/relay/listing.hpp"
#include "korvan/server/relay/relay.hpp"

namespace korvan::relay {

void spawn(const asio::any_io_executor& ex, server::ServerHandle& h, const identity::Identity& id,
           std::string list_url, SpawnOptions o) {
  auto server = h.server;
  auto clock = o.clock ? o.clock : korvan::system_clock();
  ListService service{std::move(list_url), std::move(o.seams), o.blocking};
  auto secret = id.secret();
  auto copy = std::make_shared<const identity::Identity>(identity::Identity::from_secret(secret));
  secret.fill(0);

  auto start = [&](asio::awaitable<void> task) {
    auto& t = h.tasks->emplace_back(ex);
    // The completion handler holds the task list, so the strand and the signal stay alive until
    // the coroutine has ended.
    asio::co_spawn(t.strand, std::move(task),
                   asio::bind_cancellation_slot(t.signal.slot(), [keep = h.tasks](std::exception_ptr) {}));
  };
  RelayOptions ro{service, clock, o.turn, {}};
  start(task(server, copy, std::move(ro)));

  auto ctx = listing::ListingCtx::of(server, service);
  ctx.on_open_approved = std::move(o.on_open_approved);
  start(listing::task(copy, std::move(ctx), server, clock));
}

}  // namespace korvan::relay
