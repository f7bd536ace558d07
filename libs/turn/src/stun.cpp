#include "korvan/turn/stun.hpp"

#include <zlib.h>

#include "korvan/base/utf8.hpp"
#include "korvan/crypto/primitives.hpp"

namespace korvan::stun {

namespace {

constexpr std::uint32_t kFingerprintXor = 0x5354554E;

std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

void put_u16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

std::uint16_t saturate16(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF)); }

std::uint32_t crc32_with_length(ByteSpan prefix, std::uint16_t length) {
  // The CRC of the bytes before FINGERPRINT with the length field as it would read.
  const std::uint8_t len[2] = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  uLong c = ::crc32(0L, Z_NULL, 0);
  c = ::crc32(c, prefix.data(), 2);
  c = ::crc32(c, len, 2);
  c = ::crc32(c, prefix.data() + 4, static_cast<uInt>(prefix.size() - 4));
  return static_cast<std::uint32_t>(c);
}

std::uint16_t message_type(Method m, Class c) {
  const auto n = static_cast<std::uint16_t>(m) & 0x0FFF;
  const auto k = static_cast<std::uint16_t>(c);
  return static_cast<std::uint16_t>((n & 0x000F) | ((n & 0x0070) << 1) | ((n & 0x0F80) << 2) | ((k & 1) << 4) |
                                    ((k & 2) << 7));
}

void write_address(ByteWriter& w, const Address& a, bool xored, const TransactionId& tid) {
  w.u8(0);
  const auto addr = a.address();
  const std::uint16_t port = a.port();
  if (addr.is_v4()) {
    w.u8(0x01);
    w.u16(xored ? static_cast<std::uint16_t>(port ^ (kMagicCookie >> 16)) : port);
    const std::uint32_t v = addr.to_v4().to_uint();
    w.u32(xored ? v ^ kMagicCookie : v);
  } else {
    w.u8(0x02);
    w.u16(xored ? static_cast<std::uint16_t>(port ^ (kMagicCookie >> 16)) : port);
    auto b = addr.to_v6().to_bytes();
    if (xored) {
      std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
      std::copy(tid.begin(), tid.end(), mask.begin() + 4);
      for (std::size_t i = 0; i < 16; ++i) b[i] ^= mask[i];
    }
    w.bytes(ByteSpan(b.data(), b.size()));
  }
}

bool read_address(ByteSpan v, bool xored, const TransactionId& tid, Address& out) {
  if (v.size() < 4) return false;
  const std::uint8_t family = v[1];
  std::uint16_t port = static_cast<std::uint16_t>((v[2] << 8) | v[3]);
  if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (family == 0x01 && v.size() >= 8) {
    std::uint32_t a = (std::uint32_t{v[4]} << 24) | (std::uint32_t{v[5]} << 16) | (std::uint32_t{v[6]} << 8) | v[7];
    if (xored) a ^= kMagicCookie;
    out = Address(asio::ip::address_v4(a), port);
    return true;
  }
  if (family == 0x02 && v.size() >= 20) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(v.begin() + 4, 16, b.begin());
    if (xored) {
      std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
      std::copy(tid.begin(), tid.end(), mask.begin() + 4);
      for (std::size_t i = 0; i < 16; ++i) b[i] ^= mask[i];
    }
    out = Address(asio::ip::address_v6(b), port);
    return true;
  }
  return false;
}

std::string lossy_utf8(ByteSpan b) {
  // Invalid sequences become U+FFFD, byte by byte.
  std::string out;
  std::size_t i = 0;
  while (i < b.size()) {
    std::size_t len = 1;
    const std::uint8_t c = b[i];
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + len <= b.size() && valid_utf8(b.subspan(i, len))) {
      out.append(as_chars(b.subspan(i, len)));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

DecodeError bad(DecodeError::Kind k, std::uint16_t type = 0) { return DecodeError{k, type}; }

}  // namespace

Attribute Attribute::with_address(std::uint16_t type, const Address& a) {
  Attribute x;
  x.type = type;
  x.address = a;
  return x;
}
Attribute Attribute::with_number(std::uint16_t type, std::uint32_t n) {
  Attribute x;
  x.type = type;
  x.number = n;
  return x;
}
Attribute Attribute::with_text(std::uint16_t type, std::string t) {
  Attribute x;
  x.type = type;
  x.text = std::move(t);
  return x;
}
Attribute Attribute::with_data(std::uint16_t type, ByteSpan d) {
  Attribute x;
  x.type = type;
  x.data.assign(d.begin(), d.end());
  return x;
}
Attribute Attribute::error_code(std::uint16_t code, std::string reason) {
  Attribute x;
  x.type = attr::ErrorCode;
  x.number = code;
  x.text = std::move(reason);
  return x;
}

bool is_address(std::uint16_t t) {
  return t == attr::XorMappedAddress || t == attr::XorRelayedAddress || t == attr::XorPeerAddress ||
         t == attr::MappedAddress;
}

bool is_known(std::uint16_t t) {
  switch (t) {
    case attr::MappedAddress: case attr::Username: case attr::ErrorCode: case attr::ChannelNumber:
    case attr::Lifetime: case attr::XorPeerAddress: case attr::Data: case attr::Realm: case attr::Nonce:
    case attr::XorRelayedAddress: case attr::RequestedTransport: case attr::XorMappedAddress: case attr::Software:
      return true;
    default:
      return false;
  }
}

const Attribute* Message::find(std::uint16_t type) const {
  for (const auto& a : attributes)
    if (a.type == type) return &a;
  return nullptr;
}

std::string DecodeError::text() const {
  switch (kind) {
    case Kind::NotStun: return "not STUN";
    case Kind::BadAttribute: return "bad STUN attribute " + std::to_string(type);
    case Kind::BadFingerprint: return "bad STUN fingerprint";
  }
  return "bad STUN";
}

Bytes encode(const Message& m, const std::optional<Key>& key) {
  Bytes out;
  out.reserve(128);
  ByteWriter w(out);
  w.u16(message_type(m.method, m.cls));
  w.u16(0);
  w.u32(kMagicCookie);
  w.bytes(ByteSpan(m.transaction_id.data(), m.transaction_id.size()));
  Bytes value;
  for (const auto& a : m.attributes) {
    value.clear();
    ByteWriter v(value);
    if (is_address(a.type)) {
      write_address(v, a.address, a.type != attr::MappedAddress, m.transaction_id);
    } else if (a.type == attr::Lifetime) {
      v.u32(a.number);
    } else if (a.type == attr::RequestedTransport) {
      v.u8(static_cast<std::uint8_t>(a.number));
      v.zeros(3);
    } else if (a.type == attr::ChannelNumber) {
      v.u16(static_cast<std::uint16_t>(a.number));
      v.zeros(2);
    } else if (a.type == attr::ErrorCode) {
      v.zeros(2);
      v.u8(static_cast<std::uint8_t>((a.number / 100) & 7));
      v.u8(static_cast<std::uint8_t>(a.number % 100));
      v.bytes(a.text);
    } else if (a.type == attr::Username || a.type == attr::Realm || a.type == attr::Nonce ||
               a.type == attr::Software) {
      v.bytes(a.text);
    } else {
      v.bytes(a.data);
    }
    w.u16(a.type);
    w.u16(saturate16(value.size()));
    w.bytes(value);
    w.zeros(padded(value.size()) - value.size());
  }
  if (key) {
    put_u16(out, 2, saturate16(out.size() - kHeaderSize + 24));
    const auto mac = crypto::hmac_sha1(ByteSpan(key->data(), key->size()), out);
    w.u16(attr::MessageIntegrity);
    w.u16(20);
    w.bytes(ByteSpan(mac.data(), mac.size()));
  }
  const std::uint16_t length = saturate16(out.size() - kHeaderSize + 8);
  put_u16(out, 2, length);
  const std::uint32_t crc = crc32_with_length(out, length) ^ kFingerprintXor;
  w.u16(attr::Fingerprint);
  w.u16(4);
  w.u32(crc);
  return out;
}

expected<Decoded, DecodeError> decode(ByteSpan data) {
  ByteReader r(data);
  std::uint16_t type = 0, length = 0;
  std::uint32_t cookie = 0;
  ByteSpan tid;
  if (data.size() < kHeaderSize || data[0] > 63 || !r.read_u16(type) || !r.read_u16(length) || !r.read_u32(cookie) ||
      cookie != kMagicCookie || length % 4 != 0 || data.size() != std::size_t{length} + kHeaderSize ||
      !r.read_bytes(12, tid))
    return unexpected(bad(DecodeError::Kind::NotStun));

  Decoded d;
  Message& m = d.message;
  const std::uint16_t method =
      static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.method = static_cast<Method>(method);
  m.cls = static_cast<Class>(((type >> 4) & 1) | (((type >> 8) & 1) << 1));
  std::copy(tid.begin(), tid.end(), m.transaction_id.begin());

  bool after_integrity = false;
  while (!r.empty()) {
    const std::size_t offset = data.size() - r.remaining();
    std::uint16_t at = 0, alen = 0;
    if (r.remaining() < 4 || !r.read_u16(at) || !r.read_u16(alen)) return unexpected(bad(DecodeError::Kind::BadAttribute));
    ByteSpan v;
    if (!r.read_bytes(alen, v) || !r.skip(padded(alen) - alen)) return unexpected(bad(DecodeError::Kind::BadAttribute, at));

    if (at == attr::Fingerprint) {
      if (!r.empty() || alen != 4) return unexpected(bad(DecodeError::Kind::BadFingerprint));
      const std::uint32_t got = (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
      const std::uint32_t want =
          crc32_with_length(data.first(offset), static_cast<std::uint16_t>(offset - kHeaderSize + 8)) ^ kFingerprintXor;
      if (got != want) return unexpected(bad(DecodeError::Kind::BadFingerprint));
      break;
    }
    if (after_integrity) continue;
    if (at == attr::MessageIntegrity) {
      if (alen != 20) return unexpected(bad(DecodeError::Kind::BadAttribute, at));
      d.integrity_offset = offset;
      after_integrity = true;
      continue;
    }
    Attribute a;
    a.type = at;
    if (is_address(at)) {
      if (!read_address(v, at != attr::MappedAddress, m.transaction_id, a.address))
        return unexpected(bad(DecodeError::Kind::BadAttribute, at));
    } else if (at == attr::Lifetime || at == attr::ChannelNumber) {
      if (alen != 4) return unexpected(bad(DecodeError::Kind::BadAttribute, at));
      a.number = at == attr::Lifetime
                     ? (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3]
                     : (std::uint32_t{v[0]} << 8) | v[1];
    } else if (at == attr::RequestedTransport) {
      if (alen == 0) return unexpected(bad(DecodeError::Kind::BadAttribute, at));
      a.number = v[0];
    } else if (at == attr::Username || at == attr::Realm || at == attr::Nonce || at == attr::Software) {
      if (!valid_utf8(v)) return unexpected(bad(DecodeError::Kind::BadAttribute, at));
      a.text.assign(as_chars(v));
    } else if (at == attr::ErrorCode) {
      if (alen < 4) return unexpected(bad(DecodeError::Kind::BadAttribute, at));
      a.number = (v[2] & 7u) * 100u + v[3];
      a.text = lossy_utf8(v.subspan(4));
    } else {
      a.data.assign(v.begin(), v.end());
    }
    m.attributes.push_back(std::move(a));
  }
  return d;
}

bool verify_integrity(ByteSpan data, std::size_t off, const Key& key) {
  if (off < kHeaderSize || off + 24 > data.size()) return false;
  Bytes copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(off));
  put_u16(copy, 2, saturate16(off - kHeaderSize + 24));
  const auto mac = crypto::hmac_sha1(ByteSpan(key.data(), key.size()), copy);
  return crypto::constant_time_equal(ByteSpan(mac.data(), mac.size()), data.subspan(off + 4, 20));
}

Key long_term_key(ByteSpan username, ByteSpan realm, ByteSpan password) {
  Bytes in;
  in.reserve(username.size() + realm.size() + password.size() + 2);
  in.insert(in.end(), username.begin(), username.end());
  in.push_back(':');
  in.insert(in.end(), realm.begin(), realm.end());
  in.push_back(':');
  in.insert(in.end(), password.begin(), password.end());
  const auto d = crypto::md5(in);
  crypto::secure_zero(in);
  Key k;
  std::copy(d.begin(), d.end(), k.begin());
  return k;
}

void channel_data_into(std::uint16_t channel, ByteSpan payload, Bytes& out) {
  out.clear();
  ByteWriter w(out);
  w.u16(channel);
  w.u16(saturate16(payload.size()));
  w.bytes(payload);
  w.zeros(padded(payload.size()) - payload.size());
}

Bytes channel_data(std::uint16_t channel, ByteSpan payload) {
  Bytes out;
  out.reserve(4 + padded(payload.size()));
  channel_data_into(channel, payload, out);
  return out;
}

std::optional<ChannelDataView> read_channel_data(ByteSpan data) {
  ByteReader r(data);
  std::uint16_t channel = 0, length = 0;
  if (!r.read_u16(channel) || !r.read_u16(length)) return std::nullopt;
  if ((channel & 0xF000) != 0x4000 || length > r.remaining()) return std::nullopt;
  return ChannelDataView{channel, length};
}

}  // namespace korvan::stun
