#pragma once
// The small HTTP/1.1 client that UPnP routers need: IPv4 literal hosts, one
// request per connection, Content-Length and chunked bodies.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/nat/error.hpp"
#include "korvan/nat/ipv4.hpp"

namespace korvan::nat::http {

// The most an answer may hold, and the largest single chunk.
inline constexpr std::size_t kMaxAnswer = 262'144;

struct HttpUrl {
  Ipv4 host;
  std::uint16_t port = 80;
  std::string path = "/";  // begins with "/", bytes above 0x20 other than 0x7F
  // "http://" host ":" port path, the port always written.
  std::string to_string() const;
  friend bool operator==(const HttpUrl&, const HttpUrl&) = default;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  std::uint16_t status = 0;
  Headers headers;
  Bytes body;
};

std::optional<HttpUrl> parse_url(std::string_view text);
std::optional<HttpUrl> join_url(const HttpUrl& base, std::string_view reference);

Bytes build_request(std::string_view method, const HttpUrl& url, const Headers& headers, ByteSpan body);

struct Incomplete {};
struct Malformed {};
using Parsed = std::variant<HttpResponse, Incomplete, Malformed>;
// `final`: the peer has ended the connection, nothing more will come.
Parsed parse_response(ByteSpan received, bool final);

// One request on a fresh connection; connecting, sending and receiving
// together take at most `timeout`.
expected<HttpResponse, HttpFailure> exchange(const HttpUrl& url, ByteSpan request, std::chrono::milliseconds timeout);

}  // namespace korvan::nat::http
