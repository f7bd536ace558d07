#pragma once
// Remote administration, the server's side: a Final Boss's direct client
// connection logs in with the ordinary proof and then carries admin commands,
// each run by the one executor under the actor "NAME (remote)".
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/json.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/link.hpp"
#include "korvan/proto/messages.hpp"
#include "korvan/server/admin/execute.hpp"
#include "korvan/server/core/admin_control.hpp"
#include "korvan/server/core/send_queue.hpp"

namespace korvan::server {
class Server;
}

namespace korvan::remote {

inline constexpr std::size_t kPieceBytes = 60000;
inline constexpr std::size_t kMaxAnswerBytes = 4194304;
// A request comes in pieces when one control message cannot hold it. Only
// "setup.import" may be longer than one piece of the admin API's 64 KiB; it
// may carry as much as the admin API takes of it.
inline constexpr std::size_t kMaxRequestBytes = 65536;
inline constexpr std::size_t kMaxImportBytes = 8u << 20;
inline constexpr std::uint32_t kCommandsAtOnce = 8;
inline constexpr double kRequestsPerSecond = 20.0;
inline constexpr double kRequestBurst = 60.0;

// The logged-in administrator, shared read-only by the channel and its tasks.
struct RemoteAdmin {
  Bytes identity_key;
  std::string name;
  std::string fingerprint;
  std::string ip;  // the peer's address without its port
};

// Whether ServerHello offers "admin": the administration is registered and alive.
bool offered(server::Server& server);

// Every check of an administration login in its order; every answer is
// already queued when it returns. Nothing on refusal.
std::optional<RemoteAdmin> login(server::Server& server, const Link& link, server::SendQueue& queue, bool via_relay,
                                 ByteSpan challenge, std::uint32_t request_id, const proto::Auth& auth);

// Not banned by key or address, and the owner key or a rank-3 member.
bool is_final_boss(server::Server& server, const Bytes& identity_key, const std::string& ip);
// The trimmed display name cut to 32 characters when that is a valid name,
// else the fingerprint's first 8 characters.
std::string display_name(std::string_view display, std::string_view fingerprint);
// Counts one failure for the address and logs the refusal.
void note_refusal(server::Server& server, const std::string& ip, std::string_view reason,
                  std::string_view fingerprint);
void send_not_final_boss(server::SendQueue& queue, std::uint32_t request_id);

// {"error":code,"message":text,"ok":false}
json::Value error_answer(admin::AdminError::Kind code, std::string message);
// The AdminResponse pieces of one answer text: 60000 bytes each, the last
// with more=false; a text over 4 MiB becomes the "answer too large" answer.
std::vector<proto::AdminResponse> answer_pieces(std::string text);
// Queues the pieces in order, waiting for room; stops when the queue closes.
asio::awaitable<void> send_answer(std::shared_ptr<server::SendQueue> queue, std::uint32_t request_id,
                                  const json::Value& answer);

// Reading one AdminRequest's text: the command with its name for the log,
// or the answer that refuses it ("invalid", or "server.key_import").
struct ReadRequest {
  std::optional<admin::Command> command;
  std::string name;  // "cmd" of an object, else empty
  json::Value refusal;
};
ReadRequest read_request(std::string_view json);

// Runs one command off the session's threads and calls `done` with its
// result, from any thread.
using Runner = std::function<void(std::string actor, admin::Command command, std::function<void(admin::Result)> done)>;

// The command channel until the stream ends, receiving fails or the
// administrator is no longer the Final Boss. With no runner the commands
// go to the administration's blocking pool.
asio::awaitable<void> serve_session(std::shared_ptr<const RemoteAdmin> admin, std::shared_ptr<server::Server> server,
                                    control::Reader& reader, std::shared_ptr<server::SendQueue> queue);
asio::awaitable<void> serve_session(std::shared_ptr<const RemoteAdmin> admin, std::shared_ptr<server::Server> server,
                                    control::Reader& reader, std::shared_ptr<server::SendQueue> queue, Runner runner);

}  // namespace korvan::remote
