#pragma once
// SSDP search for the default gateway's device description.
#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/nat/http.hpp"
#include "korvan/nat/ipv4.hpp"

namespace korvan::nat::ssdp {

inline constexpr std::array<std::string_view, 5> kSearchTargets = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
inline constexpr std::size_t kReceiveBuffer = 2048;

Bytes search_request(std::string_view target);

// The LOCATION of an answer: a 200 status line and a location URL whose host
// is a private LAN address; none otherwise.
std::optional<http::HttpUrl> read_answer(ByteSpan datagram);

// The answers of one search: only those from the gateway whose LOCATION also
// names the gateway, each location once, in the order received.
class Collector {
 public:
  explicit Collector(Ipv4 gateway) : gateway_(gateway) {}
  void offer(Ipv4 from, ByteSpan datagram);
  const std::vector<http::HttpUrl>& locations() const { return locations_; }

 private:
  Ipv4 gateway_;
  std::vector<http::HttpUrl> locations_;
};

// Sends the five searches to 239.255.255.250:1900 from `local`, again after a
// third of `wait`, and collects the gateway's answers until `wait` has passed.
std::vector<http::HttpUrl> search(Ipv4 local, Ipv4 gateway, std::chrono::milliseconds wait);

}  // namespace korvan::nat::ssdp
