#pragma once
// What the public-listing task shares with the administration: the check of
// the listing settings and when an answer of the list counts as a new approval.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvan/crypto/identity.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/server/records/options.hpp"
#include "korvan/server/relay/list_service.hpp"
#include "korvan/server/core/relay_status.hpp"

namespace korvan::server {
class Server;
}

namespace korvan::listing {

// The first field that is not acceptable ("mode", "name", "description",
// "contact", "terms", "terms_version", "server_lang"), or none. An empty
// mode and "off" are always acceptable.
std::optional<std::string> validate(const server::records::Listing& listing, std::string_view server_name);

// Fed every answer of the public list; true only when the listing turns
// approved: the first approved answer after start, after another status, or
// after the mode became "open". The approval hook runs exactly then, so a
// password set later during the same approval stays.
class ApprovalGate {
 public:
  bool turned_approved(std::string_view mode, std::string_view status, bool change_pending, bool terms_expired);

 private:
  bool approved_ = false;
};

inline constexpr std::chrono::seconds kInterval{300};
inline constexpr std::chrono::seconds kPendingInterval{90};

// The six texts that decide between apply and heartbeat: name, description,
// mode, trimmed contact, terms version and server languages.
std::string content_text(std::string_view name, const server::records::Listing& listing);

// What one pass reads from the running server, each hook only for a moment.
struct ListingCtx {
  relay::ListService service;
  // The stored server name and listing; none once the server is gone or keeps no settings.
  std::function<std::optional<std::pair<std::string, server::records::Listing>>()> settings;
  std::function<std::uint32_t()> people;
  std::function<std::uint32_t()> max_users;
  std::shared_ptr<std::atomic<std::uint64_t>> relay_bytes;
  std::function<void()> on_open_approved;
  std::shared_ptr<korvan::Clock> clock;  // the stamps' wall time; 0 without one

  // The hooks on a running server, holding it only weakly.
  static ListingCtx of(const std::shared_ptr<server::Server>& server, relay::ListService service);
};

// One blocking pass: apply, heartbeat, withdraw or nothing, and its outcome
// recorded. Runs on the blocking pool.
void send(const identity::Identity& id, const ListingCtx& ctx, server::ListingRecord& status, ApprovalGate& gate);

// Passes at once, then every 300 s (90 s while "pending") or when the
// server's listing wake is raised; ends once the server is gone.
asio::awaitable<void> task(std::shared_ptr<const identity::Identity> id, ListingCtx ctx,
                           std::weak_ptr<server::Server> server, std::shared_ptr<korvan::Clock> clock);

}  // namespace korvan::listing
