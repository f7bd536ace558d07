// Probe and reply datagrams of LAN discovery, and the checks a client
// applies to a reply.
#include <algorithm>

#include "korvan/base/utf8.hpp"
#include "korvan/net/lan.hpp"

namespace korvan::lan {
namespace {

constexpr std::string_view kMagic = "KRVN";
constexpr std::uint8_t kTypeProbe = 0x01;
constexpr std::uint8_t kTypeReply = 0x02;

// "KRVN", 0x00, then the expected type byte.
bool read_header(ByteReader& r, std::uint8_t type) {
  ByteSpan magic;
  std::uint8_t zero = 0, t = 0;
  // The order of the operands is the order of the bytes, and && stops at the first read that
  // fails, so a short datagram ends here. On success the reader stands at the first byte after the
  // type.
  return r.read_bytes(kMagic.size(), magic) && as_chars(magic) == kMagic && r.read_u8(zero) && zero == 0 &&
         r.read_u8(t) && t == type;
}

// N comes from the array's type, so a field is read at exactly its own size. Too few bytes leave
// out untouched.
template <std::size_t N>
bool read_array(ByteReader& r, std::array<std::uint8_t, N>& out) {
  ByteSpan s;
  if (!r.read_bytes(N, s)) return false;
  std::copy(s.begin(), s.end(), out.begin());
  return true;
}

// Text is one length byte and then that many bytes. The length is held against max before the
// bytes are taken, and out is assigned only after the text proves to be valid UTF-8.
bool read_text(ByteReader& r, std::size_t max, std::string& out) {
  std::uint8_t n = 0;
  ByteSpan s;
  if (!r.read_u8(n) || n > max || !r.read_bytes(n, s) || !valid_utf8(s)) return false;
  out.assign(as_chars(s));
  return true;
}

}  // namespace

Bytes encode_probe(const Nonce& nonce) {
  Bytes out;
  out.reserve(kProbeSize);
  ByteWriter w(out);
  w.bytes(kMagic);
  w.u8(0);
  w.u8(kTypeProbe);
  w.bytes(nonce);
  // Fills up to the fixed size that parse_probe insists on. out.size() already counts the bytes
  // written through w, so the header and nonce together must not exceed kProbeSize.
  w.zeros(kProbeSize - out.size());
  return out;
}

std::optional<Nonce> parse_probe(ByteSpan datagram) {
  if (datagram.size() != kProbeSize) return std::nullopt;
  ByteReader r(datagram);
  Nonce nonce;
  if (!read_header(r, kTypeProbe) || !read_array(r, nonce)) return std::nullopt;
  return nonce;
}

// Builds the part of a reply that gets signed; Responder::answer appends the signature.
// parse_reply reads the fields in this same order, so both must change together.
Bytes encode_reply(const Nonce& nonce, const Key& key, std::uint16_t port, std::uint16_t second_port,
                   std::uint8_t flags, std::string_view name, std::string_view version) {
  // Cut before the lengths are written: each length goes into one byte, so both limits have to
  // stay at 255 or below.
  name = utf8::cut(name, kMaxNameBytes);
  version = utf8::cut(version, kMaxVersionBytes);
  Bytes out;
  out.reserve(kMinReplySize + name.size() + version.size());
  ByteWriter w(out);
  w.bytes(kMagic);
  w.u8(0);
  w.u8(kTypeReply);
  w.bytes(nonce);
  w.bytes(key);
  w.u16(port);
  w.u16(second_port);
  w.u8(flags);
  w.u8(static_cast<std::uint8_t>(name.size()));
  w.bytes(name);
  w.u8(static_cast<std::uint8_t>(version.size()));
  w.bytes(version);
  return out;
}

// Checks form only; the nonce and the signature are judged by check_reply.
std::optional<LanReply> parse_reply(ByteSpan datagram) {
  if (datagram.size() < kMinReplySize || datagram.size() > kMaxReplySize) return std::nullopt;
  // The signature is the tail of the datagram and isn't part of what it signs. The subtraction
  // relies on the size check above and on kMinReplySize being at least kSignatureSize.
  const ByteSpan signed_part = datagram.first(datagram.size() - kSignatureSize);
  ByteReader r(signed_part);
  LanReply reply;
  if (!read_header(r, kTypeReply) || !read_array(r, reply.nonce) || !read_array(r, reply.key) ||
      !r.read_u16(reply.port) || !r.read_u16(reply.second_port) || !r.read_u8(reply.flags) ||
      !read_text(r, kMaxNameBytes, reply.name) || !read_text(r, kMaxVersionBytes, reply.version)) {
    return std::nullopt;
  }
  // Bytes left between the version and the signature make the reply invalid. A port of 0 can't be
  // connected to, but second_port may be 0.
  if (reply.port == 0 || !r.empty()) return std::nullopt;
  reply.signed_part.assign(signed_part.begin(), signed_part.end());
  const ByteSpan sig = datagram.last(kSignatureSize);
  std::copy(sig.begin(), sig.end(), reply.signature.begin());
  return reply;
}

std::optional<FoundServer> check_reply(ByteSpan datagram, const asio::ip::udp::endpoint& sender,
                                       const Nonce& expected_nonce) {
  auto reply = parse_reply(datagram);
  // The nonce ties the reply to the probe the client sent. Comparing it first spares the signature
  // check for replies to something else.
  if (!reply || reply->nonce != expected_nonce) return std::nullopt;
  auto key = identity::parse_public_key(reply->key);
  if (!key) return std::nullopt;
  // The key comes from the reply itself, so a good signature shows that the reply was made with
  // that key, not whose key it is. found.key hands it on to the caller.
  if (!identity::verify_labelled(*key, kSignatureLabel, reply->signed_part, reply->signature)) {
    return std::nullopt;
  }
  FoundServer found;
  // Keeps the sender's scope (and flow label) for IPv6; only the port is
  // taken from the reply.
  found.address = sender;
  found.address.port(reply->port);
  found.name = std::move(reply->name);
  found.version = std::move(reply->version);
  found.key = reply->key;
  found.second_port = reply->second_port;
  found.password = (reply->flags & kFlagPassword) != 0;
  return found;
}

bool sender_allowed(const asio::ip::address& sender) {
  // An IPv6 sender is refused whatever its address, an IPv4-mapped one included.
  if (!sender.is_v4()) return false;
  const std::uint32_t a = sender.to_v4().to_uint();
  struct Range {
    std::uint32_t net;
    int prefix;
  };
  static constexpr Range kRanges[] = {
      {0x0A000000, 8},   // 10.0.0.0/8
      {0xAC100000, 12},  // 172.16.0.0/12
      {0xC0A80000, 16},  // 192.168.0.0/16
      {0x7F000000, 8},   // 127.0.0.0/8
      {0xA9FE0000, 16},  // 169.254.0.0/16
  };
  return std::any_of(std::begin(kRanges), std::end(kRanges), [a](const Range& r) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - r.prefix);
    return (a & mask) == r.net;
  });
}

bool RateWindow::admit(Clock::time_point now) {
  // A new window begins at the first call after the old one has run out, not at fixed multiples of
  // kRateWindow. Refused calls aren't counted and don't extend it.
  if (now - start_ >= kRateWindow) {
    start_ = now;
    count_ = 0;
  } else if (count_ >= kRepliesPerWindow) {
    return false;
  }
  ++count_;
  return true;
}

}  // namespace korvan::lan
