#include "korvan/server/core/data_dir.hpp"

#include <argon2.h>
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
#include "korvan/base/utf8.hpp"
#include "korvan/platform/keystore.hpp"
#include "korvan/server/core/text.hpp"

namespace korvan::paths {
namespace {

std::optional<std::filesystem::path> xdg_base() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::filesystem::path(x);
  if (const char* h = std::getenv("HOME")) return std::filesystem::path(h) / ".local" / "share";
  return std::nullopt;
}

}  // namespace

std::filesystem::path server_data_dir() {
  if (auto base = xdg_base()) return *base / "korvan" / "server";
  return "korvan-data";
}

std::filesystem::path service_data_dir() { return std::filesystem::path("/var/lib/korvan") / "server"; }

std::filesystem::path client_data_dir() {
  if (const char* k = std::getenv("KORVAN_DATA_DIR")) return std::filesystem::path(k) / "client";
  if (auto base = xdg_base()) return *base / "korvan" / "client";
  return "korvan-client";
}

expected<void, server::Error> ensure_private_dir(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(server::Error::file(built, errno));
  }
  if (::chmod(folder.c_str(), 0700) != 0) return unexpected(server::Error::file(folder, errno));
  return {};
}

}  // namespace korvan::paths

namespace korvan::identity {

expected<Identity, server::Error> load_or_create_server_key(const std::filesystem::path& folder) {
  auto loaded = keystore::load(folder, "server-identity");
  if (!loaded) return unexpected(server::Error::of(server::Error::Kind::key_store, loaded.error().text()));
  if (!*loaded) {
    std::array<std::uint8_t, 32> secret;
    crypto::random_bytes(secret);
    auto id = Identity::from_secret(secret);
    auto s = id.secret();
    auto stored = keystore::store(folder, "server-identity", ByteSpan(s.data(), s.size()));
    std::memset(s.data(), 0, s.size());
    if (!stored) return unexpected(server::Error::of(server::Error::Kind::key_store, stored.error().text()));
    return id;
  }
  auto& bytes = **loaded;
  if (bytes.size() != 32) {
    std::memset(bytes.data(), 0, bytes.capacity());
    return unexpected(server::Error::of(server::Error::Kind::server_key_damaged));
  }
  std::array<std::uint8_t, 32> secret;
  std::memcpy(secret.data(), bytes.data(), 32);
  std::memset(bytes.data(), 0, bytes.capacity());
  return Identity::from_secret(secret);
}

std::optional<Identity> load_server_key(const std::filesystem::path& folder) {
  auto loaded = keystore::load(folder, "server-identity");
  if (!loaded || !*loaded) return std::nullopt;
  auto& bytes = **loaded;
  if (bytes.size() != 32) {
    std::memset(bytes.data(), 0, bytes.capacity());
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> secret;
  std::memcpy(secret.data(), bytes.data(), 32);
  std::memset(bytes.data(), 0, bytes.capacity());
  return Identity::from_secret(secret);
}

}  // namespace korvan::identity

namespace korvan::admin_key {
namespace {

bool is_key(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

struct ReadResult {
  int err = 0;  // errno; 0 when read
  std::string text;
};

ReadResult read_all(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, {}};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return {e, {}};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > 1 << 20) break;  // no admin key is that long
  }
  ::close(fd);
  return {0, std::move(out)};
}

}  // namespace

expected<std::string, server::Error> load_or_create(const std::filesystem::path& folder) {
  auto path = folder / "admin.key";
  auto r = read_all(path);
  if (r.err == 0) {
    if (!valid_utf8(r.text)) return unexpected(server::Error::file(path, "stream did not contain valid UTF-8"));
    auto trimmed = text::trim(r.text);
    if (is_key(trimmed)) return std::string(trimmed);
  } else if (r.err != ENOENT) {
    return unexpected(server::Error::file(path, r.err));
  }
  auto key = to_hex(crypto::random_bytes(32));
  KORVAN_TRY(paths::ensure_private_dir(folder));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(server::Error::file(path, errno));
  ::fchmod(fd, 0600);  // whatever the umask or an older file said
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  int e = errno;
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) return unexpected(server::Error::file(path, e));
  return key;
}

expected<std::string, server::Error> read(const std::filesystem::path& folder) {
  auto path = folder / "admin.key";
  auto r = read_all(path);
  if (r.err == ENOENT) return unexpected(server::Error::at(server::Error::Kind::no_admin_key, folder));
  if (r.err == EACCES || r.err == EPERM) return unexpected(server::Error::at(server::Error::Kind::no_access, path));
  if (r.err != 0) return unexpected(server::Error::file(path, r.err));
  auto trimmed = valid_utf8(r.text) ? text::trim(r.text) : std::string_view{};
  if (is_key(trimmed)) return std::string(trimmed);
  return unexpected(server::Error::damaged(path));
}

}  // namespace korvan::admin_key

namespace korvan::net {

std::optional<std::string> lan_address() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in doc{};
  doc.sin_family = AF_INET;
  doc.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &doc.sin_addr);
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

bool is_addr_in_use(std::string_view error_text) {
  if (error_text.find("10048") != std::string_view::npos) return true;
  return text::lower(error_text).find("in use") != std::string::npos;
}

}  // namespace korvan::net

namespace korvan::password {

expected<std::string, server::Error> hash(std::string_view password) {
  std::uint8_t salt[16];
  crypto::random_bytes(salt);
  constexpr std::uint32_t t = 2, m = 19456, p = 1;
  std::size_t len = argon2_encodedlen(t, m, p, sizeof salt, 32, Argon2_id);
  std::string out(len, '\0');
  int rc = argon2id_hash_encoded(t, m, p, password.data(), password.size(), salt, sizeof salt, 32, out.data(), len);
  if (rc != ARGON2_OK) return unexpected(server::Error::of(server::Error::Kind::hash, argon2_error_message(rc)));
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace korvan::password
