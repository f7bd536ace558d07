#include "korvan/platform/keystore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <string>

#include "korvan/base/encoding.hpp"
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

// Closes on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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

expected<void, PlatformError> write_all(int fd, ByteSpan data, const fs::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail("cannot write", path);
    }
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void sync_folder(const fs::path& folder) {
  Fd d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
}

// mkdir -p; folders it creates get mode 0700.
expected<void, PlatformError> make_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return os_fail("cannot create folder", folder, ENOTDIR);
  }
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto r = make_folders(folder.parent_path()); !r) return r;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_fail("cannot create folder", folder);
  return {};
}

std::string random_hex() {
  std::uint8_t b[8];
  crypto::random_bytes(b);
  return to_hex(b);
}

// Writes a new file through an exclusive temporary and renames it into place
// (link() when it must not replace anything). The caller holds the folder lock
// or tolerates losing a race by reading the winner.
expected<void, PlatformError> write_new(const fs::path& tmp, ByteSpan data) {
  Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (f.fd < 0) return os_fail("cannot create", tmp);
  if (auto w = write_all(f.fd, data, tmp); !w) {
    ::unlink(tmp.c_str());
    return w;
  }
  if (::fsync(f.fd) != 0) {
    auto e = os_fail("cannot flush", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::close(f.fd) != 0) {
    f.fd = -1;
    auto e = os_fail("cannot close", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  f.fd = -1;
  return {};
}

bool usable_home(const char* home) {
  if (!home || home[0] != '/') return false;
  std::string_view h(home);
  return h != "/" && h != "/nonexistent" && h != "/dev/null";
}

using MasterKey = crypto::Key32;

// Reads the master key; creates it only when asked to.
expected<std::optional<MasterKey>, PlatformError> master_key(bool create) {
  const fs::path path = master_key_path();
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
    KORVAN_TRY(make_folders(path.parent_path()));
    MasterKey fresh = crypto::random_key32();
    const fs::path tmp = path.string() + "." + random_hex() + ".tmp";
    auto w = write_new(tmp, fresh);
    crypto::secure_zero(fresh);
    KORVAN_TRY(w);
    // link() never replaces: when another process made its key first, use that one.
    int rc = ::link(tmp.c_str(), path.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0 && err != EEXIST) return os_fail("cannot create", path, err);
    sync_folder(path.parent_path());
  }
  return fail(fmt::format("cannot create the master key {}", path.string()));
}

bool stale_temporary(std::string_view file) {
  if (file == "key.tmp") return true;
  // "key." + 16 hex digits + ".tmp"
  if (file.size() != 4 + 16 + 4 || file.substr(0, 4) != "key." || file.substr(20) != ".tmp") return false;
  for (char c : file.substr(4, 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Leftovers of stores that were interrupted; only called under the folder lock.
void remove_stale_temporaries(const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (stale_temporary(e->d_name)) ::unlink((folder / e->d_name).c_str());
  }
  ::closedir(d);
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

fs::path master_key_path() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
    return fs::path(xdg) / "korvan" / "keystore.key";
  const char* home = std::getenv("HOME");
  if (!usable_home(home)) {
    if (const passwd* pw = ::getpwuid(::geteuid())) home = pw->pw_dir;
  }
  if (usable_home(home)) return fs::path(home) / ".local" / "share" / "korvan" / "keystore.key";
  return "/var/lib/korvan/keystore.key";
}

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
  expected<Bytes, crypto::PrimitiveError> plain = unexpected(crypto::PrimitiveError::Decrypt);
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
  if (auto r = make_folders(folder); !r) return r;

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
  const fs::path lock_path = folder / "key.lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd < 0) return os_fail("cannot open", lock_path);
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return os_fail("cannot lock", lock_path);
  }
  remove_stale_temporaries(folder);

  const fs::path tmp = folder / ("key." + random_hex() + ".tmp");
  if (auto w = write_new(tmp, file); !w) return w;
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    auto e = os_fail("cannot move into place", *path);
    ::unlink(tmp.c_str());
    return e;
  }
  sync_folder(folder);
  return {};
}

expected<void, PlatformError> remove(const fs::path& folder, std::string_view name) {
  auto path = entry_path(folder, name);
  KORVAN_TRY(path);
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return os_fail("cannot remove", *path);
  return {};
}

}  // namespace korvan::keystore
