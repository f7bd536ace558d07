#pragma once
// The gateway's UPnP WAN connection service: choosing it from the device
// description, and its SOAP actions.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/nat/error.hpp"
#include "korvan/nat/http.hpp"
#include "korvan/nat/ipv4.hpp"

namespace korvan::nat {
struct MapState;
}

namespace korvan::nat::upnp {

// One discovery looks at no more than this many announced descriptions, and
// no more than this many services of each, so that a gateway announcing many
// cannot stretch a call without bound.
inline constexpr std::size_t kMaxLocations = 4;
inline constexpr std::size_t kMaxCandidates = 4;

struct UpnpService {
  http::HttpUrl control_url;
  std::string service_type;
  std::chrono::milliseconds timeout{2000};
  friend bool operator==(const UpnpService&, const UpnpService&) = default;
};

struct Probe {
  UpnpService service;
  std::optional<Ipv4> external;
};

struct Candidate {
  http::HttpUrl control_url;
  std::string service_type;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The WAN connection services of a description in the order they are tried:
// WANIPConnection 2 and up, then WANIPConnection 0 or 1, then WANPPPConnection,
// document order within each; at most kMaxCandidates.
std::vector<Candidate> candidates(std::string_view description, const http::HttpUrl& description_url);

std::optional<Probe> probe_description(const http::HttpUrl& url, std::chrono::milliseconds timeout);
// Probes the announced descriptions in order, at most kMaxLocations of them,
// until one yields a service.
std::optional<Probe> probe_locations(const std::vector<http::HttpUrl>& urls, std::chrono::milliseconds timeout);

// Finds the service (the state's `location`, else SSDP) and stores it and any
// address it reported in the state; false when there is none.
bool find_service(MapState& state);

using Arguments = std::vector<std::pair<std::string, std::string>>;

std::string soap_body(std::string_view service_type, std::string_view action, const Arguments& args);
Bytes soap_request(const UpnpService& service, std::string_view action, const Arguments& args);
// What an answer means for `action`: the inner text of its response element,
// or the error.
expected<std::string, SoapError> read_soap_answer(std::string_view action, const http::HttpResponse& answer);

expected<std::string, SoapError> soap_call(const UpnpService& service, std::string_view action, const Arguments& args);
expected<std::optional<Ipv4>, SoapError> get_external_ip(const UpnpService& service);
expected<void, SoapError> add_port_mapping(const UpnpService& service, std::uint16_t port, Ipv4 local,
                                           std::uint32_t lease, std::string_view description);
expected<void, SoapError> delete_port_mapping(const UpnpService& service, std::uint16_t port);

}  // namespace korvan::nat::upnp
