#include "korvan/client/secrets.hpp"

#include <chrono>
#include <system_error>

#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/crypto/identity_file.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/platform/keystore.hpp"

namespace korvan::client {
namespace {

namespace entry = keystore::entry;

Error store_error(const platform::PlatformError& e) { return Error::key_store(e.text()); }

// Overwrites a buffer that held a secret before it goes.
struct Wiped {
  Bytes bytes;
  ~Wiped() {
    if (!bytes.empty()) crypto::secure_zero(bytes);
  }
};

std::optional<std::string> load_text(const std::filesystem::path& folder, std::string_view name) {
  auto r = keystore::load(folder, name);
  if (!r || !*r) return std::nullopt;
  Wiped w{std::move(**r)};
  std::string_view text(reinterpret_cast<const char*>(w.bytes.data()), w.bytes.size());
  if (!valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

expected<void, Error> store_text(const std::filesystem::path& folder, std::string_view name,
                                 const std::optional<std::string>& text) {
  auto r = text && !text->empty() ? keystore::store(folder, name, as_bytes(*text)) : keystore::remove(folder, name);
  if (!r) return unexpected(store_error(r.error()));
  return {};
}

identity::Identity from_bytes(Bytes& secret) {
  std::array<std::uint8_t, 32> s{};
  std::copy(secret.begin(), secret.end(), s.begin());
  return identity::Identity::from_secret(s);  // wipes s
}

expected<void, Error> store_identity(const std::filesystem::path& folder, const identity::Identity& id) {
  auto secret = id.secret();
  auto r = keystore::store(folder, entry::identity, secret);
  crypto::secure_zero(secret);
  if (!r) return unexpected(store_error(r.error()));
  return {};
}

}  // namespace

std::optional<identity::Identity> identity_load(const std::filesystem::path& folder) {
  auto r = keystore::load(folder, entry::identity);
  if (!r || !*r) return std::nullopt;
  Wiped w{std::move(**r)};
  if (w.bytes.size() != 32) return std::nullopt;
  return from_bytes(w.bytes);
}

expected<identity::Identity, Error> identity_load_or_create(const std::filesystem::path& folder) {
  auto r = keystore::load(folder, entry::identity);
  if (!r) return unexpected(store_error(r.error()));
  if (!*r) {
    auto id = identity::Identity::generate();
    KORVAN_TRY(store_identity(folder, id));
    return id;
  }
  Wiped w{std::move(**r)};
  if (w.bytes.size() != 32) return unexpected(Error::message("identity damaged"));
  return from_bytes(w.bytes);
}

namespace {

// The identity file's own refusals are shown as they are ("password too
// short", "not a Korvan identity file"), not as a protocol's unexpected message.
Error identity_file_error(const crypto::CryptoError& e) {
  return Error::message(e.kind == crypto::CryptoError::Kind::Unexpected ? e.detail : e.text());
}

}  // namespace

expected<Bytes, Error> identity_export(const std::filesystem::path& folder, std::string_view password) {
  auto id = identity_load_or_create(folder);
  KORVAN_TRY(id);
  std::array<std::uint8_t, 16> salt{};
  crypto::random_bytes(salt);
  auto file = crypto::IdentityFile::write(*id, password, salt);
  if (!file) return unexpected(identity_file_error(file.error()));
  return std::move(*file);
}

expected<identity::Identity, Error> identity_import(const std::filesystem::path& folder, ByteSpan file,
                                                    std::string_view password) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return identity_import(folder, file, password, now < 0 ? 0 : now);
}

expected<identity::Identity, Error> identity_import(const std::filesystem::path& folder, ByteSpan file,
                                                    std::string_view password, std::int64_t now_unix_seconds) {
  auto imported = crypto::IdentityFile::read(file, password);
  if (!imported) {
    if (imported.error().kind == crypto::CryptoError::Kind::Decrypt)
      return unexpected(Error::message("wrong password or file changed"));
    return unexpected(identity_file_error(imported.error()));
  }
  auto stored = keystore::load(folder, entry::identity);
  if (!stored) return unexpected(store_error(stored.error()));
  if (*stored) {
    Wiped old{std::move(**stored)};
    auto secret = imported->secret();
    const bool same = crypto::constant_time_equal(old.bytes, secret);
    crypto::secure_zero(secret);
    if (same) return std::move(*imported);
    const std::string base = std::string(kIdentityPrevious) + std::to_string(now_unix_seconds < 0 ? 0 : now_unix_seconds);
    std::string name = base;
    for (int n = 2;; ++n) {
      auto taken = keystore::load(folder, name);
      if (!taken) return unexpected(store_error(taken.error()));
      if (!*taken) break;
      Wiped drop{std::move(**taken)};
      name = base + "-" + std::to_string(n);
    }
    if (auto r = keystore::store(folder, name, old.bytes); !r) return unexpected(store_error(r.error()));
  }
  KORVAN_TRY(store_identity(folder, *imported));
  return std::move(*imported);
}

std::optional<std::string> host_password_load(const std::filesystem::path& folder) {
  return load_text(folder, entry::host_password);
}

expected<void, Error> host_password_store(const std::filesystem::path& folder, const std::optional<std::string>& password) {
  return store_text(folder, entry::host_password, password);
}

std::string fnv1a_lower(std::string_view address) { return keystore::server_password_entry(address); }

expected<void, Error> saved_password_set(Settings& settings, const std::filesystem::path& folder,
                                         std::string_view address, const std::optional<std::string>& password) {
  KORVAN_TRY(store_text(folder, fnv1a_lower(address), password));
  const bool has = password && !password->empty();
  for (auto& r : settings.recent)
    if (r.address == address) {
      r.has_password = has;
      break;
    }
  return {};
}

void saved_password_remove(Settings& settings, const std::filesystem::path& folder, std::string_view address) {
  std::erase_if(settings.recent, [&](const Recent& r) { return r.address == address; });
  (void)keystore::remove(folder, fnv1a_lower(address));
}

std::optional<std::string> saved_password_load(const std::filesystem::path& folder, std::string_view address) {
  return load_text(folder, fnv1a_lower(address));
}

std::optional<std::string> history_file_name(std::string_view server_key) {
  std::string kept;
  for (char c : server_key)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) kept += c;
  if (kept.size() < 16 || kept.size() > 128) return std::nullopt;
  return "chat-" + kept;
}

std::optional<std::string> history_load(const std::filesystem::path& folder, std::string_view server_key) {
  auto name = history_file_name(server_key);
  if (!name) return std::nullopt;
  return load_text(folder / kHistoryFolder, *name);
}

expected<void, Error> history_save(const std::filesystem::path& folder, std::string_view server_key,
                                   std::string_view history) {
  auto name = history_file_name(server_key);
  if (!name) return unexpected(Error::message("invalid server key"));
  if (history.size() > kMaxHistoryBytes) return unexpected(Error::message("history too large"));
  auto r = history.empty() ? keystore::remove(folder / kHistoryFolder, *name)
                           : keystore::store(folder / kHistoryFolder, *name, as_bytes(history));
  if (!r) return unexpected(store_error(r.error()));
  return {};
}

expected<void, Error> history_clear(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder / kHistoryFolder, ec);
  if (ec) return unexpected(Error::message(ec.message()));
  return {};
}

}  // namespace korvan::client
