#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "korvan/base/utf8.hpp"
#include "korvan/net/broker.hpp"
#include "addrinfo.hpp"

namespace korvan::broker {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<asio::ip::address> system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return {};
  auto out = net::detail::addresses_of(res);
  ::freeaddrinfo(res);
  return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string server_list_url() {
  if (const char* v = std::getenv("KORVAN_LIST_URL"); v && valid_utf8(std::string_view(v))) {
    std::string_view s(v);
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (!s.empty()) return std::string(s);
  }
  return std::string(kDefaultListUrl);
}

std::optional<TurnCredentials> TurnCredentials::from_json(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  TurnCredentials c;
  const auto* urls = v.find("urls");
  if (!urls) return std::nullopt;
  if (urls->is_string()) {
    c.urls.push_back(urls->as_string());
  } else if (urls->is_array()) {
    for (const auto& u : urls->as_array())
      if (u.is_string()) c.urls.push_back(u.as_string());
  }
  if (c.urls.empty()) return std::nullopt;
  const auto* user = v.find("username");
  const auto* cred = v.find("credential");
  if (!user || !user->is_string() || !cred || !cred->is_string()) return std::nullopt;
  c.username = user->as_string();
  c.credential = cred->as_string();
  if (const auto* ttl = v.find("ttl")) {
    if (ttl->kind() == json::Value::Kind::u64) c.ttl = ttl->as_u64();
    else if (ttl->kind() == json::Value::Kind::i64 && ttl->as_i64() >= 0) c.ttl = static_cast<std::uint64_t>(ttl->as_i64());
  }
  return c;
}

std::vector<net::Udp::endpoint> turn_servers(const std::vector<std::string>& urls, const Resolver& resolve) {
  std::vector<std::pair<int, net::Udp::endpoint>> found;
  for (const auto& url : urls) {
    if (!url.starts_with("turn:")) continue;
    std::string_view rest = std::string_view(url).substr(5);
    const auto q = rest.find('?');
    std::string_view hostport = rest.substr(0, q);
    if (q != std::string_view::npos && q + 1 < rest.size()) {
      std::string_view query = rest.substr(q + 1);
      bool udp = false;
      for (std::size_t pos = 0; pos <= query.size();) {
        auto amp = query.find('&', pos);
        if (equals_ignore_case(query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos),
                               "transport=udp"))
          udp = true;
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
      }
      if (!udp) continue;
    }
    std::uint16_t port = 3478;
    std::string_view host = hostport;
    if (const auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
      std::string_view p = hostport.substr(colon + 1);
      if (!p.empty() && p.front() == '+') p.remove_prefix(1);
      unsigned v = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v > 65535) continue;
      port = static_cast<std::uint16_t>(v);
      host = hostport.substr(0, colon);
    }
    // Bracketed IPv6 literals never pass: only IPv4 servers are used.
    if (host.empty() || host.find_first_of(" /[]") != std::string_view::npos) continue;
    const std::string h(host);
    const auto addrs = resolve ? resolve(h, port) : system_lookup(h, port);
    auto v4 = std::find_if(addrs.begin(), addrs.end(), [](const auto& a) { return a.is_v4(); });
    if (v4 == addrs.end()) continue;
    const net::Udp::endpoint ep(*v4, port);
    if (std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.second == ep; })) continue;
    found.emplace_back(port == 3478 ? 0 : port == 443 ? 1 : 2, ep);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<net::Udp::endpoint> out;
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

}  // namespace korvan::broker
