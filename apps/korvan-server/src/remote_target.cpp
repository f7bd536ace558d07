/*
 * Opens one logged-in connection to a server elsewhere and wraps it as a target for commands.
 * Before connecting, run_remote settles which fingerprint to expect: the one the caller gave, else
 * the saved one, else none. The list of saved servers is read before the connection and written
 * after it succeeded, so a failed attempt leaves the list as it was.
 */
#include "remote_target.hpp"

#include <iostream>

#include "korvan/base/unicode.hpp"
#include "korvan/client/saved_servers.hpp"
#include "korvan/server/core/data_dir.hpp"

namespace korvan::main {

RemoteSetup default_remote_setup() {
  RemoteSetup setup;
  setup.folder = paths::client_data_dir();
  setup.notices = &std::cerr;
  return setup;
}

expected<remote::RemoteConnection, std::string> run_remote(std::string_view address,
                                                           const std::optional<std::string>& fingerprint,
                                                           const RemoteSetup& setup) {
  auto identity = remote::load_desktop_identity(setup.folder);
  if (!identity) return unexpected(identity.error().text());
  // A file that does not read may hold pins of servers the Boss Room
  // remembers: no one is trusted on first use until it is repaired.
  auto saved = remote::load_saved_servers(setup.folder);
  if (saved.damaged) return unexpected(saved.notice());
  std::optional<remote::Saved> match;
  for (const auto& s : saved.list)
    if (remote::same_address(s.address, address)) {
      match = s;
      break;
    }
  std::optional<std::string> pinned = fingerprint;
  // A given fingerprint wins over the saved one; with neither, pinned stays empty and this is a
  // first contact.
  if (!pinned && match) pinned = match->fingerprint;
  auto name = remote::desktop_name(setup.folder);
  auto endpoint = remote::resolve_address(address);
  if (!endpoint) return unexpected(endpoint.error().text());
  auto connection = remote::connect_blocking(*endpoint, pinned, *identity, name, setup.limits);
  if (!connection) {
    const auto& e = connection.error();
    // The user typed the key: nothing was reinstalled that they could remove.
    if (fingerprint && e.kind == remote::RemoteError::Kind::KeyChanged)
      return unexpected("the server shows another key than the one given with --fingerprint (given " + e.expected +
                        ", now " + e.now + ")");
    return unexpected(e.text());
  }
  // The saved entry already holds this key, so the file stays untouched. A new server, or a saved
  // one whose key the given fingerprint replaced, goes on to be written.
  if (match && match->fingerprint == connection->fingerprint()) return std::move(*connection);
  const std::string typed(trim_white_space(address));
  if (!pinned && setup.notices)
    *setup.notices << "First connection to " << address << ": server \"" << connection->server_name()
                   << "\", fingerprint " << connection->fingerprint()
                   << ". Remembered; check it with `korvan-server status` on that machine.\n"
                   << std::flush;
  remote::Saved entry{typed, connection->fingerprint(), connection->server_name()};
  // A failed write fails the run, so no command goes out to a server whose key was not kept.
  if (auto kept = remote::remember_server(setup.folder, entry); !kept) return unexpected(kept.error().text());
  return std::move(*connection);
}

AdminTarget remote_target(std::shared_ptr<remote::RemoteConnection> connection) {
  // The closure shares ownership: the connection lives as long as a copy of the target does.
  return [connection = std::move(connection)](const json::Value& command) -> expected<json::Value, std::string> {
    auto answer = remote::send_blocking(*connection, command);
    if (!answer) return unexpected(answer.error().text());
    return std::move(*answer);
  };
}

}  // namespace korvan::main
