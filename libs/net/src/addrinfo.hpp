/*
 * Walks the addrinfo chain and copies out each IPv4 or IPv6 address, so the result outlives the
 * chain; other families are skipped and null gives an empty vector.
 */
#pragma once
// The addresses of a getaddrinfo answer, in its order.
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <vector>

namespace korvan::net::detail {

inline std::vector<asio::ip::address> addresses_of(const addrinfo* res) {
  std::vector<asio::ip::address> out;
  for (auto* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      out.push_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
    } else if (p->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy_n(sa->sin6_addr.s6_addr, 16, b.begin());
      // A link-local address such as fe80::1 needs its scope id to name the interface.
      out.push_back(asio::ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  return out;
}

}  // namespace korvan::net::detail
