/*
 * Reads and writes the STUN messages used for ICE connectivity checks, leaving the byte-level work
 * to net::stun_wire. parse() checks the structure and records where the integrity and fingerprint
 * attributes start; integrity_ok() and fingerprint_ok() use those offsets on the same bytes.
 * check_binding_request() puts these steps together for an incoming request, and binding_success()
 * builds the matching reply.
 */
#include "stun.hpp"

namespace korvan::rtc::stun {

// The first match wins when a type occurs twice; null means that there is none.
const Attribute* Message::find(std::uint16_t t) const {
  for (const auto& a : attributes)
    if (a.type == t) return &a;
  return nullptr;
}

std::optional<Message> parse(ByteSpan data) {
  if (data.size() > kMaxMessage) return std::nullopt;
  auto r = net::stun_wire::Reader::open(data);
  if (!r) return std::nullopt;
  Message m;
  m.type = r->type();
  m.transaction = r->transaction();
  while (!r->done()) {
    Attribute a;
    if (!r->next(a)) return std::nullopt;
    if (m.attributes.size() >= kMaxAttributes) return std::nullopt;
    if (m.fingerprint) return std::nullopt;  // nothing may follow FINGERPRINT
    if (a.type == kFingerprint) {
      if (a.value.size() != 4) return std::nullopt;
      m.fingerprint = a.offset;
    } else if (a.type == kMessageIntegrity) {
      // A second MESSAGE-INTEGRITY rejects the message, so the recorded offset is unambiguous. 20
      // bytes is the length of its HMAC-SHA1.
      if (a.value.size() != 20 || m.integrity) return std::nullopt;
      m.integrity = a.offset;
    } else if (m.integrity) {
      continue;  // attributes after MESSAGE-INTEGRITY are ignored (RFC 5389 15.4)
    }
    m.attributes.push_back(a);
  }
  return m;
}

bool integrity_ok(ByteSpan data, const Message& m, ByteSpan key) {
  return m.integrity && net::stun_wire::integrity_ok(data, *m.integrity, key);
}

bool fingerprint_ok(ByteSpan data, const Message& m) {
  return m.fingerprint && net::stun_wire::fingerprint_ok(data, *m.fingerprint);
}

std::optional<net::Udp::endpoint> xor_mapped_address(const Message& m) {
  const Attribute* a = m.find(kXorMappedAddress);
  if (!a) return std::nullopt;
  auto mapped = net::stun_wire::read_address(a->value, true, m.transaction);
  // Nothing may follow the address.
  if (!mapped || a->value.size() != (mapped->address().is_v4() ? 8u : 20u)) return std::nullopt;
  return mapped;
}

std::optional<TransactionId> check_binding_request(ByteSpan data, std::string_view local_ufrag,
                                                   std::string_view password) {
  auto m = parse(data);
  if (!m || m->type != kBindingRequest || !m->integrity || !m->fingerprint) return std::nullopt;
  if (!fingerprint_ok(data, *m)) return std::nullopt;
  const Attribute* user = m->find(kUsername);
  if (!user) return std::nullopt;
  std::string_view name = as_chars(user->value);
  // USERNAME must be our fragment, a colon and the peer's. With "abcd" as ours, "abcd:wxyz" passes
  // and "abcde:wxyz" fails at index 4. The length test comes first so that the index is in range.
  if (name.size() <= local_ufrag.size() || !name.starts_with(local_ufrag) || name[local_ufrag.size()] != ':')
    return std::nullopt;
  // Covers the user name checked above, because parse() drops ordinary attributes that follow
  // MESSAGE-INTEGRITY.
  if (!integrity_ok(data, *m, as_bytes(password))) return std::nullopt;
  return m->transaction;
}

Bytes encode(std::uint16_t type, const TransactionId& transaction, const std::vector<OutAttribute>& attributes,
             std::optional<std::string_view> password) {
  Bytes out;
  ByteWriter w(out);
  net::stun_wire::begin(w, type, transaction);
  for (const auto& a : attributes) net::stun_wire::put_attribute(w, a.type, a.value);
  std::optional<ByteSpan> key;
  if (password) key = as_bytes(*password);
  // Has to come last, since the integrity value is computed over the attributes before it. Without
  // a password the key stays empty.
  net::stun_wire::finish(out, key);
  return out;
}

Bytes binding_success(const TransactionId& transaction, const net::Udp::endpoint& mapped,
                      std::string_view password) {
  Bytes v;
  ByteWriter w(v);
  // The address is XORed with the transaction id for IPv6, so this must be the id of the request
  // being answered.
  net::stun_wire::put_address(w, mapped, true, transaction);
  return encode(kBindingSuccess, transaction, {OutAttribute{kXorMappedAddress, std::move(v)}}, password);
}

}  // namespace korvan::rtc::stun
