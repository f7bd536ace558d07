#pragma once
// The AI in one channel: a client of its own server over loopback QUIC,
// logged in with the channel's AI identity, kept connected by a supervisor.
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "korvan/crypto/identity.hpp"
#include "korvan/server/ai/start.hpp"

namespace korvan::bot {

using ai::AiContext;

// The pause between two connections of one channel, whatever ended the first.
inline constexpr std::chrono::seconds kReconnectPause{10};
// How often a participant moved elsewhere tries to get back.
inline constexpr std::chrono::seconds kRejoinPause{10};
inline constexpr std::chrono::milliseconds kTickPeriod{50};
inline constexpr std::size_t kReplyChars = 3500;

// Runs connections one after the other until aborted.
asio::awaitable<void> supervise(std::shared_ptr<AiContext> context, std::string path, identity::Identity id);
// One connection, to its end; gives the reason it ended.
asio::awaitable<std::string> run_connection(std::shared_ptr<AiContext> context, std::string path,
                                            identity::Identity id);

}  // namespace korvan::bot
