#include "korvan/platform/keystore.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>

#include "korvan/base/encoding.hpp"
#include "korvan/base/files.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/crypto/primitives.hpp"

namespace korvan::keystore {
namespace fs = std::filesystem;
namespace {

// Binds every entry to this system's key store; fixed in all programs.
constexpr std::string_view kEntropy = "tqmzbx-vaultpin-w7";
constexpr std::size_t kNonce = crypto::kGcmNonceSize;
constexpr std::size_t kMaxEntry = 64u << 20;  // entries are keys, certificates and chat history

unexpected<PlatformError> fail(std::string text) { return unexpected(PlatformError::key_store(std::move(text))); }

unexpected<PlatformError> os_fail(std::string_view what, const fs::path& path, int err = errno) {
  return fail(fmt::format("{} {}: {} (os error {})", what, path.string(), std::strerror(err), err));
}

// The name as a debugging text: quoted, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

expected<fs::path, PlatformError> entry_path(const fs::path& folder, std::string_view name) {
  if (!valid_name(name)) return fail("invalid name " + quoted(name));
  return folder / (std::string(name) + ".key");
}

using files::Fd;

// Reads a whole file; nothing when it does not exist.
expected<std::optional<Bytes>, PlatformError> read_file(const fs::path& path, std::size_t limit) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<Bytes>{};
    return os_fail("cannot read", path);
  }
  Bytes out;
  std::uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      crypto::secure_zero(out);
      return os_fail("cannot read", path, err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      crypto::secure_zero(out);
      return fail(fmt::format("cannot read {}: the file is too large", path.string()));
    }
    out.insert(out.end(), buf, buf + n);
  }
  crypto::secure_zero(buf);
  return std::optional<Bytes>(std::move(out));
}

unexpected<PlatformError> files_fail(std::string_view what, const files::Error& e) {
  return os_fail(what, e.path, e.code);
}

bool usable_home(const char* home) {
  if (!home || home[0] != '/') return false;
  std::string_view h(home);
  return h != "/" && h != "/nonexistent" && h != "/dev/null";
}

std::mutex machine_mutex;
std::optional<fs::path> machine_key;  // under machine_mutex

struct KeyPlace {
  fs::path path;
  bool machine = false;  // the machine's key, in a folder others pass through
};

KeyPlace key_place() {
  {
    std::lock_guard lock(machine_mutex);
    if (machine_key) return {*machine_key, true};
  }
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
    return {fs::path(xdg) / "korvan" / "keystore.key"};
  const char* home = std::getenv("HOME");
  if (!usable_home(home)) {
    if (const passwd* pw = ::getpwuid(::geteuid())) home = pw->pw_dir;
  }
  if (usable_home(home)) return {fs::path(home) / ".local" / "share" / "korvan" / "keystore.key"};
  return {kMachineKey, true};
}

// The machine key's folder: missing parts made 0755 whatever the umask, an
// existing one left as it is (the service's data folder below it must stay
// reachable for its owner).
expected<void, files::Error> machine_key_folder(const fs::path& folder) {
  fs::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0755) == 0) ::chmod(built.c_str(), 0755);
    else if (errno != EEXIST) return unexpected(files::Error{files::Error::Kind::other, built, errno});
  }
  return {};
}

using MasterKey = crypto::Key32;

// Reads the master key; creates it only when asked to.
expected<std::optional<MasterKey>, PlatformError> master_key(bool create) {
  const KeyPlace place = key_place();
  const fs::path& path = place.path;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto read = read_file(path, 64);
    KORVAN_TRY(read);
    if (read->has_value()) {
      Bytes& b = **read;
      if (b.size() != 32) {
        crypto::secure_zero(b);
        return fail(fmt::format("the master key {} is damaged", path.string()));
      }
      MasterKey k;
      std::copy(b.begin(), b.end(), k.begin());
      crypto::secure_zero(b);
      return std::optional<MasterKey>(k);
    }
    if (!create) return std::optional<MasterKey>{};
    if (attempt > 0) break;
    const fs::path folder = path.parent_path();
    if (auto d = place.machine ? machine_key_folder(folder) : files::private_dir(folder); !d)
      return files_fail("cannot create folder", d.error());
    // One creator at a time: whoever comes second reads the first one's key.
    auto lock = files::Lock::acquire(folder / "keystore.lock");
    if (!lock) return files_fail("cannot lock", lock.error());
    // A creator killed half-way leaves its temporary, 32 secret bytes, behind.
    files::remove_stale_temporaries(folder, [&](std::string_view target) { return target == path.filename().string(); });
    auto again = read_file(path, 64);
    if (!again) return unexpected(again.error());
    if (again->has_value()) {
      crypto::secure_zero(**again);
      continue;
    }
    MasterKey fresh = crypto::random_key32();
    auto w = files::write_atomic(path, as_chars(fresh), 0600);
    crypto::secure_zero(fresh);
    if (!w) return files_fail("cannot create", w.error());
  }
  return fail(fmt::format("cannot create the master key {}", path.string()));
}

// Temporaries of entries; "key.<16 hex digits>.tmp" is that of earlier versions.
bool entry_temporary(std::string_view target) {
  if (target == "key") return true;
  return target.ends_with(".key") && valid_name(target.substr(0, target.size() - 4));
}

}  // namespace

std::string server_password_entry(std::string_view address) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : trim_white_space(address)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ull;
  }
  return fmt::format("server-password-{:016x}", h);
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void use_machine_key(fs::path path) {
  std::lock_guard lock(machine_mutex);
  machine_key = std::move(path);
}

fs::path master_key_path() { return key_place().path; }

expected<std::optional<Bytes>, PlatformError> load(const fs::path& folder, std::string_view name) {
  auto path = entry_path(folder, name);
  KORVAN_TRY(path);
  auto sealed = read_file(*path, kMaxEntry + kNonce + crypto::kGcmTagSize);
  KORVAN_TRY(sealed);
  if (!sealed->has_value()) return std::optional<Bytes>{};
  Bytes& file = **sealed;

  auto key = master_key(false);
  KORVAN_TRY(key);
  if (!key->has_value()) {
    return fail(fmt::format("cannot unprotect {}: there is no master key {} for this account", path->string(),
                            master_key_path().string()));
  }
  MasterKey& mk = **key;
  expected<Bytes, crypto::CryptoError> plain = unexpected(crypto::CryptoError::decrypt());
  if (file.size() >= kNonce + crypto::kGcmTagSize) {
    ByteSpan all(file);
    plain = crypto::aes_gcm_open(mk, all.first(kNonce), as_bytes(kEntropy), all.subspan(kNonce));
  }
  crypto::secure_zero(mk);
  if (!plain) {
    return fail(fmt::format("cannot unprotect {}: the entry is damaged or was protected for another account",
                            path->string()));
  }
  return std::optional<Bytes>(std::move(*plain));
}

expected<void, PlatformError> store(const fs::path& folder, std::string_view name, ByteSpan bytes) {
  auto path = entry_path(folder, name);
  KORVAN_TRY(path);
  if (bytes.size() > kMaxEntry) return fail(fmt::format("the entry {} is too large", quoted(name)));
  if (auto d = files::private_dir(folder); !d) return files_fail("cannot create folder", d.error());

  auto key = master_key(true);
  KORVAN_TRY(key);
  MasterKey& mk = **key;
  Bytes file(kNonce + bytes.size() + crypto::kGcmTagSize);
  crypto::random_bytes(std::span(file).first(kNonce));
  auto sealed = crypto::aes_gcm_seal_into(mk, ByteSpan(file).first(kNonce), as_bytes(kEntropy), bytes,
                                          std::span(file).subspan(kNonce));
  crypto::secure_zero(mk);
  if (!sealed) return fail("cannot protect the entry");

  // One store at a time per folder, also across processes: the lock is on the
  // file's inode, whatever path reached it.
  auto lock = files::Lock::acquire(folder / "key.lock");
  if (!lock) return files_fail("cannot lock", lock.error());
  files::remove_stale_temporaries(folder, entry_temporary);
  ::unlink((folder / "key.tmp").c_str());  // the fixed temporary of the first versions
  if (auto w = files::write_atomic(*path, as_chars(file), 0600); !w) return files_fail("cannot write", w.error());
  return {};
}

expected<void, PlatformError> remove(const fs::path& folder, std::string_view name) {
  auto path = entry_path(folder, name);
  KORVAN_TRY(path);
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return os_fail("cannot remove", *path);
  return {};
}

}  // namespace korvan::keystore
