#pragma once
// Turning a start configuration into a running server, and stopping it.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <filesystem>
#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/net/web.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/server/core/handle.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/core/version.hpp"

namespace korvan::server {

struct StartConfig {
  std::string name;
  std::vector<std::string> channels;
  // The ids the channels had when they were saved (server.json).
  ChannelIds channel_ids;
  std::optional<std::string> password;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::uint32_t> newcomer_role;
  asio::ip::udp::endpoint bind;
  std::optional<asio::ip::udp::endpoint> web;  // the browser endpoint; none: no browser access
  bool lan = true;
  // Where LAN discovery is answered; tests move it off 33702.
  asio::ip::udp::endpoint lan_bind{asio::ip::address_v4::any(), 33702};
  std::shared_ptr<Clock> clock = system_clock();
  // The key whose holder is always the Final Boss; none for the standalone server.
  std::optional<Bytes> owner_key;
  // The browser endpoint's time and its hourly certificate check; the steady clock when none.
  std::shared_ptr<korvan::Clock> net_clock;
  // What the QUIC and browser connections may hold in all for peers that do
  // not read; none: the server's own (quic::SendBudget::kDefaultLimit).
  std::shared_ptr<quic::SendBudget> send_budget;
};

struct StartFailure {
  enum class Kind { password, other } kind = Kind::other;
  Error error;
  std::string context;  // put before the error's text, e.g. "server.db: "
  std::string text() const { return context + error.text(); }
};

// The QUIC endpoint clients connect to, bound on `at`. The text is the bind
// error's own.
expected<std::shared_ptr<quic::ServerEndpoint>, server::Error> bind_endpoint(const asio::any_io_executor& ex,
                                                                             const identity::Identity& id,
                                                                             const asio::ip::udp::endpoint& at);

// With `rtc_socket` (the QUIC endpoint's shared port) browsers are also
// served over WebRTC on it.
// The same on the shared port that also takes WebRTC browsers.
expected<std::pair<std::shared_ptr<quic::ServerEndpoint>, std::shared_ptr<direct::SplitSocket>>, server::Error>
bind_split_endpoint(const asio::any_io_executor& ex, const identity::Identity& id, const asio::ip::udp::endpoint& at);

expected<ServerHandle, StartFailure> start(const asio::any_io_executor& ex, StartConfig config,
                                           const identity::Identity& id,
                                           std::shared_ptr<quic::ServerEndpoint> endpoint,
                                           std::shared_ptr<direct::SplitSocket> rtc_socket = nullptr);

// Binds the endpoint (on the shared port when browsers are served) and
// starts; a bind failure is a start failure carrying the bind error.
expected<ServerHandle, StartFailure> bind_and_start(const asio::any_io_executor& ex, StartConfig config,
                                                    const identity::Identity& id);

}  // namespace korvan::server
