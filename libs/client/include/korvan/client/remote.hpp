#pragma once
// The blocking client of remote administration, for programs without an
// asynchronous runtime of their own (korvan-server --remote, the Boss Room):
// each connection runs on a private io_context with one thread named
// "korvan-remote"; callers reach it through a bounded request queue and get
// each answer through a one-shot reply.
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/crypto/identity.hpp"

namespace korvan::remote {

// The remote client's one failure; text() is what people see.
struct RemoteError {
  enum class Kind { Unreachable, KeyChanged, TooOld, Refused, TooManyAttempts, NoIdentity, Other };
  Kind kind = Kind::Other;
  std::string detail;    // Unreachable, Refused, Other
  std::string expected;  // KeyChanged: the pinned fingerprint as passed
  std::string now;       // KeyChanged: the fingerprint of the key shown

  static RemoteError unreachable(std::string t) { return {Kind::Unreachable, std::move(t), {}, {}}; }
  static RemoteError key_changed(std::string e, std::string n) { return {Kind::KeyChanged, {}, std::move(e), std::move(n)}; }
  static RemoteError too_old() { return {Kind::TooOld, {}, {}, {}}; }
  static RemoteError refused(std::string t) { return {Kind::Refused, std::move(t), {}, {}}; }
  static RemoteError too_many_attempts() { return {Kind::TooManyAttempts, {}, {}, {}}; }
  static RemoteError no_identity() { return {Kind::NoIdentity, {}, {}, {}}; }
  static RemoteError other(std::string t) { return {Kind::Other, std::move(t), {}, {}}; }

  std::string text() const;
  bool operator==(const RemoteError&) const = default;
};

inline constexpr std::size_t kRequestQueue = 64;
inline constexpr std::size_t kLargestAnswer = 4194304;
// A longer request goes out in pieces of this many bytes or a few fewer.
inline constexpr std::size_t kRequestPiece = 60000;

// How long the client waits; tests shorten them.
struct Limits {
  std::chrono::milliseconds login{10000};
  std::chrono::milliseconds command{30000};
  std::chrono::milliseconds long_command{90000};  // "problem.report" with "send" true
};

namespace detail {
struct Connection;
}

// One open connection. Releasing it shuts its runtime down without waiting
// for its tasks; the connection to the server ends with it.
class RemoteConnection {
 public:
  explicit RemoteConnection(std::shared_ptr<detail::Connection> c);
  RemoteConnection(RemoteConnection&&) noexcept;
  RemoteConnection& operator=(RemoteConnection&&) noexcept;
  ~RemoteConnection();

  const std::string& server_name() const;
  const std::string& server_version() const;
  // The fingerprint of the key the server showed on this connection.
  const std::string& fingerprint() const;
  // True once the connection task has ended; every later command fails at once.
  bool closed() const;

  detail::Connection& core() const { return *c_; }

 private:
  std::shared_ptr<detail::Connection> c_;
};

// Connects, logs in with `identity` (copied; the caller's stays untouched)
// asking for administration, and keeps the connection open. With a pinned
// fingerprint the server must show that key.
expected<RemoteConnection, RemoteError> connect_blocking(const asio::ip::udp::endpoint& address,
                                                         const std::optional<std::string>& expected_fingerprint,
                                                         const identity::Identity& identity, std::string_view name,
                                                         Limits limits = {});

// Sends one command and waits for its answer (normally an AdminAnswer).
// Several threads may call it on one connection at once.
expected<json::Value, RemoteError> send_blocking(RemoteConnection& connection, const json::Value& command);

// The time limit of one command.
std::chrono::milliseconds command_limit(const json::Value& command, const Limits& limits);

// The reassembly of answer pieces, one request id at a time: gives the
// answer once the last piece came, an error for a text over 4 MiB or one
// that does not read as one JSON value.
class AnswerBuffer {
 public:
  enum class Step { more, done, failed };
  Step add(std::string_view piece, bool more);
  // After `done`: the answer; after `failed`: the error.
  expected<json::Value, RemoteError> take();

 private:
  std::string bytes_;
  std::optional<expected<json::Value, RemoteError>> result_;
};

}  // namespace korvan::remote
