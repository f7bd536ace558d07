#pragma once
// Requests to the outside AI service: one JSON body per turn, in the messages
// form ("anthropic") or the chat form ("openai"). Every call blocks its
// thread; the AI runs them on a pool of its own.
#include <asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/net/http.hpp"
#include "korvan/server/core/error.hpp"
#include "korvan/server/records/ai.hpp"

namespace korvan::provider {

using server::records::ProviderKind;

struct Service {
  std::string_view key;
  ProviderKind kind = ProviderKind::anthropic;
  std::string_view base;  // without a trailing "/"
};

struct Answer {
  std::uint16_t status = 0;
  json::Value body;
};

// One network of this host: its address and prefix length.
struct Subnet {
  asio::ip::address address;
  unsigned prefix = 0;
};

// What the tests replace; empty members mean the system's own.
struct Seams {
  http::Seams http;
  std::function<std::vector<Subnet>()> interfaces;
};

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kPlainRefused = "plain http is only for the local network";

// The kind's path: "messages" or "chat/completions".
std::string_view path_of(ProviderKind kind);
// The kind's own service address, fixed at build time.
std::string_view default_base(ProviderKind kind);
// The settings' url trimmed and without trailing "/", or the kind's default.
std::string base_of(ProviderKind kind, std::string_view url);
// The headers of the kind: the key also when empty for the messages form,
// no Authorization at all for the chat form without a key.
http::Headers headers_of(const Service& service);

// Posts the compact body to base "/" path, 90 s at most. Any status comes
// back with its JSON; a body that is not JSON is "HTTP " and the status.
// Plain http only reaches addresses that are not public or lie in one of
// this host's networks: elsewhere nothing is sent.
expected<Answer, server::Error> post_json(const Service& service, std::string_view path, const json::Value& body,
                                          const Seams& seams = {});

// "HTTP ", the status and the service's message, trimmed.
std::string error_message(std::uint16_t status, const json::Value& answer);

// Whether `address` lies in one of `nets`.
bool in_subnet(const asio::ip::address& address, const std::vector<Subnet>& nets);
// This host's networks, from its interfaces.
std::vector<Subnet> host_subnets();

}  // namespace korvan::provider
