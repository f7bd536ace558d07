#pragma once
// Opening a hosted server's UDP ports in the home router (PCP, NAT-PMP or
// UPnP, in the order the settings give), keeping them open and closing them
// again. Every call blocks on the caller's thread, ends within a bounded
// time and returns a complete report; none fails.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/json.hpp"
#include "korvan/nat/ipv4.hpp"
#include "korvan/nat/udp.hpp"
#include "korvan/nat/upnp.hpp"

namespace korvan::nat {

enum class MapMethod : std::uint8_t { Pcp = 0, NatPmp = 1, Upnp = 2 };

enum class MapStatus : std::uint8_t {
  opened = 0,
  partly_opened = 1,
  closed = 2,
  router_refused = 3,
  port_in_use = 4,
  not_supported = 5,
  no_gateway = 6,
  double_nat = 7,
  no_answer = 8,
  router_error = 9,
};

// The JSON forms ("nat_pmp", "partly_opened", ...) and the names in log fields ("NatPmp").
std::string_view to_string(MapMethod m);
std::string_view to_string(MapStatus s);
std::string_view log_name(MapMethod m);

struct Route {
  Ipv4 gateway;
  Ipv4 local;
  friend bool operator==(const Route&, const Route&) = default;
};

struct MapConfig {
  std::vector<MapMethod> methods{MapMethod::Pcp, MapMethod::NatPmp, MapMethod::Upnp};
  std::string description = "Korvan";
  udp::Waits retry_waits{std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(750)};
  // NAT-PMP's waits in a mapping run in which PCP got no answer.
  udp::Waits short_retry_waits{std::chrono::milliseconds(250), std::chrono::milliseconds(500)};
  // A device-description URL used instead of SSDP discovery.
  std::optional<std::string> location;
  std::chrono::milliseconds ssdp_wait{1500};
  std::chrono::milliseconds exchange_timeout{2000};
  std::uint32_t lifetime = 7200;   // asked of PCP and NAT-PMP, seconds
  std::uint32_t upnp_lease = 3600;  // asked of UPnP, seconds
  std::uint16_t gateway_port = 5351;
  // Used instead of the route lookup when set.
  std::optional<Route> route;

  static MapConfig defaults() { return {}; }
};

struct MapEntry {
  std::optional<std::uint16_t> external_port;
  std::optional<std::uint16_t> router_code;
  std::uint32_t lifetime = 0;  // granted; for UPnP the lease asked for (0 = permanent)
  udp::Nonce nonce{};          // drawn once, kept for refresh and removal
  std::uint16_t port = 0;
  bool mapped = false;
  MapStatus status = MapStatus::no_answer;
};

// What a run that mapped a port hands to its caller, who passes it to
// refresh_ports and unmap_ports.
struct MapState {
  udp::Waits retry_waits;
  std::string description;
  std::optional<std::string> location;
  std::chrono::milliseconds ssdp_wait{1500};
  std::chrono::milliseconds exchange_timeout{2000};
  std::uint32_t lifetime = 7200;
  std::uint32_t upnp_lease = 3600;

  std::vector<MapEntry> entries;
  MapMethod method = MapMethod::Pcp;
  Ipv4 gateway;
  Ipv4 local;
  std::uint16_t gateway_port = 5351;
  std::optional<upnp::UpnpService> service;
  std::optional<Ipv4> external;
};

struct PortReport {
  std::uint16_t port = 0;
  MapStatus status = MapStatus::no_answer;
  std::optional<std::uint16_t> external_port;
  std::optional<std::uint16_t> router_code;
  friend bool operator==(const PortReport&, const PortReport&) = default;
};

struct MapReport {
  std::vector<PortReport> ports;
  std::optional<Ipv4> external;
  bool not_public = false;
  std::optional<MapMethod> method;
  MapStatus status = MapStatus::not_supported;
  friend bool operator==(const MapReport&, const MapReport&) = default;
};

struct MapResult {
  MapReport report;
  std::optional<MapState> state;  // present exactly when a port is mapped
};

MapResult map_ports(const MapConfig& config, std::span<const std::uint16_t> ports);
MapReport refresh_ports(MapState& state);
MapReport unmap_ports(MapState&& state);
std::optional<Ipv4> external_address(const MapConfig& config);

MapReport report_of(const MapState& state);
// When the caller should call refresh_ports after a report that came with `state`.
std::chrono::seconds refresh_delay(const MapState& state);
// {"external","method","not_public","ports","status"}, members in name order.
json::Value to_json(const MapReport& report);

}  // namespace korvan::nat
