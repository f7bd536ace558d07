/*
 * Gives the AI a cryptographic identity per channel and keeps its API key, both through the
 * platform key store. One random master seed is made on first use and stored; channel_identity
 * hashes it with the channel path, so identities are derived again when needed and not stored one
 * by one. Buffers loaded from the key store are wiped before they are released.
 */
#include "korvan/server/ai/identity.hpp"

#include <array>

#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/platform/keystore.hpp"
#include "korvan/proto/rights.hpp"
#include "korvan/server/core/ai_rights.hpp"

namespace korvan::ai {
namespace {

using server::Error;

Error key_store_error(const platform::PlatformError& e) { return Error::of(Error::Kind::key_store, e.text()); }

// The stored seed, made on first use.
expected<std::array<std::uint8_t, 32>, Error> master_seed(const std::filesystem::path& folder) {
  std::array<std::uint8_t, 32> seed{};
  auto loaded = keystore::load(folder, keystore::entry::ai_identity);
  if (!loaded) return unexpected(key_store_error(loaded.error()));
  // A load that succeeds without an entry means first use. The new seed is returned only once it
  // is stored, since identities made from an unsaved seed could not be made again later.
  if (!*loaded) {
    crypto::random_bytes(seed);
    auto stored = keystore::store(folder, keystore::entry::ai_identity, seed);
    if (!stored) {
      crypto::secure_zero(seed);
      return unexpected(key_store_error(stored.error()));
    }
    return seed;
  }
  Bytes& bytes = **loaded;
  const bool whole = bytes.size() == seed.size();
  if (whole) std::copy(bytes.begin(), bytes.end(), seed.begin());
  // Growing to the full capacity does not reallocate, and lets the wipe cover spare bytes behind
  // the contents too.
  bytes.resize(bytes.capacity());
  crypto::secure_zero(bytes);
  // A wrong length is reported and the entry stays as it is; making a new seed here would silently
  // change the identity of every channel.
  if (!whole) return unexpected(Error::of(Error::Kind::ai_identity_damaged));
  return seed;
}

}  // namespace

// With a data folder, the same seed and path give the same identity after a restart, and another
// path gives another identity. Without one the seed is random, so each call returns a new identity
// that the caller must keep.
expected<identity::Identity, Error> channel_identity(const std::optional<std::filesystem::path>& data_folder,
                                                     std::string_view channel_path) {
  std::array<std::uint8_t, 32> seed{};
  if (data_folder) {
    auto stored = master_seed(*data_folder);
    if (!stored) return unexpected(stored.error());
    seed = *stored;
    crypto::secure_zero(*stored);
  } else {
    crypto::random_bytes(seed);
  }
  auto digest = crypto::sha256({as_bytes(identity::label::ai_channel), ByteSpan(seed), as_bytes(channel_path)});
  crypto::secure_zero(seed);
  return identity::Identity::from_secret(digest);
}

expected<void, Error> store_api_key(const std::filesystem::path& data_folder, std::optional<std::string_view> key) {
  // A missing key, an empty one and one of only white space all remove the stored entry.
  const std::string_view trimmed = key ? trim_white_space(*key) : std::string_view();
  auto done = trimmed.empty() ? keystore::remove(data_folder, keystore::entry::ai_api_key)
                              : keystore::store(data_folder, keystore::entry::ai_api_key, as_bytes(trimmed));
  if (!done) return unexpected(key_store_error(done.error()));
  return {};
}

std::optional<std::string> load_api_key(const std::filesystem::path& data_folder) {
  auto loaded = keystore::load(data_folder, keystore::entry::ai_api_key);
  if (!loaded || !*loaded) return std::nullopt;
  Bytes& bytes = **loaded;
  std::optional<std::string> key;
  // Bytes that are not valid UTF-8 give nullopt, just like a missing entry or a failed load; the
  // buffer is wiped in either case.
  if (valid_utf8(ByteSpan(bytes))) key.emplace(bytes.begin(), bytes.end());
  bytes.resize(bytes.capacity());
  crypto::secure_zero(bytes);
  return key;
}

}  // namespace korvan::ai
