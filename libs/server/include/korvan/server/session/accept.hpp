#pragma once
// The loops that take client connections and give each a session task.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <memory>

#include "korvan/net/quic.hpp"
#include "korvan/net/rtc.hpp"
#include "korvan/server/core/server.hpp"

namespace korvan::server {

// A new strand for a connection beside the loop's own, not inside it, so
// that connections accepted by a loop on a strand run side by side.
asio::strand<asio::any_io_executor> sibling_strand(const asio::any_io_executor& ex);

// Relay guests: at most `connections_per_minute` new ones in any 60 s,
// counted across the relay's loops. Refusals are logged.
bool admit_relay_guest(Server& server, const asio::ip::udp::endpoint& peer);

// Takes connections from the endpoint until it is closed; every session
// started gets `via_relay`. With `via_relay` new peers pass the relay-guest
// admission before their handshake.
asio::awaitable<void> accept_quic(std::shared_ptr<quic::ServerEndpoint> endpoint, std::shared_ptr<Server> server,
                                  bool via_relay);

// One connection whose handshake completed: its session, on a strand of its own.
asio::awaitable<void> accept_direct_connection(Link link, std::shared_ptr<Server> server, bool via_relay);

// Starts accept_quic; the slot stops the loop (not the sessions it started).
// `keep` is held until the loop has finished (the owner of the slot's signal).
void spawn_accept(const asio::any_io_executor& ex, std::shared_ptr<quic::ServerEndpoint> endpoint,
                  std::shared_ptr<Server> server, bool via_relay, asio::cancellation_slot slot,
                  std::shared_ptr<const void> keep = nullptr);

// Browsers over WebRTC: takes the links the listener set up until it ends.
// Each session raises `live_count` while it runs; relay guests over the
// limit are closed with 0 "busy".
asio::awaitable<void> accept_rtc(std::unique_ptr<rtc::LinkReceiver> links, std::shared_ptr<Server> server,
                                 std::shared_ptr<std::atomic<std::uint32_t>> live_count, bool via_relay);
// One WebRTC session; lowers `live_count` when it is over.
asio::awaitable<void> run_rtc_connection(Link link, std::shared_ptr<Server> server,
                                         std::shared_ptr<std::atomic<std::uint32_t>> live_count, bool via_relay);
void spawn_rtc_accept(const asio::any_io_executor& ex, std::unique_ptr<rtc::LinkReceiver> links,
                      std::shared_ptr<Server> server, std::shared_ptr<std::atomic<std::uint32_t>> live_count,
                      bool via_relay, asio::cancellation_slot slot, std::shared_ptr<const void> keep = nullptr);

}  // namespace korvan::server
