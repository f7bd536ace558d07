// The server run: load, bind, start, wait for Ctrl+C, SIGTERM or the stop
// signal, stop.
#include "korvan/server/host/run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "korvan/net/lan.hpp"
#include "korvan/net/server_list.hpp"
#include "korvan/server/admin/execute.hpp"
#include "korvan/server/api/client.hpp"
#include "korvan/server/api/server.hpp"
#include "korvan/server/session/addresses.hpp"
#include "korvan/server/core/cpus.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/host/netwatch.hpp"
#include "korvan/server/core/settings.hpp"
#include "korvan/server/host/start.hpp"
#include "korvan/server/core/start_error.hpp"
#include "korvan/server/relay/relay.hpp"
#include "korvan/server/session/links.hpp"

namespace korvan::server {
namespace {

using asio::ip::udp;

// The stop sequence before the runtime has been run.
void stop_now(asio::io_context& io, ServerHandle& handle) {
  handle.stop();
  asio::co_spawn(io, handle.drained(), asio::detached);
  io.run();
}

// The saved channels that the command line's channels replace for this run;
// "Games" stays as the parent of a given "Games/Quake".
std::vector<std::string> channels_set_aside(const std::vector<std::string>& saved, const std::vector<std::string>& given) {
  std::vector<std::string> aside;
  if (given.empty()) return aside;
  for (const auto& c : saved)
    if (std::none_of(given.begin(), given.end(), [&](const std::string& g) {
          return g == c || (g.starts_with(c) && g.size() > c.size() && g[c.size()] == '/');
        }))
      aside.push_back(c);
  return aside;
}

// Browsers on the port after the QUIC one, as `port` saves them: a second
// server moved with --bind alone must not reach for the first one's browser
// port. A port the system picks, or the last one, leaves the system to pick.
udp::endpoint browsers_beside(const udp::endpoint& bind) {
  const auto port = bind.port();
  return {bind.address(), static_cast<std::uint16_t>(port == 0 || port == 65535 ? 0 : port + 1)};
}

}  // namespace

RunResult run(const RunOptions& args, const std::filesystem::path& folder) {
  std::ostream& out = args.out ? *args.out : std::cout;
  auto id = identity::load_or_create_server_key(folder);
  if (!id) return {id.error().text()};
  auto settings = Settings::load(folder);
  if (!settings) return {settings.error().text()};

  StartConfig config;
  config.name = args.name.value_or(settings->name);
  config.channels = args.channels.empty() ? settings->channels : args.channels;
  config.channel_ids = settings->channel_ids;
  config.password = args.password;
  config.data_dir = folder;
  config.newcomer_role = settings->newcomer_role;
  config.bind = args.bind ? *args.bind : udp::endpoint(asio::ip::address_v4::any(), settings->port);
  if (!args.no_web) {
    if (args.web)
      config.web = *args.web;
    else if (settings->web_port != 0)
      config.web = args.bind ? browsers_beside(*args.bind)
                             : udp::endpoint(asio::ip::address_v4::any(), settings->web_port);
  }
  config.lan = !args.no_lan && settings->lan;
  if (const char* text = std::getenv("KORVAN_LAN_PORT")) {
    auto lan_port = net::lan_port_from(text);
    if (!lan_port) return {lan_port.error().text()};
    config.lan_bind.port(*lan_port);
  }

  // One thread per CPU the server may run on, however many the machine has.
  const int threads = usable_cpus();
  std::optional<asio::io_context> runtime(std::in_place, threads);
  auto& io = *runtime;
  auto ex = io.get_executor();
  // The relay's and the listing's blocking requests. It stops before the
  // runtime goes, so that what it finishes still finds the runtime there.
  asio::thread_pool relay_pool(2);

  std::optional<StartFailure> failure;
  std::optional<ServerHandle> handle;
  {
    auto started = bind_and_start(ex, config, *id);
    if (!started) {
      failure = std::move(started.error());
    } else {
      handle = std::move(*started);
    }
  }
  if (failure) {
    // What the failed start had bound is held by its tasks until the runtime
    // goes: only then does a look at the ports see which one is really taken.
    runtime.reset();
    auto message = failure->kind == StartFailure::Kind::password ? "password: " + failure->text()
                                                                  : "server could not start: " + failure->text();
    auto record = start_error::from_failure(failure->error, config.bind, config.web);
    if (!record) return {message};
    if (auto w = start_error::write(*record, folder); !w)
      SPDLOG_WARN("writing start-error.json failed: {}", w.error().text());
    return {start_error::message(*record, config.bind, config.web)};
  }

  start_error::clear(folder);
  // A password given on the command line stays for this run.
  handle->server->apply_settings(*settings, folder);
  relay::SpawnOptions relay_options;
  relay_options.blocking = relay_pool.get_executor();
  relay_options.on_open_approved = admin::remove_password_approved(handle->server);
  relay::spawn(ex, *handle, *id, broker::server_list_url(), std::move(relay_options));
  if (!args.no_lan) netwatch::spawn(handle->admin);

  if (!args.no_admin) {
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), api::kAdminPort);
    asio::ip::tcp::acceptor listener(ex);
    asio::error_code ec;
    listener.open(at.protocol(), ec);
    if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) listener.bind(at, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      auto key = admin_key::load_or_create(folder);
      if (!key) {
        stop_now(io, *handle);
        return {key.error().text()};
      }
      api::spawn(*handle, std::move(listener), std::move(*key));
    } else {
      SPDLOG_WARN("admin API not available on 127.0.0.1:{}: {}", api::kAdminPort, ec.message());
    }
  }

  auto local = handle->endpoint->local_endpoint();
  auto addr = fmt::format("{}:{}", links::host_text(local.address().to_string()), local.port());
  RunSettings running{config.name, config.channels, addr, local.port(), std::nullopt, 0, config.lan, !args.no_admin,
                      config.password.has_value()};
  if (handle->browser) {
    auto web = handle->browser->endpoint->local_endpoint();
    running.web = fmt::format("{}:{}", links::host_text(web.address().to_string()), web.port());
    running.web_port = web.port();
  }
  handle->server->run_settings.with([&](std::optional<RunSettings>& r) { r = std::move(running); });
  SPDLOG_INFO("server started version={} addr={} name={}", kVersion, addr, config.name);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  out << fmt::format("Korvan server {} \"{}\" listening on UDP {}\n", kVersion, config.name, addr);
  if (auto aside = channels_set_aside(settings->channels, args.channels); !aside.empty())
    out << fmt::format("Saved channels set aside for this run: {} (a channel change saves this run's channels)\n",
                       fmt::join(aside, ", "));
  if (handle->browser) {
    auto web = handle->browser->endpoint->local_endpoint();
    out << fmt::format("Browsers (WebTransport) on UDP {}:{}\n", links::host_text(web.address().to_string()),
                       web.port());
    // Bound to every address, the link names the one guests on this network
    // reach; without a network, this PC, as invites do.
    std::string host = web.address().to_string();
    if (web.address().is_unspecified()) host = net::lan_address().value_or("127.0.0.1");
    if (auto b = links::browser_params(*handle->server))
      out << "Browser link: "
          << weblink::web_link(b->web, fmt::format("{}:{}", links::host_text(host), web.port()), b->identity_key)
          << b->rtc_params << "\n";
  }
  if (local.address().is_unspecified())
    if (auto lan = net::lan_address()) out << "Clients connect to: " << *lan << "\n";
  out << "Fingerprint: " << identity::fingerprint(id->public_key()) << "\n";
  // Every one of these goes through the admin API.
  if (!args.no_admin) out << "Manage: korvan-server status | users | kick | stop ... (korvan-server --help)\n";
  out << "Stop: Ctrl+C\n" << std::flush;

  auto server = handle->server;
  if (args.started) args.started(server);

  std::atomic<bool> stopped{false};
  bool restart = false;
  auto finish = [&] {
    if (stopped.exchange(true)) return;
    signals.cancel();
    restart = handle->stop();
    // Once the clients are gone and the endpoint released, the runtime runs out of work and returns.
    asio::co_spawn(io, handle->drained(), asio::detached);
  };
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (!ec) finish();
  });
  // The stop signal keeps a raise from before this point, so an early stop is never lost.
  std::thread stop_waiter([&] {
    server->stop_signal.wait();
    asio::post(io, finish);
  });

  std::vector<std::thread> workers;
  for (int i = 1; i < threads; ++i)
    workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  // Stopped by a signal: release the waiter.
  server->stop_signal.raise();
  stop_waiter.join();
  if (restart) SPDLOG_INFO("server restarting");
  return {std::nullopt, restart ? kRestartExitCode : 0};
}

}  // namespace korvan::server
