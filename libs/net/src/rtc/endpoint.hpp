#pragma once
// Peer set-up and the endpoint's parts, for the listener and its tests.
#include "korvan/net/rtc.hpp"
#include "peer.hpp"
#include "webrtc_stack.hpp"

namespace korvan::rtc {

struct NewPeer {
  std::shared_ptr<PeerHandle> handle;
  std::shared_ptr<Answer<bool>> opened;  // true once "c" is open; closed when the driver ended first
  std::shared_ptr<Answer<bool>> done;    // set when the driver has ended
};

using StackFactory = std::function<expected<std::unique_ptr<Stack>, std::string>(
    const PeerConfig&, const Udp::endpoint& remote, TimePoint now, asio::any_io_executor ex,
    std::function<void()> wake)>;

struct PeerStart {
  PeerConfig config;
  Udp::endpoint local;
  Udp::endpoint remote;
  std::shared_ptr<Queue<Bytes>> inbound;
  std::function<void(const Udp::endpoint&, ByteSpan)> transmit;
  std::function<void()> established;
  std::shared_ptr<korvan::Clock> clock;
  std::shared_ptr<quic::SendBudget> send_budget;
  StackFactory stack = make_stack;
};

// Builds the stack and starts the driver on a strand of `ex`.
expected<NewPeer, LinkError> new_peer(const asio::any_io_executor& ex, PeerStart start);
LinkError setup_error(std::string_view stack_text);

asio::awaitable<void> run_endpoint(ListenerConfig config, std::shared_ptr<LinkSender> accept, StackFactory stack);

}  // namespace korvan::rtc
