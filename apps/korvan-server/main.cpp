// korvan-server: runs the server, or changes its port while none runs.
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/core/log_tail.hpp"
#include "korvan/server/core/netwatch.hpp"
#include "korvan/server/session/links.hpp"
#include "korvan/server/core/settings.hpp"
#include "korvan/server/core/start.hpp"
#include "korvan/server/core/start_error.hpp"
#include "korvan/server/core/run.hpp"

namespace {

using namespace korvan;
using asio::ip::udp;

struct Args {
  std::optional<std::string> bind;
  std::optional<std::string> name;
  std::optional<std::string> password;
  std::vector<std::string> channels;
  std::optional<std::string> web;
  bool no_web = false;
  bool no_lan = false;
  bool no_admin = false;
  std::optional<std::string> data_dir;
  bool json = false;
  std::optional<std::string> remote;
  std::optional<std::string> fingerprint;
  std::optional<std::uint32_t> port_command;
};

// IPv4 a.b.c.d:port or [IPv6]:port, no host names, no leading zeros.
std::optional<udp::endpoint> parse_socket_address(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
      auto dot = host.find('.', start);
      auto part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
          (part.size() > 1 && part[0] == '0') || std::stoi(part) > 255)
        return std::nullopt;
      ++parts;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (parts != 4) return std::nullopt;
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  auto p = std::stoul(port);
  if (p > 65535) return std::nullopt;
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return udp::endpoint(addr, static_cast<std::uint16_t>(p));
}

std::string socket_address_check(const std::string& text) {
  return parse_socket_address(text) ? std::string() : std::string("invalid socket address syntax");
}

void install_log() {
  std::shared_ptr<spdlog::logger> logger;
  bool colour = ::isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr;
  if (colour)
    logger = spdlog::stdout_color_mt("korvan");
  else
    logger = spdlog::stdout_logger_mt("korvan");
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::load_env_levels();
}

std::filesystem::path data_dir_for_subcommand(const Args& args) {
  if (args.data_dir) return *args.data_dir;
  auto service = paths::service_data_dir();
  std::error_code ec;
  if (std::filesystem::exists(service / "admin.key", ec)) return service;
  return paths::server_data_dir();
}

int fail(const std::string& text, bool bare) {
  std::cerr << "Error: " << text << "\n";
  if (bare) {
    std::cerr << "Press Enter to close.\n";
    std::string line;
    std::getline(std::cin, line);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool bare = argc == 1;
  Args args;
  CLI::App app{"Korvan server: lobby, permissions, channels, forwarding, admin API and MCP.", "korvan-server"};
  app.set_version_flag("-V,--version", "korvan-server 1.6.0");
  app.require_subcommand(0, 1);
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  auto check_addr = CLI::Validator(socket_address_check, "SOCKET", "socket address");
  app.add_option("--bind", args.bind, "Address and UDP port to listen on (default: from server.json, 0.0.0.0:33700)")
      ->option_text("BIND")
      ->check(check_addr);
  app.add_option("--name", args.name, "Server name (default: from server.json)")->option_text("NAME");
  app.add_option("--password", args.password,
                 "Server password for this run (empty = none; default: from server.json)")
      ->option_text("PASSWORD")
      ->envname("KORVAN_PASSWORD");
  app.add_option("--channel", args.channels,
                 "Channel next to the lobby; can be given more than once (default: from server.json)")
      ->option_text("CHANNELS")
      ->take_all()
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--web", args.web, "Entry point for browsers (WebTransport, UDP)")
      ->option_text("WEB")
      ->check(check_addr);
  app.add_flag("--no-web", args.no_web, "No entry point for browsers")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_flag("--no-lan", args.no_lan, "Do not answer LAN discovery (UDP 33702)")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_flag("--no-admin", args.no_admin, "No admin API (TCP 127.0.0.1:33703)")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--data-dir", args.data_dir, "Folder for the server key, server.json and admin.key")
      ->option_text("DATA_DIR")
      ->check(CLI::Validator([](std::string& s) { return s.empty() ? std::string("empty path") : std::string(); }, ""));
  app.add_flag("--json", args.json, "Print the raw JSON answer of a command")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--remote", args.remote,
                 "Manage a server on another machine (address or address:port) instead of the one on this PC")
      ->option_text("ADDRESS");
  app.add_option("--fingerprint", args.fingerprint, "With --remote: the fingerprint the server must show")
      ->option_text("FINGERPRINT");

  std::uint32_t port = 0;
  auto* port_cmd = app.add_subcommand("port", "Change the UDP port of the server (browsers get the next one)");
  port_cmd->add_option("port", port, "New UDP port (1024-65534)")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  if (*port_cmd) {
    if (args.remote) return fail("managing a remote server is not available in this version", false);
    auto folder = data_dir_for_subcommand(args);
    // No admin API runs yet, so the change goes to server.json directly.
    auto saved = main::set_port(folder, port);
    if (!saved) return fail(saved.error().text(), false);
    std::cout << fmt::format("Port {} saved (browsers on {}). Restart the server to use it.\n", port, port + 1);
    return 0;
  }
  if (args.remote) return fail("--remote needs a command, for example: korvan-server --remote <address> status", bare);

  install_log();
  log_tail::feed_from_log();
  std::filesystem::path folder = args.data_dir ? std::filesystem::path(*args.data_dir) : paths::server_data_dir();
  if (auto d = files::private_dir(folder); !d) return fail(d.error().text(), bare);
  auto lock = paths::lock_data_dir(folder);
  if (!lock) return fail(lock.error().text(), bare);
  server::RunOptions options;
  if (args.bind) options.bind = parse_socket_address(*args.bind);
  if (args.web) options.web = parse_socket_address(*args.web);
  options.name = args.name;
  options.password = args.password;
  options.channels = args.channels;
  options.no_web = args.no_web;
  options.no_lan = args.no_lan;
  options.no_admin = args.no_admin;
  auto result = server::run(options, folder);
  spdlog::default_logger()->flush();
  if (result.error) return fail(*result.error, bare);
  return result.exit_code;
}
