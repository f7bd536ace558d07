// korvan-server: runs the server, or carries out one subcommand.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "cli/parse.hpp"
#include "commands.hpp"
#include "local_target.hpp"
#include "log.hpp"
#include "remote_target.hpp"
#include "update.hpp"
#include "korvan/base/files.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/core/ranked_mutex.hpp"
#include "korvan/server/host/run.hpp"
#include "korvan/server/core/start_error.hpp"
#include "korvan/server/api/client.hpp"
#include "korvan/server/mcp/mcp.hpp"
#include "korvan/server/core/secure.hpp"
#include "korvan/server/host/service.hpp"

namespace {

using namespace korvan;

// Returns the exit status 1, so a caller can report and leave in one statement. `bare` is set when
// the program was started without any arguments, perhaps in a window that closes with it; the wait
// keeps the message readable. End of input ends the wait as well.
int fail(const std::string& text, bool bare) {
  std::cerr << "Error: " << text << "\n";
  if (bare) {
    std::cerr << "Press Enter to close.\n";
    std::string line;
    std::getline(std::cin, line);
  }
  return 1;
}

int report(const expected<void, std::string>& done) { return done ? 0 : fail(done.error(), false); }
// For subcommands that choose their own exit status; only a failure to carry one out becomes 1.
int report(const expected<int, std::string>& code) { return code ? *code : fail(code.error(), false); }

void port_saved(std::uint64_t port) {
  // Browsers use the port right above the main one: 9000 saved means 9001 for them.
  std::cout << "Port " << port << " saved (browsers on " << port + 1 << "). Restart the server to use it.\n";
}

// Standard output carries the answers and nothing else; a client that went
// away is no reason to die on a write.
void quiet_for_mcp() {
  spdlog::set_level(spdlog::level::off);
  // A write to a closed pipe now fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
}

int run_server(const cli::Args& args, bool bare) {
  main::install_log();
  std::filesystem::path folder = args.data_dir ? *args.data_dir : paths::server_data_dir();
  // The folder must exist and be private before the lock is taken in it, and the lock must be held
  // before the server touches any data.
  if (auto d = files::private_dir(folder); !d) return fail(d.error().text(), bare);
  // Held in a local variable until this function returns, so the folder stays locked for the whole
  // run, including the flush of the log.
  auto lock = paths::lock_data_dir(folder, args.no_admin ? paths::AdminApi::off : paths::AdminApi::coming);
  if (!lock) return fail(lock.error().text(), bare);
  server::RunOptions options;
  options.bind = args.bind;
  options.web = args.web;
  options.name = args.name;
  options.password = args.password;
  options.channels = args.channels;
  options.no_web = args.no_web;
  options.no_lan = args.no_lan;
  options.no_admin = args.no_admin;
  auto result = server::run(options, folder);
  // Pushes out buffered log lines before the error text is printed or the process ends.
  spdlog::default_logger()->flush();
  if (result.error) return fail(*result.error, bare);
  return result.exit_code;
}

// A running server on this PC takes the change; without one it goes into
// server.json.
int change_port(const cli::Args& args, std::uint64_t port) {
  auto folder = paths::this_pc_server_dir(args.data_dir);
  // No key, or a key with no server answering behind it, both fall through to the file below.
  if (auto key = admin_key::read(folder)) {
    json::Value command = json::Value::object();
    command.set("cmd", json::Value("server.port"));
    command.set("port", json::Value(static_cast<unsigned long long>(port)));
    if (auto answer = api::send_command(*key, command)) {
      // A refusal from a running server is final. Writing the file after it would store a port the
      // server has just turned down.
      if (!main::answer_ok(*answer)) return fail(main::answer_error(*answer), false);
      port_saved(port);
      return 0;
    }
  }
  auto saved = main::set_port(folder, static_cast<std::uint32_t>(port));
  if (!saved) return fail(saved.error().text(), false);
  port_saved(port);
  return 0;
}

// The server elsewhere takes the change, or nothing changes.
int change_remote_port(const cli::Args& args, const main::AdminTarget& target, std::uint64_t port) {
  json::Value command = json::Value::object();
  command.set("cmd", json::Value("server.port"));
  command.set("port", json::Value(static_cast<unsigned long long>(port)));
  auto answer = target(command);
  if (!answer) return fail(answer.error(), false);
  // With --json the answer is printed even when it is a refusal; the error then goes to standard
  // error and the status is 1. The plain sentence is left out on success, so standard output
  // remains valid JSON.
  if (args.json) std::cout << json::to_string(*answer, {true, 2}) << "\n";
  if (!main::answer_ok(*answer)) return fail(main::answer_error(*answer), false);
  if (!args.json) port_saved(port);
  return 0;
}

// Requires both a command and a remote address; main() calls it only when it has them.
int run_remote(const cli::Args& args) {
  const auto& command = *args.command;
  auto name = command.name();
  // Only a server run listens; a subcommand would ignore it without a word.
  if (args.bind)
    return fail("--bind is for running the server; a subcommand reaches the server on this PC through its admin "
                "API, whatever port it listens on",
                false);
  // key-transfer would hand this user's server key to another machine.
  if (name == "service" || name == "secure" || name == "key-transfer")
    return fail("only on the server's own machine", false);
  // A failed connection is not reported right away, because the mcp command below has to start
  // regardless.
  auto connection = main::run_remote(*args.remote, args.fingerprint, main::default_remote_setup());
  std::optional<main::AdminTarget> target;
  // The target shares ownership of the connection and so keeps it open for as long as it can be
  // called. After this move only the success flag and the error of `connection` may be used.
  if (connection) target = main::remote_target(std::make_shared<remote::RemoteConnection>(std::move(*connection)));
  if (name == "mcp") {
    // The loop runs; without a connection every tool call fails with why.
    quiet_for_mcp();
    // A copy of the reason, since it has to be given again for each tool call.
    std::string held = connection ? std::string() : connection.error();
    mcp::serve(std::cin, std::cout, [&](const json::Value& c) -> expected<json::Value, server::Error> {
      if (!target) return unexpected(server::Error::of(server::Error::Kind::admin_api, held));
      auto answer = (*target)(c);
      if (!answer) return unexpected(server::Error::of(server::Error::Kind::admin_api, std::move(answer.error())));
      return std::move(*answer);
    });
    return 0;
  }
  // From here on every command needs the connection.
  if (!target) return fail(connection.error(), false);
  if (name == "update") return report(main::run_update_remote(command, args.json, *target, *args.remote, std::cout));
  if (name == "port") return change_remote_port(args, *target, command.num("port"));
  auto cx = main::default_context(std::cout);
  return report(main::run_subcommand(args, *target, cx));
}

}  // namespace

// Parses the command line and picks one path. Without a command it runs the server; with --remote
// the command goes to run_remote(); otherwise it is carried out on this PC. The order of the
// checks matters, because --remote has to be seen before the local handling of update, port and
// mcp.
int main(int argc, char** argv) {
  // The lock-order check of a test build tells, but never ends the server.
  server::report_lock_order_only();
  // Skips the program name. The std::min covers an argc of 0, where argv + 1 would lie past the
  // end of the range.
  std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  std::optional<std::string> password_env;
  if (const char* p = std::getenv("KORVAN_PASSWORD")) password_env = p;
  auto parsed = cli::parse(words, password_env);
  // The parser can settle the matter itself; it then hands over both texts and the status, and
  // nothing else runs.
  if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
    std::cout << exit->out;
    std::cerr << exit->err;
    return exit->status;
  }
  const auto& args = std::get<cli::Args>(parsed);
  bool bare = argc == 1;

  if (!args.command) {
    if (args.remote) return fail("--remote needs a command, for example: korvan-server --remote <address> status", bare);
    return run_server(args, bare);
  }
  const auto& command = *args.command;
  auto name = command.name();
  // Only a server run listens; a subcommand would ignore it without a word.
  if (args.bind)
    return fail("--bind is for running the server; a subcommand reaches the server on this PC through its admin "
                "API, whatever port it listens on",
                false);
  if (args.remote) return run_remote(args);
  // Handled before the admin key is looked up, as are service, secure, port and mcp: none of them
  // goes through the lookup below.
  if (name == "update") return report(main::run_update(command, args.json, *main::machine_updater(), std::cout));
  if (name == "service") {
    service::Setup setup;
    if (args.data_dir) setup.data_dir = *args.data_dir;
    auto code = service::run(setup);
    if (!code) return fail(code.error().text(), false);
    return *code;
  }
  if (name == "secure") {
    if (auto done = main::secure(command.text("user"), std::cout); !done) return fail(done.error().text(), false);
    return 0;
  }
  if (name == "port") return change_port(args, command.num("port"));
  if (name == "mcp") {
    quiet_for_mcp();
    return mcp::run(paths::this_pc_server_dir(args.data_dir), std::cin, std::cout);
  }

  auto folder = paths::this_pc_server_dir(args.data_dir);
  // All remaining commands go through the admin API, so without a key there is nothing to send
  // them to and the reason is reported.
  auto key = main::local_admin_key(folder);
  if (!key) return fail(key.error(), false);
  auto cx = main::default_context(std::cout);
  return report(main::run_subcommand(args, main::local_target(*key, folder), cx));
}
