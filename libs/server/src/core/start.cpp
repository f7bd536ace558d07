#include "korvan/server/start.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "korvan/net/lan.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/core/housekeeping.hpp"

namespace korvan::server {
namespace {

// What LAN replies report, read from the running server.
class LanInfo final : public lan::ServerInfo {
 public:
  explicit LanInfo(std::weak_ptr<Server> s) : server_(std::move(s)) {}
  std::string name() const override {
    auto s = server_.lock();
    return s ? s->state.with([](State& st) { return st.name; }) : std::string();
  }
  bool password_required() const override {
    auto s = server_.lock();
    return s && s->password_hash.with([](auto& h) { return h.has_value(); });
  }

 private:
  std::weak_ptr<Server> server_;
};

template <class Task>
void spawn(ServerHandle& h, const asio::any_io_executor& ex, Task task) {
  auto& sig = h.tasks.emplace_back();
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(sig.slot(), asio::detached));
}

}  // namespace

expected<std::unique_ptr<BoundUdpEndpoint>, std::string> BoundUdpEndpoint::bind(const asio::any_io_executor& ex,
                                                                               const asio::ip::udp::endpoint& at) {
  asio::ip::udp::socket s(ex);
  asio::error_code ec;
  s.open(at.protocol(), ec);
  if (!ec) s.bind(at, ec);
  if (ec) return unexpected(ec.message());
  return std::unique_ptr<BoundUdpEndpoint>(new BoundUdpEndpoint(std::move(s)));
}

std::optional<asio::ip::udp::endpoint> BoundUdpEndpoint::local_endpoint() const {
  asio::error_code ec;
  auto e = socket_.local_endpoint(ec);
  if (ec) return std::nullopt;
  return e;
}

void BoundUdpEndpoint::close(std::uint32_t, const std::string&) {
  asio::error_code ec;
  socket_.close(ec);
}

void ServerHandle::cancel_tasks() {
  // The signals stay alive until the handle goes: the cancelled tasks still use their slots.
  for (auto& t : tasks) t.emit(asio::cancellation_type::terminal);
}

bool ServerHandle::stop() {
  spdlog::info("server stopping");
  bool restart = server->restart.load();
  server->blackbox.with([](BlackBox& b) { b.append("server", "server.stopped", json::Value::object()); });
  if (endpoint) endpoint->close(0, "server stopping");
  cancel_tasks();
  admin.reset();
  server.reset();
  return restart;
}

expected<ServerHandle, StartFailure> start(const asio::any_io_executor& ex, StartConfig config,
                                           const identity::Identity& id, std::unique_ptr<ClientEndpoint> endpoint) {
  std::optional<std::string> hash;
  if (config.password && !config.password->empty()) {
    auto h = password::hash(*config.password);
    if (!h) return unexpected(StartFailure{StartFailure::Kind::password, h.error()});
    hash = *h;
  }
  auto store = store::open(config.data_dir, config.clock);
  if (!store) return unexpected(StartFailure{StartFailure::Kind::other, "server.db: " + store.error()});
  auto box = BlackBox::open(id, config.data_dir, config.clock);
  auto server = std::make_shared<Server>(config.clock, id, config.name, config.channels, std::move(*store),
                                         std::move(box), config.data_dir);
  server->password_hash.value = hash;
  server->newcomer_role.value = config.newcomer_role;

  ServerHandle h;
  h.server = server;
  auto local = endpoint->local_endpoint();
  std::uint16_t quic_port = local ? local->port() : config.bind.port();
  h.endpoint = std::move(endpoint);
  // Connections are accepted by the QUIC transport on this endpoint once it takes the port over.
  spawn(h, ex, housekeeping::monitor_task(server));

  if (config.lan) {
    auto socket = lan::bind(ex, config.lan_bind.address().to_v4(), config.lan_bind.port());
    if (!socket) {
      spdlog::warn("LAN discovery not available: {}", socket.error().message());
    } else {
      auto secret = id.secret();
      auto copy = std::make_shared<const identity::Identity>(identity::Identity::from_secret(secret));
      secret.fill(0);
      spawn(h, ex,
            lan::respond(std::move(*socket), copy, lan::Ports{quic_port, 0}, std::make_shared<LanInfo>(server)));
      h.lan_answering = true;
    }
  }

  h.admin = std::make_shared<AdminContext>();
  h.admin->server = server;
  h.admin->started = std::chrono::steady_clock::now();
  h.admin->quic_port = quic_port;
  server->admin.with([&](std::weak_ptr<AdminContext>& w) {
    if (w.expired()) w = h.admin;
  });

  server->blackbox.with([&](BlackBox& b) {
    auto detail = json::Value::object();
    detail.push("entries", b.next_n() - 1);
    detail.push("version", std::string(kVersion));
    b.append("server", "server.start", std::move(detail));
  });
  return h;
}

}  // namespace korvan::server
