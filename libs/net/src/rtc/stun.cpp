#include "stun.hpp"

#include <algorithm>

#include "korvan/crypto/primitives.hpp"

namespace korvan::rtc::stun {
namespace {

constexpr std::size_t kHeader = 20;
constexpr std::uint32_t kFingerprintXor = 0x5354554E;

std::uint32_t crc32(ByteSpan a, ByteSpan b, ByteSpan c) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t v = i;
      for (int k = 0; k < 8; ++k) v = (v & 1) ? 0xEDB88320u ^ (v >> 1) : v >> 1;
      t[i] = v;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (ByteSpan s : {a, b, c})
    for (std::uint8_t byte : s) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The header with the length field as it reads for a message ending at `end`.
std::array<std::uint8_t, 4> head_with_length(ByteSpan data, std::size_t end) {
  const auto len = static_cast<std::uint16_t>(end - kHeader);
  return {data[0], data[1], static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

}  // namespace

const Attribute* Message::find(std::uint16_t t) const {
  for (const auto& a : attributes)
    if (a.type == t) return &a;
  return nullptr;
}

std::optional<Message> parse(ByteSpan data) {
  if (data.size() < kHeader || data.size() > kMaxMessage) return std::nullopt;
  ByteReader r(data);
  Message m;
  std::uint16_t length = 0;
  std::uint32_t cookie = 0;
  ByteSpan tx;
  if (!r.read_u16(m.type) || !r.read_u16(length) || !r.read_u32(cookie) || !r.read_bytes(12, tx)) return std::nullopt;
  if ((m.type & 0xC000) != 0 || cookie != kMagicCookie || length % 4 != 0 || length != r.remaining())
    return std::nullopt;
  std::copy(tx.begin(), tx.end(), m.transaction.begin());
  while (!r.empty()) {
    Attribute a;
    a.offset = data.size() - r.remaining();
    std::uint16_t n = 0;
    if (!r.read_u16(a.type) || !r.read_u16(n) || !r.read_bytes(n, a.value)) return std::nullopt;
    if (!r.skip((4 - n % 4) % 4)) return std::nullopt;
    if (m.attributes.size() >= kMaxAttributes) return std::nullopt;
    if (m.fingerprint) return std::nullopt;  // nothing may follow FINGERPRINT
    if (a.type == kFingerprint) {
      if (n != 4) return std::nullopt;
      m.fingerprint = a.offset;
    } else if (a.type == kMessageIntegrity) {
      if (n != 20 || m.integrity) return std::nullopt;
      m.integrity = a.offset;
    } else if (m.integrity) {
      continue;  // attributes after MESSAGE-INTEGRITY are ignored (RFC 5389 15.4)
    }
    m.attributes.push_back(a);
  }
  return m;
}

bool integrity_ok(ByteSpan data, const Message& m, ByteSpan key) {
  if (!m.integrity) return false;
  const std::size_t at = *m.integrity;
  const auto head = head_with_length(data, at + 24);
  Bytes covered(head.begin(), head.end());
  covered.insert(covered.end(), data.begin() + 4, data.begin() + static_cast<std::ptrdiff_t>(at));
  const auto mac = crypto::hmac_sha1(key, covered);
  ByteSpan given = data.subspan(at + 4, 20);
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < 20; ++i) diff |= static_cast<std::uint8_t>(mac[i] ^ given[i]);
  return diff == 0;
}

bool fingerprint_ok(ByteSpan data, const Message& m) {
  if (!m.fingerprint) return false;
  const std::size_t at = *m.fingerprint;
  const auto head = head_with_length(data, at + 8);
  const std::uint32_t crc = crc32(head, data.subspan(4, at - 4), {}) ^ kFingerprintXor;
  ByteReader r(data.subspan(at + 4, 4));
  std::uint32_t given = 0;
  return r.read_u32(given) && given == crc;
}

std::optional<net::Udp::endpoint> xor_mapped_address(const Message& m) {
  const Attribute* a = m.find(kXorMappedAddress);
  if (!a) return std::nullopt;
  ByteReader r(a->value);
  std::uint8_t zero = 0, family = 0;
  std::uint16_t port = 0;
  if (!r.read_u8(zero) || !r.read_u8(family) || !r.read_u16(port)) return std::nullopt;
  port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::copy(m.transaction.begin(), m.transaction.end(), mask.begin() + 4);
  ByteSpan raw;
  if (family == 1 && r.read_bytes(4, raw) && r.empty()) {
    asio::ip::address_v4::bytes_type b{};
    for (std::size_t i = 0; i < 4; ++i) b[i] = raw[i] ^ mask[i];
    return net::Udp::endpoint(asio::ip::address_v4(b), port);
  }
  if (family == 2 && r.read_bytes(16, raw) && r.empty()) {
    asio::ip::address_v6::bytes_type b{};
    for (std::size_t i = 0; i < 16; ++i) b[i] = raw[i] ^ mask[i];
    return net::Udp::endpoint(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

std::optional<TransactionId> check_binding_request(ByteSpan data, std::string_view local_ufrag,
                                                   std::string_view password) {
  auto m = parse(data);
  if (!m || m->type != kBindingRequest || !m->integrity || !m->fingerprint) return std::nullopt;
  if (!fingerprint_ok(data, *m)) return std::nullopt;
  const Attribute* user = m->find(kUsername);
  if (!user) return std::nullopt;
  std::string_view name = as_chars(user->value);
  if (name.size() <= local_ufrag.size() || !name.starts_with(local_ufrag) || name[local_ufrag.size()] != ':')
    return std::nullopt;
  if (!integrity_ok(data, *m, as_bytes(password))) return std::nullopt;
  return m->transaction;
}

Bytes encode(std::uint16_t type, const TransactionId& transaction, const std::vector<OutAttribute>& attributes,
             std::optional<std::string_view> password) {
  Bytes out;
  ByteWriter w(out);
  w.u16(type);
  w.u16(0);  // set below
  w.u32(kMagicCookie);
  w.bytes(ByteSpan(transaction));
  for (const auto& a : attributes) {
    w.u16(a.type);
    w.u16(static_cast<std::uint16_t>(a.value.size()));
    w.bytes(a.value);
    w.zeros((4 - a.value.size() % 4) % 4);
  }
  auto set_length = [&](std::size_t total) {
    const auto len = static_cast<std::uint16_t>(total - kHeader);
    out[2] = static_cast<std::uint8_t>(len >> 8);
    out[3] = static_cast<std::uint8_t>(len);
  };
  if (password) {
    set_length(out.size() + 24);
    const auto mac = crypto::hmac_sha1(as_bytes(*password), out);
    w.u16(kMessageIntegrity);
    w.u16(20);
    w.bytes(ByteSpan(mac.data(), mac.size()));
  }
  set_length(out.size() + 8);
  const std::uint32_t crc = crc32(ByteSpan(out), {}, {}) ^ kFingerprintXor;
  w.u16(kFingerprint);
  w.u16(4);
  w.u32(crc);
  return out;
}

Bytes binding_success(const TransactionId& transaction, const net::Udp::endpoint& mapped,
                      std::string_view password) {
  std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::copy(transaction.begin(), transaction.end(), mask.begin() + 4);
  const auto addr = mapped.address();
  Bytes v;
  ByteWriter w(v);
  w.u8(0);
  w.u8(addr.is_v4() ? 1 : 2);
  w.u16(static_cast<std::uint16_t>(mapped.port() ^ (kMagicCookie >> 16)));
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) w.u8(b[i] ^ mask[i]);
  } else {
    const auto b = addr.to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) w.u8(b[i] ^ mask[i]);
  }
  return encode(kBindingSuccess, transaction, {OutAttribute{kXorMappedAddress, std::move(v)}}, password);
}

}  // namespace korvan::rtc::stun
