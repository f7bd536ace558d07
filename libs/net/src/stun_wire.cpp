#include "korvan/net/stun_wire.hpp"

#include <algorithm>

#include "korvan/base/zip.hpp"
#include "korvan/crypto/primitives.hpp"

namespace korvan::net::stun_wire {
namespace {

constexpr std::uint32_t kFingerprintXor = 0x5354554E;

// The length field as it reads for a message `total` bytes long.
void set_length(Bytes& m, std::size_t total) {
  const auto len = static_cast<std::uint16_t>(std::min<std::size_t>(total - kHeaderSize, 0xFFFF));
  m[2] = static_cast<std::uint8_t>(len >> 8);
  m[3] = static_cast<std::uint8_t>(len);
}

// What XOR-ed addresses are XOR-ed with: the magic cookie, then the transaction.
std::array<std::uint8_t, 16> xor_mask(const TransactionId& transaction) {
  std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::copy(transaction.begin(), transaction.end(), mask.begin() + 4);
  return mask;
}

}  // namespace

std::optional<Reader> Reader::open(ByteSpan message) {
  Reader m(message);
  std::uint16_t length = 0;
  std::uint32_t cookie = 0;
  ByteSpan tx;
  if (message.size() < kHeaderSize || !m.rest_.read_u16(m.type_) || !m.rest_.read_u16(length) ||
      !m.rest_.read_u32(cookie) || !m.rest_.read_bytes(12, tx))
    return std::nullopt;
  if ((m.type_ & 0xC000) != 0 || cookie != kMagicCookie || length % 4 != 0 || length != m.rest_.remaining())
    return std::nullopt;
  std::copy(tx.begin(), tx.end(), m.transaction_.begin());
  return m;
}

bool Reader::next(Attribute& out) {
  out = Attribute{};
  out.offset = message_.size() - rest_.remaining();
  std::uint16_t type = 0, length = 0;
  if (!rest_.read_u16(type) || !rest_.read_u16(length)) return false;
  out.type = type;
  return rest_.read_bytes(length, out.value) && rest_.skip((4 - length % 4) % 4);
}

void begin(ByteWriter& w, std::uint16_t type, const TransactionId& transaction) {
  w.u16(type);
  w.u16(0);
  w.u32(kMagicCookie);
  w.bytes(ByteSpan(transaction));
}

void put_attribute(ByteWriter& w, std::uint16_t type, ByteSpan value) {
  w.u16(type);
  w.u16(static_cast<std::uint16_t>(std::min<std::size_t>(value.size(), 0xFFFF)));
  w.bytes(value);
  w.zeros((4 - value.size() % 4) % 4);
}

void finish(Bytes& message, std::optional<ByteSpan> key) {
  ByteWriter w(message);
  if (key) {
    set_length(message, message.size() + 24);
    const auto mac = crypto::hmac_sha1(*key, message);
    w.u16(kMessageIntegrity);
    w.u16(20);
    w.bytes(ByteSpan(mac.data(), mac.size()));
  }
  set_length(message, message.size() + 8);
  const std::uint32_t crc = zip::crc32(message) ^ kFingerprintXor;
  w.u16(kFingerprint);
  w.u16(4);
  w.u32(crc);
}

bool integrity_ok(ByteSpan message, std::size_t offset, ByteSpan key) {
  if (offset < kHeaderSize || offset + 24 > message.size()) return false;
  Bytes covered(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(offset));
  set_length(covered, offset + 24);
  const auto mac = crypto::hmac_sha1(key, covered);
  return crypto::constant_time_equal(ByteSpan(mac.data(), mac.size()), message.subspan(offset + 4, 20));
}

bool fingerprint_ok(ByteSpan message, std::size_t offset) {
  if (offset < kHeaderSize || offset + 8 != message.size()) return false;
  // FINGERPRINT last: the length field already reads as the CRC wants it.
  ByteReader head(message.subspan(2, 2));
  ByteReader value(message.subspan(offset + 4));
  std::uint16_t length = 0;
  std::uint32_t given = 0;
  return head.read_u16(length) && length == message.size() - kHeaderSize && value.read_u32(given) &&
         given == (zip::crc32(message.first(offset)) ^ kFingerprintXor);
}

void put_address(ByteWriter& w, const Udp::endpoint& a, bool xored, const TransactionId& transaction) {
  const auto mask = xor_mask(transaction);
  const auto addr = a.address();
  auto put = [&](const auto& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) w.u8(xored ? bytes[i] ^ mask[i] : bytes[i]);
  };
  w.u8(0);
  w.u8(addr.is_v4() ? 1 : 2);
  w.u16(xored ? static_cast<std::uint16_t>(a.port() ^ (kMagicCookie >> 16)) : a.port());
  if (addr.is_v4())
    put(addr.to_v4().to_bytes());
  else
    put(addr.to_v6().to_bytes());
}

std::optional<Udp::endpoint> read_address(ByteSpan value, bool xored, const TransactionId& transaction) {
  ByteReader r(value);
  std::uint8_t reserved = 0, family = 0;
  std::uint16_t port = 0;
  if (!r.read_u8(reserved) || !r.read_u8(family) || !r.read_u16(port)) return std::nullopt;
  if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  const auto mask = xor_mask(transaction);
  ByteSpan raw;
  auto unmask = [&](auto bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = xored ? raw[i] ^ mask[i] : raw[i];
    return bytes;
  };
  if (family == 1 && r.read_bytes(4, raw))
    return Udp::endpoint(asio::ip::address_v4(unmask(asio::ip::address_v4::bytes_type{})), port);
  if (family == 2 && r.read_bytes(16, raw))
    return Udp::endpoint(asio::ip::address_v6(unmask(asio::ip::address_v6::bytes_type{})), port);
  return std::nullopt;
}

}  // namespace korvan::net::stun_wire
