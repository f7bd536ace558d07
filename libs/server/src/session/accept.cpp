/*
 * Runs the accept loops for QUIC endpoints and WebRTC listeners and hands each new link to a
 * session on a strand of its own. A loop ends when its endpoint or listener closes or its
 * cancellation slot fires, while sessions already started run on detached. Relay guests must pass
 * one shared connection limit first, and WebRTC connections are counted for as long as they live.
 */
#include "korvan/server/session/accept.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <spdlog/spdlog.h>

#include "korvan/server/session/links.hpp"
#include "korvan/server/session/run.hpp"

namespace korvan::server {

// Unwraps a strand to the executor beneath it. A strand made on top of the accept loop's own
// strand would still run its work through that one, so the sessions would take turns with each
// other and with the loop.
asio::strand<asio::any_io_executor> sibling_strand(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return asio::make_strand(s->get_inner_executor());
  return asio::make_strand(ex);
}

// QUIC and WebRTC guests draw on the same per-minute window, kept for the whole server and not per
// address. The limit is read from the configuration at each call, so a change applies to the next
// guest.
bool admit_relay_guest(Server& server, const asio::ip::udp::endpoint& peer) {
  const auto limit = server.config()->relay_limits.connections_per_minute;
  const auto verdict = server.connection_window.with(
      [&](limits::ConnectionWindow& w) { return limits::allow_connection(w, limit, *server.clock); });
  if (verdict == limits::Verdict::allowed) return true;
  SPDLOG_INFO("relay: too many new connections peer={}:{}", links::host_text(peer.address().to_string()),
               peer.port());
  return false;
}

// Hands back the session's own coroutine rather than waiting on it in another.
asio::awaitable<void> accept_direct_connection(Link link, std::shared_ptr<Server> server, bool via_relay) {
  return session::run(std::move(link), std::move(server), via_relay);
}

asio::awaitable<void> accept_quic(std::shared_ptr<quic::ServerEndpoint> endpoint, std::shared_ptr<Server> server,
                                  bool via_relay) {
  // The endpoint stores the callbacks below, and a strong pointer in them would tie the server's
  // life to it. With the server gone, an address counts as unknown and a relay guest is turned
  // away.
  std::weak_ptr<Server> weak = server;
  // Every relay guest comes from the relay's address: none of them is known by it.
  if (!via_relay)
    endpoint->set_known([weak](const asio::ip::address& a) {
      auto s = weak.lock();
      return s && s->known_addresses.with([&](const KnownAddresses& k) { return k.contains(a); });
    });
  endpoint->set_send_budget(server->send_budget);
  if (via_relay) {
    endpoint->set_admission([weak](const asio::ip::udp::endpoint& peer) {
      auto s = weak.lock();
      return s && admit_relay_guest(*s, peer);
    });
  }
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto accepted = endpoint->accept();
    auto link = co_await std::move(accepted);
    // Closed or cancelled; a failed handshake never gets here.
    if (!link) break;
    asio::co_spawn(sibling_strand(ex), accept_direct_connection(std::move(*link), server, via_relay),
                   asio::detached);
  }
}

void spawn_accept(const asio::any_io_executor& ex, std::shared_ptr<quic::ServerEndpoint> endpoint,
                  std::shared_ptr<Server> server, bool via_relay, asio::cancellation_slot slot,
                  std::shared_ptr<const void> keep) {
  asio::co_spawn(ex, accept_quic(std::move(endpoint), std::move(server), via_relay),
                 asio::bind_cancellation_slot(slot, [keep = std::move(keep)](std::exception_ptr) {}));
}

// The count goes down once the connection is over, after the login task.
asio::awaitable<void> run_rtc_connection(Link link, std::shared_ptr<Server> server,
                                         std::shared_ptr<std::atomic<std::uint32_t>> live_count, bool via_relay) {
  // A shared_ptr runs its deleter even for a null pointer, so this one serves purely as a guard:
  // the count drops when its last copy goes.
  std::shared_ptr<const void> counted(nullptr, [live_count](const void*) { live_count->fetch_sub(1); });
  return session::run(std::move(link), std::move(server), via_relay, std::move(counted));
}

asio::awaitable<void> accept_rtc(std::unique_ptr<rtc::LinkReceiver> links, std::shared_ptr<Server> server,
                                 std::shared_ptr<std::atomic<std::uint32_t>> live_count, bool via_relay) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto link = co_await links->recv();
    if (!link) break;
    if (via_relay) {
      auto peer = link::peer_address(*link);
      // Here the limit is applied to a link that already exists, so a refused one has to be
      // closed; for QUIC the endpoint asks through its admission callback. A link without a peer
      // address is refused too.
      if (!peer || !admit_relay_guest(*server, *peer)) {
        link::close(*link, 0, "busy");
        continue;
      }
    }
    // Raised before the session is spawned, so the relay counts as carrying a guest from this
    // moment and the guard's decrement cannot come first.
    live_count->fetch_add(1);
    asio::co_spawn(sibling_strand(ex), run_rtc_connection(std::move(*link), server, live_count, via_relay),
                   asio::detached);
  }
}

void spawn_rtc_accept(const asio::any_io_executor& ex, std::unique_ptr<rtc::LinkReceiver> links,
                      std::shared_ptr<Server> server, std::shared_ptr<std::atomic<std::uint32_t>> live_count,
                      bool via_relay, asio::cancellation_slot slot, std::shared_ptr<const void> keep) {
  asio::co_spawn(ex, accept_rtc(std::move(links), std::move(server), std::move(live_count), via_relay),
                 asio::bind_cancellation_slot(slot, [keep = std::move(keep)](std::exception_ptr) {}));
}

}  // namespace korvan::server
