#include "korvan/client/saved_servers.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/ip/address.hpp>
#include <cerrno>
#include <cstring>

#include "korvan/base/files.hpp"
#include "korvan/base/json_read.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/client/secrets.hpp"
#include "korvan/client/settings.hpp"

namespace korvan::json {
template <>
struct record_of<remote::Saved> {
  static const Record<remote::Saved>& get() {
    static constexpr Field<remote::Saved> fields[] = {
        field<&remote::Saved::address>("address", Need::required),
        field<&remote::Saved::fingerprint>("fingerprint", Need::required),
        field<&remote::Saved::name>("name", Need::optional),
    };
    static const Record<remote::Saved> rec{"Saved", fields};
    return rec;
  }
};
}  // namespace korvan::json

namespace korvan::remote {
namespace {

std::filesystem::path file_in(const std::filesystem::path& folder) { return folder / kSavedServersFile; }

std::filesystem::path with_suffix(std::filesystem::path p, std::string_view suffix) {
  p += std::string(suffix);
  return p;
}

// What the file holds now: the list, or that it does not read.
struct Read {
  std::vector<Saved> list;
  bool damaged = false;
  std::optional<std::string> bytes;  // what was read of a damaged file
};

Read read_file(const std::filesystem::path& path) {
  auto text = files::read_file(path);
  if (!text) {
    if (text.error().kind == files::Error::Kind::missing) return {};
    return {{}, true, std::nullopt};
  }
  auto list = parse_saved_servers(*text);
  if (!list) return {{}, true, std::move(*text)};
  return {std::move(*list), false, std::nullopt};
}

bool valid_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  unsigned long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 65535) return false;
  }
  return true;
}

bool digits_port(std::string_view s) { return !s.empty() && s.front() != '+' && valid_port(s); }

// An IPv4 address with a port, or an IPv6 address in brackets with a port.
bool socket_address(std::string_view s) {
  asio::error_code ec;
  if (s.starts_with('[')) {
    auto close = s.find("]:");
    if (close == std::string_view::npos) return false;
    (void)asio::ip::make_address_v6(std::string(s.substr(1, close - 1)), ec);
    return !ec && digits_port(s.substr(close + 2));
  }
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  (void)asio::ip::make_address_v4(std::string(s.substr(0, colon)), ec);
  return !ec && digits_port(s.substr(colon + 1));
}

expected<void, std::string> write_list(const std::filesystem::path& folder, const std::vector<Saved>& list) {
  if (auto w = files::write_atomic(file_in(folder), format_saved_servers(list), 0600); !w)
    return unexpected(w.error().text());
  return {};
}

// Runs `change` on the list as the file holds it now, under the lock.
template <class Change>
expected<void, RemoteError> update(const std::filesystem::path& folder, Change&& change) {
  if (auto d = files::private_dir(folder); !d) return unexpected(RemoteError::other(d.error().text()));
  auto lock = files::Lock::acquire(with_suffix(file_in(folder), ".lock"));
  if (!lock) return unexpected(RemoteError::other(lock.error().text()));
  auto now = read_file(file_in(folder));
  if (now.damaged) return unexpected(RemoteError::other(file_in(folder).string() + " is damaged"));
  change(now.list);
  if (auto w = write_list(folder, now.list); !w) return unexpected(RemoteError::other(std::move(w.error())));
  return {};
}

}  // namespace

std::string SavedServers::notice() const {
  if (!damaged) return {};
  if (copy.empty()) return std::string(kSavedServersFile) + " cannot be read; no server is remembered until it is repaired or removed";
  return std::string(kSavedServersFile) + " is damaged; a copy is kept as " + copy.string() +
         "; no server is remembered until it is repaired or removed";
}

std::string format_saved_servers(const std::vector<Saved>& list) {
  if (list.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += "  {\n    \"address\": ";
    json::write_string(out, list[i].address);
    out += ",\n    \"fingerprint\": ";
    json::write_string(out, list[i].fingerprint);
    out += ",\n    \"name\": ";
    json::write_string(out, list[i].name);
    out += i + 1 < list.size() ? "\n  },\n" : "\n  }\n";
  }
  out += "]";
  return out;
}

std::optional<std::vector<Saved>> parse_saved_servers(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || !valid_utf8(text)) return std::nullopt;
  auto v = json::parse(text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<Saved> out;
  json::Ctx ctx(json::Form::content);
  for (const auto& item : v->as_array()) {
    if (!item.is_object() && !item.is_array()) return std::nullopt;
    Saved s;
    if (!json::read_record(ctx, item, json::record_of<Saved>::get(), s)) return std::nullopt;
    out.push_back(std::move(s));
  }
  return out;
}

SavedServers load_saved_servers(const std::filesystem::path& folder) {
  const auto path = file_in(folder);
  auto r = read_file(path);
  SavedServers out;
  out.list = std::move(r.list);
  out.damaged = r.damaged;
  if (r.damaged && r.bytes) {
    auto bad = with_suffix(path, ".bad");
    if (files::write_atomic(bad, *r.bytes, 0600)) out.copy = bad;
  }
  return out;
}

expected<void, RemoteError> save_saved_servers(const std::filesystem::path& folder, const std::vector<Saved>& list) {
  return update(folder, [&](std::vector<Saved>& now) { now = list; });
}

expected<void, RemoteError> remember_server(const std::filesystem::path& folder, const Saved& entry) {
  const auto key = normalize_address(entry.address);
  return update(folder, [&](std::vector<Saved>& now) {
    for (auto& s : now)
      if (normalize_address(s.address) == key) {
        s = entry;
        return;
      }
    now.push_back(entry);
  });
}

expected<void, RemoteError> remove_saved_servers(const std::filesystem::path& folder, std::string_view address) {
  const auto key = normalize_address(address);
  return update(folder, [&](std::vector<Saved>& now) {
    std::erase_if(now, [&](const Saved& s) { return normalize_address(s.address) == key; });
  });
}

std::string normalize_address(std::string_view address) {
  std::string s(trim_white_space(address));
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (socket_address(s)) return s;
  const auto colons = std::count(s.begin(), s.end(), ':');
  const bool bracket = s.starts_with('[');
  if (!bracket && colons == 1 && valid_port(std::string_view(s).substr(s.find(':') + 1))) return s;
  const std::string port = ":" + std::to_string(kDefaultPort);
  if (colons >= 1 && !bracket) return "[" + s + "]" + port;
  return s + port;
}

bool same_address(std::string_view a, std::string_view b) { return normalize_address(a) == normalize_address(b); }

expected<asio::ip::udp::endpoint, RemoteError> resolve_address(std::string_view address) {
  const auto n = normalize_address(address);
  std::string host, port;
  if (auto close = n.rfind("]:"); n.starts_with('[') && close != std::string::npos) {
    host = n.substr(1, close - 1);
    port = n.substr(close + 2);
  } else {
    const auto colon = n.rfind(':');
    host = n.substr(0, colon);
    port = n.substr(colon + 1);
  }
  if (port.starts_with('+')) port.erase(0, 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  const std::string typed(address);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return unexpected(RemoteError::unreachable(typed + ": " + why));
  }
  std::optional<asio::ip::udp::endpoint> found;
  for (auto* p = res; p && !found; p = p->ai_next)
    if ((p->ai_family == AF_INET || p->ai_family == AF_INET6) && p->ai_addrlen <= sizeof(sockaddr_storage)) {
      asio::ip::udp::endpoint ep;
      std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
      ep.resize(p->ai_addrlen);
      found = ep;
    }
  ::freeaddrinfo(res);
  if (!found) return unexpected(RemoteError::unreachable(typed + ": not found"));
  return *found;
}

std::string desktop_name(const std::filesystem::path& folder) {
  auto text = files::read_file(folder / client::kSettingsFile);
  if (!text) return std::string(kDefaultName);
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return std::string(kDefaultName);
  const auto* name = v->find("name");
  if (!name || !name->is_string() || trim_white_space(name->as_string()).empty()) return std::string(kDefaultName);
  return name->as_string();
}

expected<identity::Identity, RemoteError> load_desktop_identity(const std::filesystem::path& folder) {
  auto id = client::identity_load(folder);
  if (!id) return unexpected(RemoteError::no_identity());
  return std::move(*id);
}

}  // namespace korvan::remote
