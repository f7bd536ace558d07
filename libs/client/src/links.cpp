#include "korvan/client/links.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "korvan/base/encoding.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/base/utf8_repair.hpp"

namespace korvan::client {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; "+" stays. The pair after "%" is read as a base-16
// number that may carry a leading "+", so "%+5" is the byte 5.
std::string decode_value(std::string_view v) {
  std::string bytes;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      const char a = v[i + 1], b = v[i + 2];
      int value = -1;
      if (a == '+' && hex_digit(b) >= 0) value = hex_digit(b);
      else if (hex_digit(a) >= 0 && hex_digit(b) >= 0) value = hex_digit(a) * 16 + hex_digit(b);
      if (value >= 0) {
        bytes += static_cast<char>(value);
        i += 2;
        continue;
      }
    }
    bytes += v[i];
  }
  return utf8::repair(bytes);
}

// "&"-separated pairs whose key is exactly one byte; fn(key, decoded value).
template <class F>
void for_each_pair(std::string_view text, F&& fn) {
  while (true) {
    const auto amp = text.find('&');
    const auto piece = text.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && eq == 1) fn(piece[0], decode_value(piece.substr(2)));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
}

// Digits only with an optional leading "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

std::optional<ParsedLink> app_link(std::string_view rest) {
  const auto q = rest.find('?');
  std::string_view addr = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
  while (!addr.empty() && addr.back() == '/') addr.remove_suffix(1);
  if (addr.empty()) return std::nullopt;
  ParsedLink out;
  if (addr.starts_with("relay/")) {
    std::string id(addr.substr(6));
    for (auto& c : id)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.address = std::string(kRelayPrefix) + id;
  } else {
    out.address = std::string(addr);
  }
  for_each_pair(query, [&](char k, std::string v) {
    if (k == 'i') out.invite = std::move(v);
    if (k == 'k') out.key = std::move(v);
  });
  return out;
}

std::optional<ParsedLink> web_link(std::string_view text) {
  const auto hash = text.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::optional<std::string> a;
  std::optional<std::uint16_t> port;
  ParsedLink out;
  for_each_pair(text.substr(hash + 1), [&](char k, std::string v) {
    switch (k) {
      case 'a': a = std::move(v); break;
      case 'i': out.invite = std::move(v); break;
      case 'k': out.key = std::move(v); break;
      case 'q': port = parse_port(v); break;
      default: break;
    }
  });
  if (!a) return std::nullopt;
  std::string_view host = *a;
  const auto p = host.rfind(':');
  if (p != std::string_view::npos && parse_port(host.substr(p + 1)) &&
      (host.substr(0, p).find(':') == std::string_view::npos || (p > 0 && host[p - 1] == ']')))
    host = host.substr(0, p);
  out.address = std::string(host) + ":" + std::to_string(port.value_or(kDefaultPort));
  return out;
}

std::string not_found(std::string_view address) { return "address " + std::string(address) + " not found"; }

}  // namespace

std::optional<ParsedLink> parse_link(std::string_view text) {
  text = trim_white_space(text);
  if (text.starts_with("korvan://")) return app_link(text.substr(9));
  return web_link(text);
}

expected<asio::ip::udp::endpoint, Error> resolve_address(std::string_view address) {
  const std::string text(address);
  std::string host, port;
  // A complete socket address is taken as it is.
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find("]:");
    if (close != std::string::npos && parse_port(text.substr(close + 2))) {
      std::error_code ec;
      auto ip = asio::ip::make_address_v6(text.substr(1, close - 1), ec);
      if (!ec) return asio::ip::udp::endpoint(ip, *parse_port(text.substr(close + 2)));
    }
    host = text;
    port = std::to_string(kDefaultPort);
  } else {
    const auto colon = text.rfind(':');
    if (colon != std::string::npos && parse_port(text.substr(colon + 1))) {
      host = text.substr(0, colon);
      port = std::to_string(*parse_port(text.substr(colon + 1)));
    } else {
      host = text;
      port = std::to_string(kDefaultPort);
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return unexpected(Error::message(not_found(address)));
    return unexpected(Error::message(not_found(address) + ": " + ::gai_strerror(rc)));
  }
  std::optional<asio::ip::udp::endpoint> found;
  for (auto* p = res; p && !found; p = p->ai_next) {
    if (p->ai_family == AF_INET || p->ai_family == AF_INET6) {
      asio::ip::udp::endpoint ep;
      std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
      ep.resize(p->ai_addrlen);
      found = ep;
    }
  }
  ::freeaddrinfo(res);
  if (!found) return unexpected(Error::message(not_found(address)));
  return *found;
}

std::optional<identity::PublicKey> decode_server_key(std::string_view text) {
  auto bytes = from_base64url(trim_white_space(text));
  if (!bytes) return std::nullopt;
  auto key = identity::parse_public_key(*bytes);
  if (!key) return std::nullopt;
  return *key;
}

std::optional<ResolvedLink> resolve_link(std::string_view text) {
  auto link = parse_link(text);
  if (!link || !link->key) return std::nullopt;
  auto key = decode_server_key(*link->key);
  if (!key) return std::nullopt;
  if (link->address.size() > 5 && link->address.starts_with(kRelayPrefix)) return std::nullopt;
  return ResolvedLink{link->address, *key};
}

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::optional<std::string> relay_id_of(std::string_view address) {
  if (address.size() <= 5 || !address.starts_with(kRelayPrefix)) return std::nullopt;
  std::string id(trim_white_space(address.substr(kRelayPrefix.size())));
  for (auto& c : id)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return id;
}

}  // namespace korvan::client
