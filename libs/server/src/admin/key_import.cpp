// Replacing the stored server identity; the running server keeps its own
// until the next start.
#include "groups.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/records/admin.hpp"
#include "korvan/server/records/audit.hpp"

namespace korvan::admin {

// Standard alphabet, padding required, no stray bits: the one text of the bytes.
std::optional<Bytes> strict_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto bytes = from_base64(text);
  // Encoding the bytes again and comparing catches what a lenient decoder might let through.
  // "QQ==" comes back the same, while "QR==" has spare bits set and is refused.
  if (!bytes || to_base64(*bytes, true) != text) return std::nullopt;
  return bytes;
}

// The decoded seed is secret, so each return after the decoding wipes `bytes` first; a new early
// return must do the same.
Result on(Ctx& ctx, const Command::KeyImport& a) {
  auto& s = ctx.server;
  auto bytes = strict_base64(trim_white_space(a.seed));
  if (!bytes) return fail(Code::invalid, "seed is not base64");
  if (bytes->size() != 32) {
    crypto::secure_zero(*bytes);
    return fail(Code::invalid, "seed must be 32 bytes");
  }
  auto folder = s.data_folder();
  // Without a data folder of its own, the server may still have one through its loaded settings,
  // whose first member is the folder.
  if (!folder) {
    auto c = s.config();
    if (c->settings) folder = c->settings->first;
  }
  if (!folder) {
    crypto::secure_zero(*bytes);
    return fail(Code::failed, "this server keeps no data folder");
  }
  auto stored = identity::store_server_seed(*folder, *bytes);
  if (!stored) {
    crypto::secure_zero(*bytes);
    return fail(Code::failed, stored.error().text());
  }
  std::array<std::uint8_t, 32> secret;
  // The size check above guarantees that the copy fills the array exactly.
  std::copy(bytes->begin(), bytes->end(), secret.begin());
  crypto::secure_zero(*bytes);
  auto id = identity::Identity::from_secret(secret);
  auto fp = identity::fingerprint(id.public_key());
  // Only the fingerprint of the public key goes into the record and the answer.
  record_change(ctx, server::records::KeyChange{fp}.to_json());
  return server::records::KeyImported{fp}.to_json();
}

}  // namespace korvan::admin
