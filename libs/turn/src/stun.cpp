/*
 * Turns STUN messages into bytes and back, and does the same for ChannelData frames, the short
 * form for relayed payload. encode writes the attributes in list order and has net::stun_wire
 * finish the message, with a key if there is one; decode walks the same layout and stops with a
 * DecodeError at the first malformed attribute. decode only records where the integrity attribute
 * starts: a caller must hand that offset, the same bytes and a key, such as one from
 * long_term_key, to verify_integrity. The functions share no state.
 */
#include "korvan/turn/stun.hpp"

#include "korvan/base/utf8.hpp"
#include "korvan/base/utf8_repair.hpp"
#include "korvan/crypto/primitives.hpp"

namespace korvan::stun {

namespace wire = net::stun_wire;

namespace {

// Rounds up to a multiple of four: 5 gives 8, while 8 stays 8.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Clamps where a bare cast would wrap: 65537 gives 65535, not 1.
std::uint16_t saturate16(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF)); }

// The two class bits sit at bits 4 and 8, in between the method bits, so the method is split into
// three groups around them. Method 3 with class 3 gives 0x0003 | 0x0010 | 0x0100 = 0x0113, which
// decode takes apart again.
std::uint16_t message_type(Method m, Class c) {
  const auto n = static_cast<std::uint16_t>(m) & 0x0FFF;
  const auto k = static_cast<std::uint16_t>(c);
  return static_cast<std::uint16_t>((n & 0x000F) | ((n & 0x0070) << 1) | ((n & 0x0F80) << 2) | ((k & 1) << 4) |
                                    ((k & 2) << 7));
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

// MessageIntegrity and Fingerprint are not listed; decode consumes both itself and never puts them
// into attributes.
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

// The first match wins when a type occurs twice. The pointer goes into attributes, so changing
// that list can invalidate it.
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
  wire::begin(w, message_type(m.method, m.cls), m.transaction_id);
  Bytes value;
  for (const auto& a : m.attributes) {
    // The scratch buffer is shared by all attributes; uncleared, the previous value would run into
    // this one.
    value.clear();
    ByteWriter v(value);
    if (is_address(a.type)) {
      wire::put_address(v, a.address, a.type != attr::MappedAddress, m.transaction_id);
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
      // The hundreds and the rest go into separate bytes: 438 becomes 4 and 38, and decode
      // computes 4 * 100 + 38.
      v.u8(static_cast<std::uint8_t>((a.number / 100) & 7));
      v.u8(static_cast<std::uint8_t>(a.number % 100));
      v.bytes(a.text);
    } else if (a.type == attr::Username || a.type == attr::Realm || a.type == attr::Nonce ||
               a.type == attr::Software) {
      v.bytes(a.text);
    } else {
      v.bytes(a.data);
    }
    wire::put_attribute(w, a.type, value);
  }
  std::optional<ByteSpan> k;
  if (key) k = ByteSpan(key->data(), key->size());
  wire::finish(out, k);
  return out;
}

expected<Decoded, DecodeError> decode(ByteSpan data) {
  auto r = wire::Reader::open(data);
  if (!r) return unexpected(bad(DecodeError::Kind::NotStun));

  Decoded d;
  Message& m = d.message;
  const std::uint16_t type = r->type();
  const std::uint16_t method =
      static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.method = static_cast<Method>(method);
  m.cls = static_cast<Class>(((type >> 4) & 1) | (((type >> 8) & 1) << 1));
  // Has to be set before the loop, because XORed IPv6 addresses are unmasked with the transaction
  // id.
  m.transaction_id = r->transaction();

  bool after_integrity = false;
  while (!r->done()) {
    wire::Attribute raw;
    if (!r->next(raw)) return unexpected(bad(DecodeError::Kind::BadAttribute, raw.type));
    const std::uint16_t at = raw.type;
    const std::size_t alen = raw.value.size();
    const ByteSpan v = raw.value;

    // Tested ahead of the after_integrity skip, since a fingerprint comes behind the integrity
    // value. It must be the last attribute, hence done(); a message without one is still accepted.
    if (at == attr::Fingerprint) {
      if (!r->done() || alen != 4 || !wire::fingerprint_ok(data, raw.offset))
        return unexpected(bad(DecodeError::Kind::BadFingerprint));
      break;
    }
    // The integrity value does not cover what follows it, so later attributes are dropped instead
    // of being returned among the covered ones.
    if (after_integrity) continue;
    if (at == attr::MessageIntegrity) {
      if (alen != 20) return unexpected(bad(DecodeError::Kind::BadAttribute, at));
      d.integrity_offset = raw.offset;
      after_integrity = true;
      continue;
    }
    Attribute a;
    a.type = at;
    if (is_address(at)) {
      auto address = wire::read_address(v, at != attr::MappedAddress, m.transaction_id);
      if (!address) return unexpected(bad(DecodeError::Kind::BadAttribute, at));
      a.address = *address;
    } else if (at == attr::Lifetime || at == attr::ChannelNumber) {
      if (alen != 4) return unexpected(bad(DecodeError::Kind::BadAttribute, at));
      // A lifetime uses all four bytes, 00 00 02 58 being 600. A channel number uses the first
      // two, so 40 00 00 00 is 0x4000.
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
      // Four bytes are needed for v[3] and subspan(4) to be valid; exactly four leave an empty
      // reason.
      if (alen < 4) return unexpected(bad(DecodeError::Kind::BadAttribute, at));
      a.number = (v[2] & 7u) * 100u + v[3];
      // Repaired, not refused like the texts above, so a badly encoded phrase does not cost the
      // caller the error number.
      a.text = utf8::repair(as_chars(v.subspan(4)));
    } else {
      a.data.assign(v.begin(), v.end());
    }
    m.attributes.push_back(std::move(a));
  }
  return d;
}

bool verify_integrity(ByteSpan data, std::size_t off, const Key& key) {
  return wire::integrity_ok(data, off, ByteSpan(key.data(), key.size()));
}

Key long_term_key(ByteSpan username, ByteSpan realm, ByteSpan password) {
  Bytes in;
  // Room for everything, both colons included, keeps the buffer from reallocating and leaving
  // behind a copy of the password that secure_zero does not reach.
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

// The payload must not point into out, which is cleared first. The length field leaves out the
// padding: three bytes of payload make a frame of 4 + 3 + 1 = 8 bytes with length 3.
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

// Accepts channels 0x4000 to 0x4FFF. Bytes beyond the stated length are allowed, as padding needs,
// but a length larger than what is left gives nullopt.
std::optional<ChannelDataView> read_channel_data(ByteSpan data) {
  ByteReader r(data);
  std::uint16_t channel = 0, length = 0;
  if (!r.read_u16(channel) || !r.read_u16(length)) return std::nullopt;
  if ((channel & 0xF000) != 0x4000 || length > r.remaining()) return std::nullopt;
  return ChannelDataView{channel, length};
}

}  // namespace korvan::stun
