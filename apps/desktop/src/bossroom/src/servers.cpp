// Remembered servers and their kept connections. A slot's lock is held
// through its connect so that two calls to one server do not connect twice;
// commands go out without it, side by side over the shared connection.
#include "korvan/base/encoding.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/bossroom/requests.hpp"
#include "korvan/client/settings.hpp"
#include "korvan/desktop/calls.hpp"
#include "korvan/desktop/entry.hpp"
#include "korvan/desktop/service.hpp"

namespace korvan::bossroom {

using remote::RemoteError;

desktop::Error remote_error(const RemoteError& e) {
  using K = RemoteError::Kind;
  using desktop::Error;
  switch (e.kind) {
    case K::Unreachable: return Error::offline();
    case K::KeyChanged: return Error::refused("key_changed: " + e.expected + " | " + e.now);
    case K::TooOld: return Error::refused("unsupported: " + e.text());
    case K::Refused: return Error::refused("denied: " + e.text());
    case K::TooManyAttempts: return Error::refused("rate_limited: " + e.text());
    case K::NoIdentity: return Error::refused("no_identity: " + e.text());
    case K::Other: break;
  }
  return Error::failed("failed: " + e.text());
}

json::Value identity_json(const identity::Identity& id, const std::filesystem::path& data_dir) {
  json::Value v = json::Value::object();
  v.set("fingerprint", identity::fingerprint(id.public_key()));
  v.set("key", to_hex(id.public_key()));
  v.set("name", client::Settings::load(data_dir).name);
  return v;
}

namespace {

Connector real_connector(Connector c) {
  if (c) return c;
  return [](const asio::ip::udp::endpoint& a, const std::optional<std::string>& fp, const identity::Identity& id,
            std::string_view name) { return remote::connect_blocking(a, fp, id, name); };
}

// Offline and other failures only hold new attempts back for a while; the
// rest stay until the page retries, removes or adds the server again.
bool passes(const RemoteError& e) {
  return e.kind == RemoteError::Kind::Unreachable || e.kind == RemoteError::Kind::Other;
}

}  // namespace

Servers::Servers(std::filesystem::path data_dir, Seams seams) : data_dir_(std::move(data_dir)), seams_(std::move(seams)) {
  if (!seams_.clock) seams_.clock = system_clock();
  seams_.connect = real_connector(std::move(seams_.connect));
  if (!seams_.this_pc) seams_.this_pc = [](const json::Value& c) { return desktop::call_this_pc(c); };
  if (seams_.call_log.empty()) seams_.call_log = desktop::desktop_data_dir() / "bossroom-calls.log";
}

std::shared_ptr<Servers::Slot> Servers::slot(std::string_view address) {
  const auto key = remote::normalize_address(address);
  std::lock_guard lock(slots_m_);
  auto& s = slots_[key];
  if (!s) s = std::make_shared<Slot>();
  return s;
}

std::vector<remote::Saved> Servers::load_server_list() const { return remote::load_saved_servers(data_dir_).list; }

expected<void, desktop::Error> Servers::add_saved_server(std::string_view address, std::string_view fingerprint,
                                         std::string_view name) {
  const auto trimmed = trim_white_space(address);
  auto s = slot(trimmed);
  std::lock_guard lock(s->m);
  if (s->connection && s->connection->fingerprint() != fingerprint) s->connection.reset();
  s->failure.reset();
  remote::Saved entry{std::string(trimmed), std::string(trim_white_space(fingerprint)),
                      truncate_chars(trim_white_space(name), kServerNameChars)};
  if (auto w = remote::remember_server(data_dir_, entry); !w) return unexpected(desktop::Error::failed(w.error().text()));
  return {};
}

expected<void, desktop::Error> Servers::remove_saved_server(std::string_view address) {
  forget_server_connection(address);
  if (auto w = remote::remove_saved_servers(data_dir_, address); !w) return unexpected(desktop::Error::failed(w.error().text()));
  return {};
}

void Servers::forget_server_connection(std::string_view address) {
  auto s = slot(address);
  std::lock_guard lock(s->m);
  s->connection.reset();
  s->failure.reset();
}

expected<std::shared_ptr<remote::RemoteConnection>, RemoteError> Servers::connection_for(std::string_view server) {
  const auto list = remote::load_saved_servers(data_dir_).list;
  const remote::Saved* entry = nullptr;
  for (const auto& s : list)
    if (remote::same_address(s.address, server)) {
      entry = &s;
      break;
    }
  if (!entry) return unexpected(RemoteError::other("unknown server"));

  auto s = slot(server);
  std::lock_guard lock(s->m);
  if (s->connection && !s->connection->closed()) return s->connection;
  s->connection.reset();
  if (s->failure) {
    const auto& [at, error] = *s->failure;
    if (!passes(error) || seams_.clock->now() - at < kOfflinePause) return unexpected(error);
  }
  auto connected = [&]() -> expected<remote::RemoteConnection, RemoteError> {
    auto id = remote::load_desktop_identity(data_dir_);
    if (!id) return unexpected(id.error());
    const auto name = remote::desktop_name(data_dir_);
    auto address = remote::resolve_address(entry->address);
    if (!address) return unexpected(address.error());
    // The remembered key is expected also when it is empty: an empty pin
    // matches no key, so it never becomes an unpinned connection.
    return seams_.connect(*address, entry->fingerprint, *id, name);
  }();
  if (!connected) {
    s->failure.emplace(seams_.clock->now(), connected.error());
    return unexpected(connected.error());
  }
  s->failure.reset();
  s->connection = std::make_shared<remote::RemoteConnection>(std::move(*connected));
  return s->connection;
}

expected<json::Value, RemoteError> Servers::call_remote(std::string_view server, const json::Value& command) {
  for (int attempt = 0;; ++attempt) {
    auto c = connection_for(server);
    if (!c) return unexpected(c.error());
    auto answer = remote::send_blocking(**c, command);
    if (answer || attempt > 0 || !(*c)->closed()) return answer;
    // The server closed the kept connection: one fresh connect.
    forget_server_connection(server);
  }
}

Result Servers::call_server(const std::optional<std::string>& server, const json::Value& command) {
  if (!server || trim_white_space(*server).empty()) return seams_.this_pc(command);
  desktop::CallPlace place;
  auto r = call_remote(*server, command);
  if (r) return std::move(*r);
  auto failure = remote_error(r.error());
  desktop::log_failed_call(seams_.call_log, command, failure.text(), seams_.clock->unix_seconds());
  return unexpected(std::move(failure));
}

Result probe_server(const std::filesystem::path& data_dir, std::string_view address, const Connector& connect) {
  const auto trimmed = trim_white_space(address);
  if (trimmed.empty()) return unexpected(desktop::Error::refused("failed: no address"));
  auto id = remote::load_desktop_identity(data_dir);
  if (!id) return unexpected(remote_error(id.error()));
  const auto name = remote::desktop_name(data_dir);
  auto endpoint = remote::resolve_address(trimmed);
  if (!endpoint) return unexpected(remote_error(endpoint.error()));
  auto c = real_connector(connect)(*endpoint, std::nullopt, *id, name);
  if (!c) return unexpected(remote_error(c.error()));
  json::Value v = json::Value::object();
  v.set("fingerprint", c->fingerprint());
  v.set("name", c->server_name());
  v.set("version", c->server_version());
  return v;
}

}  // namespace korvan::bossroom
