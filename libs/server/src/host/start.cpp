/*
 * Brings a server up from its configuration and takes it down again. bind_and_start() binds the
 * UDP port, split between QUIC and WebRTC when browsers are wanted, and start() opens the stores,
 * builds the Server and spawns the long-running tasks. The task list is shared by the ServerHandle
 * and the tasks' completion handlers, and each entry has a strand and a cancellation signal. Going
 * down takes two steps in this order: stop() closes and cancels without waiting, then drained()
 * waits for the connections to leave and drops the references.
 */
#include "korvan/server/admin/context.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/ai/apply.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/server/host/start.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <spdlog/spdlog.h>

#include "korvan/net/lan.hpp"
#include "korvan/server/session/accept.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/host/housekeeping.hpp"
#include "korvan/server/session/web.hpp"
#include "korvan/server/relay/relay.hpp"
#include "korvan/server/store/floor.hpp"
#include "korvan/server/store/invites.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/server/records/audit.hpp"

namespace korvan::server {
namespace {

// What LAN replies report, read from the running server.
class LanInfo final : public lan::ServerInfo {
 public:
  // Holds the server weakly, so the LAN responder does not keep it alive after drained() has let
  // go of it.
  explicit LanInfo(std::weak_ptr<Server> s) : server_(std::move(s)) {}
  // Read at each call, so a rename shows in later replies. Once the server is gone the name is
  // empty.
  std::string name() const override {
    auto s = server_.lock();
    return s ? s->with_state([](State& st) { return st.name(); }) : std::string();
  }
  // Goes by the stored hash: a server started with an empty password has none and reports false,
  // as does one that is gone.
  bool password_required() const override {
    auto s = server_.lock();
    return s && s->config()->password_hash.has_value();
  }

 private:
  std::weak_ptr<Server> server_;
};

// Gives the task its own entry with a strand and a signal. The completion handler holds the list,
// because the cancellation slot lies inside the entry and has to exist until the coroutine ends.
// cancel_tasks() also points into the entry, so entries must not move when others are added. An
// exception that ends the task is dropped here.
template <class Task>
void spawn(ServerHandle& h, const asio::any_io_executor& ex, Task task) {
  auto& t = h.tasks->emplace_back(ex);
  asio::co_spawn(t.strand, std::move(task),
                 asio::bind_cancellation_slot(t.signal.slot(), [keep = h.tasks](std::exception_ptr) {}));
}

}  // namespace

// Binds the port for QUIC alone. A port already taken gets a kind of its own, which lets the
// caller tell it from other bind failures.
expected<std::shared_ptr<quic::ServerEndpoint>, server::Error> bind_endpoint(const asio::any_io_executor& ex,
                                                                             const identity::Identity& id,
                                                                             const asio::ip::udp::endpoint& at) {
  quic::ServerOptions options;
  // Every new client first proves its address with a Retry.
  options.require_address_validation = true;
  auto ep = quic::server_endpoint(ex, id, at, options);
  if (!ep) {
    const auto& e = ep.error();
    bool io = e.kind == link::LinkError::Kind::Io;
    auto kind = io && e.io == asio::error::address_in_use ? Error::Kind::port_in_use : Error::Kind::bind;
    // An I/O error without detail shows the system's message; other errors show their own text.
    return unexpected(Error::of(kind, io && e.detail.empty() ? e.io.message() : e.text()));
  }
  return std::make_shared<quic::ServerEndpoint>(std::move(*ep));
}

// Same options and error mapping as bind_endpoint, but the port is shared: the pair's first part
// goes to the QUIC side, the second to the WebRTC listener in start().
expected<std::pair<std::shared_ptr<quic::ServerEndpoint>, std::shared_ptr<direct::SplitSocket>>, server::Error>
bind_split_endpoint(const asio::any_io_executor& ex, const identity::Identity& id, const asio::ip::udp::endpoint& at) {
  quic::ServerOptions options;
  options.require_address_validation = true;
  auto ep = quic::server_endpoint_split(ex, id, at, options);
  if (!ep) {
    const auto& e = ep.error();
    bool io = e.kind == link::LinkError::Kind::Io;
    auto kind = io && e.io == asio::error::address_in_use ? Error::Kind::port_in_use : Error::Kind::bind;
    return unexpected(Error::of(kind, io && e.detail.empty() ? e.io.message() : e.text()));
  }
  return std::make_pair(std::make_shared<quic::ServerEndpoint>(std::move(ep->endpoint)), std::move(ep->socket));
}

// A cancellation signal may not be emitted while its task is running on another thread, so each
// emit is posted to the task's own strand. The captured list keeps the signal's address valid
// until the posted call has run, even if the handle is gone by then.
void ServerHandle::cancel_tasks() {
  for (auto& t : *tasks)
    asio::post(t.strand, [keep = tasks, signal = &t.signal] { signal->emit(asio::cancellation_type::terminal); });
}

// Starts the shutdown and returns at once with whether a restart was asked for. It uses `server`
// without a check, so it has to run before drained(), which resets it.
bool ServerHandle::stop() {
  SPDLOG_INFO("server stopping");
  bool restart = server->restart.load();
  // Written while the server and its stores are still held; drained() gives them up later.
  server->with_blackbox([](BlackBox& b) { b.append("server", "server.stopped", json::Value::object()); });
  if (endpoint) endpoint->close(0, "server stopping");
  // Relay guests hear the same reason as everyone else.
  relay::close_all(*server, "server stopping");
  cancel_tasks();
  ai::stop(*server);
  if (browser) browser->endpoint->close(0, "server stopping");
  // A new side queue ends the WebRTC listener, and with it every peer.
  if (auto rtc = rtc_socket.lock()) (void)rtc->subscribe(1);
  return restart;
}

// Runs after stop(), and the handle must outlive it because the coroutine works on its members.
// Without an endpoint there is nothing to wait for and only the references are dropped.
asio::awaitable<void> ServerHandle::drained() {
  if (endpoint) {
    // Closing connections leave once their closing exchange is over, which the transport bounds.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Looks again every 20 ms until the QUIC, browser and WebRTC counts are all zero. One browser
    // peer still live keeps the loop going even when both endpoints are empty.
    while (endpoint->connection_count() > 0 || (browser && browser->endpoint->connection_count() > 0) ||
           (rtc_live && rtc_live->load() > 0)) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  endpoint.reset();
  browser.reset();
  admin.reset();
  server.reset();
}

// Failures up to the adoption of the stores leave no task behind. Later ones, such as a browser
// port that cannot be opened, return when the accept task is already spawned; that task holds its
// own references, so the port may stay bound until the runtime goes.
expected<ServerHandle, StartFailure> start(const asio::any_io_executor& ex, StartConfig config,
                                           const identity::Identity& id,
                                           std::shared_ptr<quic::ServerEndpoint> endpoint,
                                           std::shared_ptr<direct::SplitSocket> rtc_socket) {
  // An empty password counts as none: the hash stays unset and guests need no password.
  std::optional<std::string> hash;
  if (config.password && !config.password->empty()) {
    auto h = password::hash(*config.password);
    if (!h) return unexpected(StartFailure{StartFailure::Kind::password, h.error(), {}});
    hash = *h;
  }
  auto store = store::open(config.data_dir, config.clock);
  if (!store) return unexpected(StartFailure{StartFailure::Kind::other, store.error(), "server.db: "});
  auto invite_store = invites::open(config.data_dir, config.clock);
  if (!invite_store)
    return unexpected(StartFailure{StartFailure::Kind::other, invite_store.error(), "server.db: "});
  auto medal_store = medals::open(config.data_dir, config.clock);
  if (!medal_store)
    return unexpected(StartFailure{StartFailure::Kind::other, medal_store.error(), "server.db: "});
  auto floor_store = floor::open(config.data_dir);
  if (!floor_store)
    return unexpected(StartFailure{StartFailure::Kind::other, floor_store.error(), "server.db: "});
  auto box = BlackBox::open(id, config.data_dir, config.clock);
  auto server = std::make_shared<Server>(config.clock, id, config.name, config.channels, std::move(*store),
                                         std::move(box), config.data_dir, config.channel_ids);
  server->owner_key = config.owner_key;
  // A budget from the configuration has to be in place before watch() and before the WebRTC and
  // browser options copy the pointer, so that all of them share one.
  if (config.send_budget) server->send_budget = config.send_budget;
  server->send_budget->watch(ex);
  server->update_config([&](Config& c) {
    c.password_hash = hash;
    // Tells whether the option was given, not whether it protects anything: an empty password sets
    // this to true while password_hash stays unset.
    c.password_given_at_start = config.password.has_value();
    c.newcomer_role = config.newcomer_role;
  });
  // Done before the accept task is spawned, so the first client already meets the opened stores.
  server->adopt_stores(std::move(*invite_store), std::move(*medal_store), std::move(*floor_store));

  ServerHandle h;
  h.server = server;
  auto local = endpoint->local_endpoint();
  // The endpoint knows the real port when the system picked it: with 0 configured and 50123 bound,
  // this is 50123. The configured port is used only if the endpoint reports 0.
  std::uint16_t quic_port = local.port() != 0 ? local.port() : config.bind.port();
  h.endpoint = std::move(endpoint);
  {
    auto& t = h.tasks->emplace_back(ex);
    spawn_accept(t.strand, h.endpoint, server, false, t.signal.slot(), h.tasks);
  }

  if (rtc_socket) {
    auto cert = load_rtc_cert(*server);
    if (!cert) return unexpected(StartFailure{StartFailure::Kind::other, cert.error(), {}});
    // Hides the outer `local`: in this block it is the split socket's address, while the AI's
    // address further down comes from the QUIC endpoint.
    auto local = rtc_socket->local_endpoint();
    if (!local) return unexpected(StartFailure{StartFailure::Kind::other, Error::of(Error::Kind::bind, local.error().message()), {}});
    server->rtc.with([&](Server::RtcSlot& s) {
      if (!s.info) s.info = Server::RtcInfo{(*cert)->attestation, local->port()};
    });
    rtc::ListenerConfig lc;
    lc.cert = *cert;
    lc.local = *local;
    lc.source = rtc_socket->divert(512);
    lc.transmit = rtc_socket->weak_sender();
    lc.forget = rtc_socket->weak_forgetter();
    lc.established = rtc_socket->weak_establisher();
    lc.clock = config.net_clock;
    lc.send_budget = server->send_budget;
    // Kept weakly in the handle, which is why stop() has to lock it before it can end the
    // listener.
    h.rtc_socket = rtc_socket;
    // Shared with the accept task; drained() waits for this count to reach zero.
    h.rtc_live = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto& t = h.tasks->emplace_back(ex);
    spawn_rtc_accept(t.strand, rtc::start_listener(ex, std::move(lc)), server, h.rtc_live, false, t.signal.slot(),
                     h.tasks);
  }
  spawn(h, ex, housekeeping::monitor_task(server));

  // Stays 0 without browser access, and the LAN replies and the admin context then carry that 0.
  std::uint16_t web_port = 0;
  if (config.web) {
    http::WebCertOptions options;
    options.clock = config.clock;
    options.endpoint.quic.clock = config.net_clock;
    options.endpoint.quic.send_budget = server->send_budget;
    auto ep = open_browser_access(ex, *server, *config.web, std::move(options));
    if (!ep) return unexpected(StartFailure{StartFailure::Kind::other, ep.error(), {}});
    h.browser = *ep;
    // Asked of the endpoint, since the configured port may be 0 for one the system picks.
    web_port = h.browser->endpoint->local_endpoint().port();
    spawn(h, ex, accept_web(config.data_dir, h.browser, server, id.secret(), config.net_clock));
  }

  if (config.lan) {
    // Discovery is an extra: if its port cannot be bound, the server runs on with a warning.
    auto socket = lan::bind(ex, config.lan_bind.address().to_v4(), config.lan_bind.port());
    if (!socket) {
      SPDLOG_WARN("LAN discovery not available: {}", socket.error().message());
    } else {
      // The responder runs on after this function returns, while `id` is only a reference, so it
      // gets an identity of its own.
      auto secret = id.secret();
      auto copy = std::make_shared<const identity::Identity>(identity::Identity::from_secret(secret));
      secret.fill(0);
      spawn(h, ex,
            lan::respond(std::move(*socket), copy, lan::Ports{quic_port, web_port}, std::make_shared<LanInfo>(server)));
      h.lan_answering = true;
    }
  }

  h.admin = std::make_shared<AdminContext>();
  h.admin->server = server;
  h.admin->started = config.clock->now();
  h.admin->quic_port = quic_port;
  h.admin->web_port = web_port;
  h.admin->blocking = std::make_shared<asio::thread_pool>(4);
  // The server refers to the context weakly and the handle owns it. A context that is still alive
  // is not replaced.
  server->admin.with([&](std::weak_ptr<AdminContext>& w) {
    if (w.expired()) w = h.admin;
  });

  {
    // The AI's connections dial the server's own port: on the bound address
    // when it listens on one, else on loopback.
    auto address = local.address().is_unspecified() ? asio::ip::address(asio::ip::address_v4::loopback())
                                                    : local.address();
    server->ai().runtime.with([&](std::optional<ai::AiSlot::Runtime>& r) {
      r = ai::AiSlot::Runtime{ex, asio::ip::udp::endpoint(address, quic_port), ai::participant_tasks(), server};
    });
    if (auto started = ai::apply_settings(*server); !started)
      SPDLOG_WARN("the AI participant did not start: {}", started.error().text());
  }

  // Comes last, so a start that failed on the way leaves no start record. next_n() is read before
  // append runs: if it gives 8, the record carries 7.
  server->with_blackbox([&](BlackBox& b) {
    b.append("server", "server.start", records::ServerStart{b.next_n() - 1, std::string(kVersion)}.to_json());
  });
  return h;
}

// Browser access decides how the port is bound. Without it no split socket is passed on, and
// start() leaves out the WebRTC listener.
expected<ServerHandle, StartFailure> bind_and_start(const asio::any_io_executor& ex, StartConfig config,
                                                    const identity::Identity& id) {
  if (config.web) {
    auto split = bind_split_endpoint(ex, id, config.bind);
    if (!split) return unexpected(StartFailure{StartFailure::Kind::other, split.error(), {}});
    return start(ex, std::move(config), id, std::move(split->first), std::move(split->second));
  }
  auto endpoint = bind_endpoint(ex, id, config.bind);
  if (!endpoint) return unexpected(StartFailure{StartFailure::Kind::other, endpoint.error(), {}});
  return start(ex, std::move(config), id, std::move(*endpoint));
}

}  // namespace korvan::server
