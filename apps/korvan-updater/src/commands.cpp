// The command table, the status line and the release key commands.
#include "commands.hpp"

#include <unistd.h>

#include <iostream>

#include "korvan/base/encoding.hpp"
#include "korvan/base/files.hpp"
#include "korvan/base/json.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/base/version.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/platform/folders.hpp"
#include "korvan/platform/keystore.hpp"
#include "korvan/update/error.hpp"
#include "korvan/update/folder.hpp"
#include "korvan/update/programs.hpp"
#include "korvan/update/release.hpp"
#include "run.hpp"
#include "system.hpp"
#include "units.hpp"

namespace korvan::updater {

namespace fs = std::filesystem;
using update::os_text;

namespace {

using Result = expected<std::string, std::string>;

// The signing key, or nothing when there is none yet.
expected<std::optional<identity::Identity>, std::string> load_release_key() {
  auto loaded = keystore::load(release_key_dir(), kReleaseKeyEntry);
  if (!loaded) return unexpected(loaded.error().text());
  // No entry is not a failure: keygen takes the empty result as leave to make a key, and sign
  // reports kNoKey. A damaged entry must stay an error, or keygen would replace it.
  if (!*loaded) return std::optional<identity::Identity>{};
  // A reference, so that the wipe below clears the loaded buffer itself and not a copy.
  Bytes& bytes = **loaded;
  std::optional<identity::Identity> key;
  // Any other length leaves `key` empty, and the bytes are still wiped before the damaged key is
  // reported.
  if (bytes.size() == 32) {
    std::array<std::uint8_t, 32> secret{};
    std::copy(bytes.begin(), bytes.end(), secret.begin());
    key = identity::Identity::from_secret(secret);
    crypto::secure_zero(secret);
  }
  crypto::secure_zero(bytes);
  if (!key) return unexpected(std::string(kDamagedKey));
  return key;
}

// The package's file name: its last component, a trailing "/" ignored.
expected<std::string, std::string> file_name(std::string_view package) {
  fs::path p(package);
  // "dist/a.deb/" has an empty last component, and its parent path "dist/a.deb" gives the name
  // back. "/" has no relative part, stays as it is and is refused below for its empty name.
  if (p.filename().empty() && p.has_relative_path()) p = p.parent_path();
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || !valid_utf8(name)) return unexpected(std::string(kBadName));
  return name;
}

// Trims the path as file_name does, so "dist/a.deb/" leads to "dist/a.deb.sig" and not to a file
// below the package. sign writes to this path and verify reads from it, so both must keep using
// it.
fs::path signature_path(std::string_view package, const std::string& name) {
  fs::path p(package);
  if (p.filename().empty() && p.has_relative_path()) p = p.parent_path();
  return p.parent_path() / (name + ".sig");
}

expected<std::string, std::string> file_hash(std::string_view package) {
  auto content = files::read_file(fs::path(package));
  if (!content) return unexpected(os_text(content.error().code));
  return to_hex(crypto::sha256(as_bytes(*content)));
}

json::Value status_value() {
  const fs::path folder = update::update_dir();
  // Settings that cannot be read show as the defaults, so the status line still comes out.
  const auto settings = update::read_update_settings(folder, update::file::settings).value_or(update::Settings{});
  const auto s = update::read_status(folder);
  auto settings_v = json::Value::object();
  settings_v.set("auto_app", settings.auto_app);
  settings_v.set("auto_server", settings.auto_server);
  auto status_v = json::Value::object();
  status_v.set("state", update::state_text(s.state));
  // Without a version the member is present as null, so the set of members stays the same.
  status_v.set("version", s.version ? json::Value(*s.version) : json::Value(nullptr));
  status_v.set("detail", s.detail);
  status_v.set("at", s.at);
  status_v.set("last_check", s.last_check);
  status_v.set("done", s.done);
  status_v.set("total", s.total);
  auto out = json::Value::object();
  out.set("installed", update::updater_installed(folder));
  out.set("pending", update::request_pending(folder));
  out.set("settings", std::move(settings_v));
  out.set("status", std::move(status_v));
  return out;
}

expected<fs::path, std::string> install_folder() {
  std::error_code ec;
  // The link leads to the running program's own file, so the result depends neither on the working
  // directory nor on how the program was called.
  const fs::path own = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected(os_text(ec.value()));
  if (own.parent_path().empty()) return unexpected(std::string("no folder"));
  return own.parent_path();
}

// Fits a result without a value to dispatch's: success becomes the empty text, for which
// updater_main prints nothing.
Result nothing(expected<void, std::string> r) {
  if (!r) return unexpected(r.error());
  return std::string();
}

// The commands that lead to an installation, which a build without a release key refuses.
bool needs_build_key(std::span<const std::string> a) {
  // Follows the argument counts that dispatch accepts, and must change along with it. "verify"
  // with one argument does not match here and ends in the usage text. sign, keygen, status and
  // remove are not listed, so they work without a build key.
  if (a.size() == 3) return a[0] == "verify";
  if (a.size() == 2) return a[0] == "request" && a[1] == "--force";
  return a.size() == 1 && (a[0] == "run" || a[0] == "install" || a[0] == "request");
}

// The command's printed result ("" for none), or its failure.
Result dispatch(std::span<const std::string> a) {
  const auto usage = [] { return Result(unexpected(std::string(kUsage))); };
  if (needs_build_key(a) && !update::release_public_key()) return unexpected(std::string(kNoBuildKey));
  if (a.size() == 3) {
    if (a[0] == "verify") return verify(a[1], a[2]);
    if (a[0] == "sign") return sign(a[1], a[2]);
    return usage();
  }
  if (a.size() == 2) {
    if (a[0] == "request" && a[1] == "--force") {
      // Leaves a request in the update folder and ends; the update itself is not run from here.
      // The plain "request" below differs just in the flag.
      auto w = update::write_request(update::update_dir(), true);
      if (!w) return unexpected(w.error().text());
      return std::string();
    }
    if (a[0] == "run-staged") {
      SystemPlatform platform;
      run_staged(update::kRunningVersion, fs::path(a[1]), platform);
      return std::string();
    }
    return usage();
  }
  if (a.size() != 1) return usage();
  const std::string& c = a[0];
  if (c == "run") {
    SystemPlatform platform;
    return nothing(updater_run(platform));
  }
  if (c == "install") {
    auto folder = install_folder();
    if (!folder) return unexpected(folder.error());
    return nothing(install(*folder, UnitPlaces{}, *system_clock(), std::cerr));
  }
  if (c == "remove") {
    remove(UnitPlaces{});
    return std::string();
  }
  if (c == "request") {
    auto w = update::write_request(update::update_dir(), false);
    if (!w) return unexpected(w.error().text());
    return std::string();
  }
  if (c == "status") return status_line();
  if (c == "keygen") return keygen();
  if (c == "--version") return "korvan-updater " + std::string(kBuildVersion);
  return usage();
}

}  // namespace

fs::path release_key_dir() {
  const auto root = paths::user_root();
  // Without a user root the key folder is ./korvan/release, relative to the working directory, so
  // a key made there is found again just from the same directory.
  return (root ? *root : fs::path(".") / "korvan") / "release";
}

std::string status_line() { return json::sorted(status_value()); }

// Running it again prints the same public key, since an existing key is used as it is. A key that
// cannot be read or is damaged ends the command and is not replaced.
Result keygen() {
  auto loaded = load_release_key();
  if (!loaded) return unexpected(loaded.error());
  std::optional<identity::Identity> key = std::move(*loaded);
  if (!key) {
    std::array<std::uint8_t, 32> secret{};
    crypto::random_bytes(secret);
    // Stored before it is used: a public key printed for a secret that was not saved could not be
    // signed for later. The secret is wiped whether or not storing worked, and the failure is
    // returned after that.
    auto stored = keystore::store(release_key_dir(), kReleaseKeyEntry, secret);
    if (stored) key = identity::Identity::from_secret(secret);
    crypto::secure_zero(secret);
    if (!stored) return unexpected(stored.error().text());
  }
  return to_base64(key->public_key());
}

Result sign(std::string_view package, std::string_view version) {
  // The key first: its failure wins over every other.
  auto loaded = load_release_key();
  if (!loaded) return unexpected(loaded.error());
  if (!*loaded) return unexpected(std::string(kNoKey));
  auto name = file_name(package);
  if (!name) return unexpected(name.error());
  auto hash = file_hash(package);
  if (!hash) return unexpected(hash.error());
  // The signature is made over the version, the file name and the hash. verify takes the name from
  // the path it is given, so a package renamed after signing no longer matches.
  const std::string signature = update::sign_release(**loaded, version, *name, *hash);
  const fs::path path = signature_path(package, *name);
  if (auto w = files::write_atomic(path, signature); !w) return unexpected(os_text(w.error().code));
  return path.string();
}

// Without `key` the build's own release key decides, which is how dispatch calls it.
Result verify(std::string_view package, std::string_view version, const identity::PublicKey* key) {
  auto name = file_name(package);
  if (!name) return unexpected(name.error());
  auto hash = file_hash(package);
  if (!hash) return unexpected(hash.error());
  auto signature = files::read_file(signature_path(package, *name), files::Open::follow, update::kSignatureLimit);
  if (!signature) return unexpected(os_text(signature.error().code));
  // sign_release takes no more than the first three values, so the remaining fields play no part
  // in the check and stay empty.
  const update::Release release{std::string(version), *name, *hash, "", "", 0};
  const bool good = key ? update::verify_release_with(*key, release, as_bytes(*signature))
                        : update::verify_release(release, as_bytes(*signature));
  if (!good) return unexpected(std::string(kMismatch));
  return std::string("signature OK");
}

// Every failure, a wrong usage included, goes to `err` with exit code 1. An empty result is a
// success without output, so no blank line is written for it.
int updater_main(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  auto result = dispatch(args);
  if (!result) {
    err << result.error() << "\n";
    return 1;
  }
  if (!result->empty()) out << *result << "\n";
  return 0;
}

}  // namespace korvan::updater
