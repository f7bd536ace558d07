#pragma once
// The client's entries in the key store of its data folder: its identity and
// the backups an import leaves, the hosted server's password, remembered
// server passwords and the chat history of each server (subfolder "history").
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/client/error.hpp"
#include "korvan/client/settings.hpp"
#include "korvan/crypto/identity.hpp"

namespace korvan::client {

inline constexpr std::string_view kIdentityPrevious = "identity-previous-";
inline constexpr std::string_view kHistoryFolder = "history";
inline constexpr std::size_t kMaxHistoryBytes = 8388608;

std::optional<identity::Identity> identity_load(const std::filesystem::path& folder);
// Creates and stores a fresh identity when there is none; "identity damaged"
// when the entry does not hold 32 bytes.
expected<identity::Identity, Error> identity_load_or_create(const std::filesystem::path& folder);
// The 86 bytes of a password-protected identity file (blocking: Argon2id).
expected<Bytes, Error> identity_export(const std::filesystem::path& folder, std::string_view password);
// Replaces the stored identity; what it held before is kept under
// "identity-previous-<unix seconds>" (with "-2", "-3", ... when that name is
// taken already, so two imports within a second keep both).
expected<identity::Identity, Error> identity_import(const std::filesystem::path& folder, ByteSpan file,
                                                    std::string_view password);
expected<identity::Identity, Error> identity_import(const std::filesystem::path& folder, ByteSpan file,
                                                    std::string_view password, std::int64_t now_unix_seconds);

std::optional<std::string> host_password_load(const std::filesystem::path& folder);
// An absent or empty password removes the entry.
expected<void, Error> host_password_store(const std::filesystem::path& folder, const std::optional<std::string>& password);

// "server-password-" and the FNV-1a hash of the trimmed, ASCII-lower-cased address.
std::string fnv1a_lower(std::string_view address);
// Stores (or, empty, removes) the password and sets `has_password` of the
// byte-equal recent entry. The caller saves the settings.
expected<void, Error> saved_password_set(Settings& settings, const std::filesystem::path& folder,
                                         std::string_view address, const std::optional<std::string>& password);
// Forgets the address in `recent` and its password; key-store failures are ignored.
void saved_password_remove(Settings& settings, const std::filesystem::path& folder, std::string_view address);
std::optional<std::string> saved_password_load(const std::filesystem::path& folder, std::string_view address);

// "chat-" and the ASCII letters and digits of the server key, 16 to 128 of them.
std::optional<std::string> history_file_name(std::string_view server_key);
std::optional<std::string> history_load(const std::filesystem::path& folder, std::string_view server_key);
expected<void, Error> history_save(const std::filesystem::path& folder, std::string_view server_key,
                                   std::string_view history);
// Every server's history at once.
expected<void, Error> history_clear(const std::filesystem::path& folder);

}  // namespace korvan::client
