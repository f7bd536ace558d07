/*
 * Looks after the server's data folder: its lock, its identity key and its admin key, plus a LAN
 * address lookup and the parsing of a port. lock_data_dir takes the lock and then leaves a word in
 * the lock file, which admin_api_of reads without holding the lock. Both keys are made at random
 * when missing. A damaged identity is reported, while load_or_create replaces an admin key file
 * whose text is not a key.
 */
#include "korvan/server/core/data_dir.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "korvan/crypto/primitives.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/base/files.hpp"
#include "korvan/base/json_read.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/platform/keystore.hpp"
#include "korvan/server/records/text.hpp"

namespace korvan::paths {

namespace {

constexpr std::string_view kNoAdminApi = "no-admin\n";
constexpr std::string_view kHosted = "hosted\n";

// Through a second descriptor: the flock stays with the first, and the file
// stays the one locked (so never an atomic rewrite).
expected<void, server::Error> say(const std::filesystem::path& lock_file, std::string_view text) {
  // O_TRUNC clears the old word even when the new text is empty. Without O_CREAT the file must
  // already exist, which taking the lock has seen to.
  int fd = ::open(lock_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return unexpected(server::Error::file(lock_file, errno));
  auto n = text.empty() ? 0 : ::write(fd, text.data(), text.size());
  // Saved before close, which may overwrite errno. A short write sets no errno, so it is reported
  // as EIO.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size()))
    return unexpected(server::Error::file(lock_file, n < 0 ? err : EIO));
  return {};
}

}  // namespace

expected<files::Lock, server::Error> lock_data_dir(const std::filesystem::path& folder, AdminApi api) {
  auto lock = files::Lock::try_acquire(folder / "server.lock");
  if (lock) {
    // What an earlier run said goes at once, before anyone takes it for ours.
    auto text = api == AdminApi::off ? kNoAdminApi : api == AdminApi::hosted ? kHosted : std::string_view();
    if (auto said = say(folder / "server.lock", text); !said)
      return unexpected(said.error());
    // A server killed while saving leaves a whole copy of its settings,
    // password hash included; only the lock's holder saves them.
    files::remove_stale_temporaries(folder, [](std::string_view target) { return target == "server.json"; });
    return std::move(*lock);
  }
  if (lock.error().kind == files::Error::Kind::busy)
    return unexpected(server::Error::at(server::Error::Kind::folder_in_use, folder));
  return unexpected(server::Error::file(lock.error().text()));
}

// The whole word must match, newline included. A missing, empty or half-written file, or any other
// text, reads as coming.
AdminApi admin_api_of(const std::filesystem::path& folder) {
  auto said = files::read_file(folder / "server.lock", files::Open::follow, 64);
  if (said && *said == kNoAdminApi) return AdminApi::off;
  if (said && *said == kHosted) return AdminApi::hosted;
  return AdminApi::coming;
}

std::filesystem::path this_pc_server_dir(const std::optional<std::filesystem::path>& chosen,
                                         const std::filesystem::path& service_dir,
                                         const std::filesystem::path& own_dir) {
  if (chosen) return *chosen;
  // A key the user may not look at is still the service's: reading it then
  // fails with "no access", which repair_access mends.
  std::error_code ec;
  auto st = std::filesystem::status(service_dir / "admin.key", ec);
  // A missing file may show up as a plain status or as an error code; both lead to own_dir.
  if (!ec) return std::filesystem::exists(st) ? service_dir : own_dir;
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return own_dir;
  return service_dir;
}

std::filesystem::path this_pc_server_dir() {
  // The variable names the parent folder: with /srv/k the server's folder is /srv/k/server, and
  // the service folder is not looked at.
  if (const char* k = std::getenv("KORVAN_DATA_DIR")) return this_pc_server_dir(std::filesystem::path(k) / "server");
  return this_pc_server_dir(std::nullopt);
}

}  // namespace korvan::paths

namespace korvan::identity {
namespace {

// The 32-byte secret of a loaded entry; the entry's buffer, spare room
// included, is wiped either way.
std::optional<std::array<std::uint8_t, 32>> take_secret(Bytes& bytes) {
  std::optional<std::array<std::uint8_t, 32>> out;
  if (bytes.size() == 32) {
    out.emplace();
    std::copy(bytes.begin(), bytes.end(), out->begin());
  }
  // Growing to the capacity does not reallocate, so the wipe that follows reaches the bytes beyond
  // the old size as well.
  bytes.resize(bytes.capacity());
  crypto::secure_zero(bytes);
  return out;
}

}  // namespace

// A failing key store, an empty entry and a damaged entry are kept apart. Only the empty one leads
// to a new key, because replacing the key also changes the public key by which the server is
// known.
expected<Identity, server::Error> load_or_create_server_key(const std::filesystem::path& folder) {
  auto loaded = keystore::load(folder, "server-identity");
  if (!loaded) return unexpected(server::Error::of(server::Error::Kind::key_store, loaded.error().text()));
  if (!*loaded) {
    std::array<std::uint8_t, 32> secret;
    crypto::random_bytes(secret);
    auto id = Identity::from_secret(secret);
    auto s = id.secret();
    auto stored = keystore::store(folder, "server-identity", ByteSpan(s.data(), s.size()));
    // Both copies are wiped before the result of the store is looked at, so the error path leaves
    // neither behind.
    crypto::secure_zero(s);
    crypto::secure_zero(secret);
    if (!stored) return unexpected(server::Error::of(server::Error::Kind::key_store, stored.error().text()));
    return id;
  }
  auto secret = take_secret(**loaded);
  if (!secret) return unexpected(server::Error::of(server::Error::Kind::server_key_damaged));
  auto id = Identity::from_secret(*secret);
  crypto::secure_zero(*secret);
  return id;
}

// Writes the same entry the load functions read. The seed must be 32 bytes long, or
// load_or_create_server_key reports the key as damaged.
expected<void, server::Error> store_server_seed(const std::filesystem::path& folder, ByteSpan seed) {
  auto stored = keystore::store(folder, "server-identity", seed);
  if (!stored) return unexpected(server::Error::of(server::Error::Kind::key_store, stored.error().text()));
  return {};
}

// Never creates a key. A failing key store, a missing entry and a damaged one all give nullopt, so
// use load_or_create_server_key where the reason matters.
std::optional<Identity> load_server_key(const std::filesystem::path& folder) {
  auto loaded = keystore::load(folder, "server-identity");
  if (!loaded || !*loaded) return std::nullopt;
  auto secret = take_secret(**loaded);
  if (!secret) return std::nullopt;
  auto id = Identity::from_secret(*secret);
  crypto::secure_zero(*secret);
  return id;
}

}  // namespace korvan::identity

namespace korvan::admin_key {
namespace {

// 64 hex digits, that is 32 bytes, in either case. Surrounding white space must be trimmed off
// before.
bool is_key(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

expected<std::string, server::Error> load_or_create(const std::filesystem::path& folder) {
  auto path = folder / "admin.key";
  auto r = files::read_file(path);
  // A readable file whose text is not a key falls through and gets a new one. Any read error other
  // than a missing file is returned instead, so a key that merely cannot be read is not replaced.
  if (r) {
    if (!valid_utf8(*r)) return unexpected(server::Error::file(path, "stream did not contain valid UTF-8"));
    auto trimmed = trim_white_space(*r);
    if (is_key(trimmed)) return std::string(trimmed);
  } else if (r.error().kind != files::Error::Kind::missing) {
    return unexpected(server::Error::file(path, r.error().code));
  }
  // 32 random bytes become 64 hex digits, the form is_key accepts on the next start.
  auto key = to_hex(crypto::random_bytes(32));
  if (auto d = files::private_dir(folder); !d) return unexpected(server::Error::file(d.error().path, d.error().code));
  // Whole or not at all: a program reading the key as the server starts
  // (the console, the desktop, an MCP client) never finds it half written.
  if (auto w = files::write_atomic(path, key, 0600); !w) return unexpected(server::Error::file(path, w.error().code));
  return key;
}

// Writes nothing, unlike load_or_create: a missing file becomes no_admin_key, and text that is not
// a key is reported as damaged.
expected<std::string, server::Error> read(const std::filesystem::path& folder) {
  auto path = folder / "admin.key";
  auto r = files::read_file(path);
  if (!r) {
    switch (r.error().kind) {
      case files::Error::Kind::missing: return unexpected(server::Error::at(server::Error::Kind::no_admin_key, folder));
      case files::Error::Kind::no_access: return unexpected(server::Error::at(server::Error::Kind::no_access, path));
      default: return unexpected(server::Error::file(path, r.error().code));
    }
  }
  // Invalid UTF-8 becomes an empty view, which is_key rejects, so it ends as damaged too. The view
  // points into the text just read, hence the copy on return.
  auto trimmed = valid_utf8(*r) ? trim_white_space(*r) : std::string_view{};
  if (is_key(trimmed)) return std::string(trimmed);
  return unexpected(server::Error::damaged(path));
}

}  // namespace korvan::admin_key

namespace korvan::net {

// Asks the kernel which local IPv4 address it would use towards an outside one. With several
// interfaces the routing table decides, not their order.
std::optional<std::string> lan_address() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in doc{};
  doc.sin_family = AF_INET;
  doc.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &doc.sin_addr);
  // Stays empty if any step below fails, for example when there is no route and connect is
  // refused. An all-zero local address also counts as no answer.
  std::optional<std::string> out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting a UDP socket sends nothing: it only picks the route.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&doc), sizeof doc) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0) {
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
  }
  ::close(fd);
  return out;
}

expected<std::uint16_t, server::Error> lan_port_from(std::string_view text) {
  auto port = json::read_text(text, std::uint16_t{0}, [](json::Ctx& c, const json::Value& v, std::uint16_t& out) {
    return json::read_into(c, v, out);
  });
  if (!port) return unexpected(server::Error::of(server::Error::Kind::bad_lan_port, port.error().text()));
  return *port;
}

}  // namespace korvan::net
