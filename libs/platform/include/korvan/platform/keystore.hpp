#pragma once
// Secrets at rest: one file per entry ("<name>.key") in a folder chosen by the
// caller, sealed for the account that runs the program.
//
// Linux layer: each entry is sealed with AES-256-GCM under the account's master
// key (32 random bytes, mode 0600 in a 0700 folder), created on the first store:
//   $XDG_DATA_HOME/korvan/keystore.key, else ~/.local/share/korvan/keystore.key;
//   an account without a home folder, and the service on its machine-wide
//   folder (use_machine_key), use /var/lib/korvan/keystore.key.
// Entry file: 12-byte nonce, ciphertext, 16-byte tag.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/platform/error.hpp"

namespace korvan::keystore {

using platform::PlatformError;

// Nothing when the entry does not exist.
expected<std::optional<Bytes>, PlatformError> load(const std::filesystem::path& folder, std::string_view name);
// Creates the folder with its parents; replaces the entry atomically.
expected<void, PlatformError> store(const std::filesystem::path& folder, std::string_view name, ByteSpan bytes);
// Removing a missing entry succeeds.
expected<void, PlatformError> remove(const std::filesystem::path& folder, std::string_view name);

// The entries the programs keep.
namespace entry {
inline constexpr std::string_view identity = "identity";
inline constexpr std::string_view host_password = "host-password";
inline constexpr std::string_view server_identity = "server-identity";
inline constexpr std::string_view web_cert = "web-cert";
inline constexpr std::string_view rtc_cert = "rtc-cert";
inline constexpr std::string_view ai_api_key = "ai-api-key";
inline constexpr std::string_view ai_identity = "ai-identity";
inline constexpr std::string_view release_signing = "release-signing";
}  // namespace entry

// "server-password-" and the 64-bit FNV-1a hash of the address (white space
// around it removed, ASCII letters lower-cased) as 16 lower-case hex digits.
std::string server_password_entry(std::string_view address);

// Letters, digits, "-" and "_", at least one.
bool valid_name(std::string_view name);
// Where this process's master key lives.
std::filesystem::path master_key_path();

inline constexpr const char* kMachineKey = "/var/lib/korvan/keystore.key";
// From now on this process seals and opens with the machine's master key at
// `path` in place of the account's: the service's, whose sandbox keeps every
// home folder out of reach. A folder made for it is 0755, since the service's
// data folder inside belongs to its owner; the key itself is 0600.
void use_machine_key(std::filesystem::path path = kMachineKey);

// A key store is only the path of its folder.
class KeyStore {
 public:
  explicit KeyStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }

  expected<std::optional<Bytes>, PlatformError> load(std::string_view name) const {
    return keystore::load(folder_, name);
  }
  expected<void, PlatformError> store(std::string_view name, ByteSpan bytes) const {
    return keystore::store(folder_, name, bytes);
  }
  expected<void, PlatformError> remove(std::string_view name) const { return keystore::remove(folder_, name); }

 private:
  std::filesystem::path folder_;
};

}  // namespace korvan::keystore
