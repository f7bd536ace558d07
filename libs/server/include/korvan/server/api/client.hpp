#pragma once
// The blocking client of the local admin API: one connection to
// 127.0.0.1:33703 per command, for programs without an asynchronous runtime
// (the server program's subcommands, the MCP server, the Boss Room).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/server/records/error.hpp"

namespace korvan::api {

inline constexpr std::uint16_t kAdminPort = 33703;

// Carries out one admin command: the answer (an AdminAnswer, whatever the
// HTTP status) or a failure whose text is for a person.
using CommandSender = std::function<expected<json::Value, server::Error>(const json::Value& command)>;

struct ClientTimes {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds retry_after{150};
  // The whole exchange, for a caller that must not wait on the network longer.
  std::optional<std::chrono::milliseconds> deadline;
};

// Sends `command` with `key` to the admin API of the server on this PC.
// Kind::no_server when nothing listens there, else Kind::admin_api.
expected<json::Value, server::Error> send_command(std::string_view key, const json::Value& command,
                                                  ClientTimes times = {});

// The same to another loopback port, for tests that cannot take 33703.
expected<json::Value, server::Error> send_command_to(std::uint16_t port, std::string_view key,
                                                     const json::Value& command, ClientTimes times = {});

// The sender of the MCP server: the outcome of reading the key once, then
// every command with that key, or that failure for every command.
CommandSender send_with_key(expected<std::string, server::Error> key);

// "unreadable answer: " and the JSON reader's text.
std::string unreadable_answer(const json::Error& e);

}  // namespace korvan::api
