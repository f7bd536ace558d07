#pragma once
// What the sessions ask of the administration and the administration of the
// setup import, which stand above them: their functions, put in place when
// the host builds the server, as the AI's are.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/link.hpp"
#include "korvan/proto/messages.hpp"

namespace korvan::admin {
struct AdminError;
}

namespace korvan::remote {
struct RemoteAdmin;
// The capability a Hello names to log in as a remote administrator, and
// that ServerHello offers while the administration runs.
inline constexpr std::string_view kCapability = "admin";
}  // namespace korvan::remote

namespace korvan::server {

class Server;
class SendQueue;
namespace records {
struct Setup;
}

// Where the running administration says this server is reached.
struct AdminReach {
  std::optional<std::string> public_address;  // the router-reported address
  std::uint16_t quic_port = 0;
  std::uint16_t web_port = 0;  // 0 without browser access
};

struct AdminControl {
  // None while no administration runs.
  std::optional<AdminReach> (*reach)(const Server& server) = nullptr;
  // Whether ServerHello offers remote administration.
  bool (*remote_offered)(Server& server) = nullptr;
  // Every check of an administration login, every answer queued; null on refusal.
  std::shared_ptr<const remote::RemoteAdmin> (*remote_login)(Server& server, const Link& link, SendQueue& queue,
                                                            bool via_relay, ByteSpan challenge,
                                                            std::uint32_t request_id, const proto::Auth& auth) = nullptr;
  // The logged-in administrator's command channel until it ends.
  asio::awaitable<void> (*remote_serve)(std::shared_ptr<const remote::RemoteAdmin> admin,
                                        std::shared_ptr<Server> server, control::Reader& reader,
                                        std::shared_ptr<SendQueue> queue) = nullptr;
  // The "setup.import" command's work.
  expected<json::Value, admin::AdminError> (*setup_import)(Server& server, std::string_view actor,
                                                           const records::Setup& setup, bool dry_run) = nullptr;
};

}  // namespace korvan::server
