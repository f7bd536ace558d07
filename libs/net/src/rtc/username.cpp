#include "korvan/base/utf8.hpp"
#include "korvan/net/rtc.hpp"

namespace korvan::rtc {
namespace {

bool ice_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

}  // namespace

bool is_ice_text(std::string_view s) { return s.size() >= 4 && s.size() <= 256 && ice_chars(s); }

std::optional<UfragPair> stun_username(ByteSpan datagram) {
  if (!direct::is_stun_binding_request(datagram)) return std::nullopt;
  ByteReader head(datagram.subspan(2, 2));
  std::uint16_t length = 0;
  if (!head.read_u16(length) || length < 4 || std::size_t{length} + 20 > datagram.size()) return std::nullopt;
  ByteReader r(datagram.subspan(20, length));
  while (r.remaining() >= 4) {
    std::uint16_t type = 0, n = 0;
    ByteSpan value;
    if (!r.read_u16(type) || !r.read_u16(n) || !r.read_bytes(n, value)) return std::nullopt;
    if (type == 0x0006) {
      if (!valid_utf8(value)) return std::nullopt;
      std::string_view text = as_chars(value);
      const auto colon = text.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view a = text.substr(0, colon), b = text.substr(colon + 1);
      if (a.size() < 22 || a.size() > 256 || !ice_chars(a) || !is_ice_text(b)) return std::nullopt;
      return UfragPair{std::string(a), std::string(b)};
    }
    // The padding may run past the end only for the last attribute.
    if (!r.skip(std::min<std::size_t>((4 - n % 4) % 4, r.remaining()))) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> host_candidate_error(const asio::ip::address& a) {
  bool bad = false;
  if (a.is_v4()) {
    const auto v4 = a.to_v4();
    const auto b = v4.to_bytes();
    bad = v4.is_unspecified() || v4 == asio::ip::address_v4::broadcast() || (b[0] == 169 && b[1] == 254) ||
          v4.is_multicast();
  } else {
    const auto v6 = a.to_v6();
    bad = v6.is_unspecified() || v6.is_multicast();
  }
  if (!bad) return std::nullopt;
  return "invalid ip " + a.to_string();
}

}  // namespace korvan::rtc
