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
#include "korvan/server/core/error.hpp"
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
};

struct StartFailure {
  enum class Kind { password, other } kind = Kind::other;
  Error error;
  std::string context;  // put before the error's text, e.g. "server.db: "
  std::string text() const { return context + error.text(); }
};

struct ServerHandle {
  std::shared_ptr<quic::ServerEndpoint> endpoint;
  std::shared_ptr<Server> server;
  std::shared_ptr<AdminContext> admin;
  // The browser endpoint, when browsers are served.
  std::shared_ptr<http::WebEndpoint> browser;
  // Browsers over WebRTC on the QUIC port, when browsers are served.
  std::weak_ptr<direct::SplitSocket> rtc_socket;
  std::shared_ptr<std::atomic<std::uint32_t>> rtc_live;
  bool lan_answering = false;
  // One per task the start left running, each on a strand of its own: the
  // stop emits its signal there, since a signal must not be emitted while
  // the task's own thread completes a wait and clears its slot. Each task
  // keeps the list alive until it has finished, since a cancelled task still
  // uses its signal when it completes, which can be after the handle is gone.
  struct Task {
    explicit Task(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
  };
  std::shared_ptr<std::list<Task>> tasks = std::make_shared<std::list<Task>>();

  void cancel_tasks();
  // The stop sequence up to closing the endpoint and cancelling the tasks;
  // returns whether a restart was asked for.
  bool stop();
  // Until the endpoint has no connections left; then the endpoint and the
  // server are released.
  asio::awaitable<void> drained();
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
