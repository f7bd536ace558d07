#include "korvan/server/ai/provider.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>

#include "korvan/base/unicode.hpp"

#ifndef KORVAN_AI_ANTHROPIC_BASE
#define KORVAN_AI_ANTHROPIC_BASE "https://api.anthropic.com/v1"
#endif
#ifndef KORVAN_AI_OPENAI_BASE
#define KORVAN_AI_OPENAI_BASE "https://api.openai.com/v1"
#endif

namespace korvan::provider {
namespace {

using server::Error;

constexpr std::chrono::seconds kTimeout{90};

// The service or the way to it refused: the text is the whole story.
Error service_error(std::string text) { return Error::refused(std::move(text)); }

expected<std::vector<asio::ip::address>, http::Error> look_up(const Seams& seams, const http::HttpTarget& t) {
  if (seams.http.resolve) return seams.http.resolve(t.host, t.port);
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  std::error_code ec;
  auto found = resolver.resolve(t.host, std::to_string(t.port), ec);
  std::vector<asio::ip::address> out;
  if (!ec)
    for (const auto& e : found) out.push_back(e.endpoint().address());
  if (out.empty()) return unexpected(http::Error{http::Error::Kind::resolve, "could not resolve " + t.host});
  return out;
}

bool is_public_address(const Seams& seams, const asio::ip::address& a) {
  return seams.http.is_public ? seams.http.is_public(a) : http::is_public(a);
}

}  // namespace

std::string_view path_of(ProviderKind kind) { return kind == ProviderKind::openai ? "chat/completions" : "messages"; }

std::string_view default_base(ProviderKind kind) {
  return kind == ProviderKind::openai ? KORVAN_AI_OPENAI_BASE : KORVAN_AI_ANTHROPIC_BASE;
}

std::string base_of(ProviderKind kind, std::string_view url) {
  std::string_view base = trim_white_space(url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base.empty() ? default_base(kind) : base);
}

http::Headers headers_of(const Service& service) {
  http::Headers out;
  if (service.kind == ProviderKind::anthropic) {
    out.emplace_back("x-api-key", std::string(service.key));
    out.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  } else if (!service.key.empty()) {
    out.emplace_back("Authorization", "Bearer " + std::string(service.key));
  }
  return out;
}

bool in_subnet(const asio::ip::address& address, const std::vector<Subnet>& nets) {
  auto bytes_of = [](const asio::ip::address& a) {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      return std::vector<std::uint8_t>(b.begin(), b.end());
    }
    auto b = a.to_v6().to_bytes();
    return std::vector<std::uint8_t>(b.begin(), b.end());
  };
  const auto a = bytes_of(address);
  for (const Subnet& n : nets) {
    const auto b = bytes_of(n.address);
    if (a.size() != b.size() || n.prefix > a.size() * 8) continue;
    bool same = true;
    for (unsigned bit = 0; bit < n.prefix && same; ++bit) {
      const unsigned mask = 0x80u >> (bit % 8);
      same = (a[bit / 8] & mask) == (b[bit / 8] & mask);
    }
    if (same) return true;
  }
  return false;
}

std::vector<Subnet> host_subnets() {
  std::vector<Subnet> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  auto prefix_of = [](const std::uint8_t* m, std::size_t n) {
    unsigned p = 0;
    for (std::size_t i = 0; i < n; ++i)
      for (unsigned b = 0; b < 8; ++b) p += (m[i] >> (7 - b)) & 1u;
    return p;
  };
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &a->sin_addr, 4);
      out.push_back({asio::ip::address_v4(b), prefix_of(reinterpret_cast<const std::uint8_t*>(&m->sin_addr), 4)});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      auto* m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &a->sin6_addr, 16);
      out.push_back({asio::ip::address_v6(b), prefix_of(reinterpret_cast<const std::uint8_t*>(&m->sin6_addr), 16)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

expected<Answer, Error> post_json(const Service& service, std::string_view path, const json::Value& body,
                                  const Seams& seams) {
  const std::string url = std::string(service.base) + "/" + std::string(path);
  const std::string text = json::compact(body);
  const Bytes bytes(text.begin(), text.end());
  http::Seams pinned = seams.http;
  if (url.starts_with("http://")) {
    // The key would travel in the clear: only to the local network, and to
    // exactly the address judged here.
    auto target = http::parse_url(url);
    if (!target) return unexpected(service_error(target.error().text()));
    auto found = look_up(seams, *target);
    if (!found) return unexpected(service_error(found.error().text()));
    const auto& at = found->front();
    const auto nets = seams.interfaces ? seams.interfaces() : host_subnets();
    if (is_public_address(seams, at) && !in_subnet(at, nets)) return unexpected(service_error(std::string(kPlainRefused)));
    pinned.resolve = [only = *found](const std::string&, std::uint16_t) -> expected<std::vector<asio::ip::address>, http::Error> {
      return only;
    };
  }
  auto answer = http::post(url, headers_of(service), bytes, kTimeout, pinned);
  if (!answer) return unexpected(service_error(answer.error().text()));
  const std::string_view raw(reinterpret_cast<const char*>(answer->body.data()), answer->body.size());
  auto parsed = json::parse(raw);
  if (!parsed) return unexpected(service_error("HTTP " + std::to_string(answer->status)));
  return Answer{answer->status, std::move(*parsed)};
}

std::string error_message(std::uint16_t status, const json::Value& answer) {
  std::string text = "HTTP " + std::to_string(status);
  if (const json::Value* e = answer.is_object() ? answer.find("error") : nullptr) {
    if (e->is_string()) {
      text += " " + e->as_string();
    } else if (const json::Value* m = e->is_object() ? e->find("message") : nullptr; m && m->is_string()) {
      text += " " + m->as_string();
    }
  }
  return std::string(trim_white_space(text));
}

}  // namespace korvan::provider
