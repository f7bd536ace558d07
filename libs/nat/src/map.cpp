#include "korvan/nat/map.hpp"

#include <algorithm>
#include <random>

#include "korvan/platform/route.hpp"
#include "log.hpp"

namespace korvan::nat {
namespace {

using Kind = udp::Outcome::Kind;

// How one method's attempt in map_ports ended.
enum class Attempt { no_answer, refused, other_version, requests_made };

std::optional<Route> lookup_route(const MapConfig& c) {
  if (c.route) return c.route;
  auto r = platform::default_route();
  if (!r) return std::nullopt;
  return Route{Ipv4{r->gateway}, Ipv4{r->local}};
}

udp::Nonce fresh_nonce() {
  udp::Nonce n{};
  if (!platform::random_bytes(n)) {
    std::random_device rd;
    for (auto& b : n) b = static_cast<std::uint8_t>(rd());
  }
  return n;
}

udp::Peer peer_of(const MapState& s) { return {s.local, s.gateway, s.gateway_port}; }

MapStatus pcp_status(std::uint16_t code) {
  switch (code) {
    case 1: case 4: case 9: return MapStatus::not_supported;
    case 2: case 10: return MapStatus::router_refused;
    case 11: return MapStatus::port_in_use;
    case 12: return MapStatus::double_nat;
    default: return MapStatus::router_error;
  }
}

MapStatus natpmp_status(std::uint16_t code) {
  switch (code) {
    case 1: case 5: return MapStatus::not_supported;
    case 2: return MapStatus::router_refused;
    default: return MapStatus::router_error;
  }
}

void granted(MapEntry& e, std::uint16_t external_port, std::uint32_t lifetime) {
  e.external_port = external_port;
  e.router_code.reset();
  e.lifetime = lifetime;
  e.mapped = lifetime > 0;
  e.status = lifetime > 0 ? MapStatus::opened : MapStatus::router_error;
}

void update_from_pcp(MapState& s, MapEntry& e, const expected<udp::PcpAnswer, udp::Outcome>& r) {
  if (r) {
    granted(e, r->external_port, r->lifetime);
    if (r->external && !r->external->unspecified()) s.external = r->external;
  } else if (r.error().kind == Kind::error_answer) {
    e.mapped = false;
    e.router_code = r.error().code;
    e.status = pcp_status(r.error().code);
  } else {
    e.status = MapStatus::no_answer;
  }
}

void update_from_natpmp(MapEntry& e, const expected<udp::NatPmpAnswer, udp::Outcome>& r) {
  if (r) {
    granted(e, r->external_port, r->lifetime);
  } else if (r.error().kind == Kind::error_answer) {
    e.mapped = false;
    e.router_code = r.error().code;
    e.status = natpmp_status(r.error().code);
  } else {
    e.status = MapStatus::no_answer;
  }
}

// A failed AddPortMapping or DeletePortMapping as a port's status and code.
void upnp_failure(MapEntry& e, const SoapError& err) {
  switch (err.kind) {
    case SoapError::Kind::fault_with_code:
      e.router_code = err.code;
      e.status = err.code == 606                    ? MapStatus::router_refused
                 : err.code == 718 || err.code == 728 ? MapStatus::port_in_use
                                                      : MapStatus::router_error;
      break;
    case SoapError::Kind::fault:
    case SoapError::Kind::bad_answer:
      e.router_code.reset();
      e.status = MapStatus::router_error;
      break;
    case SoapError::Kind::transport:
      e.router_code.reset();
      e.status = MapStatus::no_answer;
      break;
  }
}

void upnp_map_all(MapState& s) {
  auto ip = upnp::get_external_ip(*s.service);
  if (ip && *ip) s.external = **ip;
  for (auto& e : s.entries) {
    std::uint32_t lease = e.mapped && e.lifetime == 0 ? 0 : s.upnp_lease;
    auto r = upnp::add_port_mapping(*s.service, e.port, s.local, lease, s.description);
    if (!r && lease > 0 && r.error().kind == SoapError::Kind::fault_with_code && r.error().code == 725) {
      lease = 0;
      r = upnp::add_port_mapping(*s.service, e.port, s.local, lease, s.description);
    }
    if (r) {
      e.mapped = true;
      e.status = MapStatus::opened;
      e.external_port = e.port;
      e.router_code.reset();
      e.lifetime = lease;
    } else {
      e.mapped = false;
      upnp_failure(e, r.error());
    }
  }
}

MapState fresh_state(const MapConfig& c, const Route& route, MapMethod method, const std::vector<std::uint16_t>& ports) {
  MapState s;
  s.retry_waits = c.retry_waits;
  s.description = c.description;
  s.location = c.location;
  s.ssdp_wait = c.ssdp_wait;
  s.exchange_timeout = c.exchange_timeout;
  s.lifetime = c.lifetime;
  s.upnp_lease = c.upnp_lease;
  s.method = method;
  s.gateway = route.gateway;
  s.local = route.local;
  s.gateway_port = c.gateway_port;
  for (auto p : ports) {
    MapEntry e;
    e.port = p;
    e.nonce = fresh_nonce();
    s.entries.push_back(e);
  }
  return s;
}

Attempt ended(const udp::Outcome& o) {
  switch (o.kind) {
    case Kind::refused: return Attempt::refused;
    case Kind::other_version: return Attempt::other_version;
    default: return Attempt::no_answer;
  }
}

Attempt attempt_pcp(MapState& s) {
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    auto& e = s.entries[i];
    udp::PcpRequest req{e.nonce, s.local, s.lifetime, e.port, e.port};
    auto r = udp::pcp_map(peer_of(s), req, s.retry_waits);
    if (i == 0 && !r) {
      if (r.error().kind != Kind::error_answer) return ended(r.error());
      if (r.error().code == 1) return Attempt::other_version;
    }
    update_from_pcp(s, e, r);
  }
  return Attempt::requests_made;
}

Attempt attempt_natpmp(MapState& s, const udp::Waits& waits) {
  auto a = udp::natpmp_external_address(peer_of(s), waits);
  if (!a) return ended(a.error());
  if (a->result == 0) s.external = a->address;
  for (auto& e : s.entries) update_from_natpmp(e, udp::natpmp_map(peer_of(s), e.port, e.port, s.lifetime, waits));
  return Attempt::requests_made;
}

std::string port_list(const std::vector<std::uint16_t>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) out += (i ? ", " : "") + std::to_string(ports[i]);
  return out + "]";
}

void event(std::string_view message, MapMethod m) {
  log::debug(log::nat, message, "method=" + std::string(log_name(m)));
}

MapReport every_port(const std::vector<std::uint16_t>& ports, MapStatus status) {
  MapReport r;
  for (auto p : ports) r.ports.push_back({p, status, std::nullopt, std::nullopt});
  r.status = status;
  return r;
}

}  // namespace

std::string_view to_string(MapMethod m) {
  switch (m) {
    case MapMethod::Pcp: return "pcp";
    case MapMethod::NatPmp: return "nat_pmp";
    case MapMethod::Upnp: return "upnp";
  }
  return {};
}

std::string_view log_name(MapMethod m) {
  switch (m) {
    case MapMethod::Pcp: return "Pcp";
    case MapMethod::NatPmp: return "NatPmp";
    case MapMethod::Upnp: return "Upnp";
  }
  return {};
}

std::string_view to_string(MapStatus s) {
  switch (s) {
    case MapStatus::opened: return "opened";
    case MapStatus::partly_opened: return "partly_opened";
    case MapStatus::closed: return "closed";
    case MapStatus::router_refused: return "router_refused";
    case MapStatus::port_in_use: return "port_in_use";
    case MapStatus::not_supported: return "not_supported";
    case MapStatus::no_gateway: return "no_gateway";
    case MapStatus::double_nat: return "double_nat";
    case MapStatus::no_answer: return "no_answer";
    case MapStatus::router_error: return "router_error";
  }
  return {};
}

MapReport report_of(const MapState& s) {
  MapReport r;
  r.external = s.external;
  r.not_public = s.external && !is_public(*s.external);
  r.method = s.method;
  std::size_t mapped = 0;
  for (auto& e : s.entries) {
    r.ports.push_back({e.port, e.status, e.external_port, e.router_code});
    if (e.mapped) ++mapped;
  }
  if (s.entries.empty())
    r.status = MapStatus::not_supported;
  else if (mapped > 0)
    r.status = r.not_public ? MapStatus::double_nat
               : mapped < s.entries.size() ? MapStatus::partly_opened
                                           : MapStatus::opened;
  else
    r.status = s.entries.front().status;
  return r;
}

MapResult map_ports(const MapConfig& c, std::span<const std::uint16_t> given) {
  std::vector<std::uint16_t> ports;
  for (auto p : given)
    if (p != 0 && std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  if (ports.empty()) return {MapReport{}, std::nullopt};

  auto route = lookup_route(c);
  if (!route) return {every_port(ports, MapStatus::no_gateway), std::nullopt};
  if (log::enabled(log::nat))
    log::debug(log::nat, "poorten openzetten",
               "router=" + route->gateway.to_string() + " local=" + route->local.to_string() + " list=" + port_list(ports));

  bool pcp_silent = false;
  bool refused = false;
  std::optional<MapReport> held;
  for (auto method : c.methods) {
    if (method == MapMethod::NatPmp && refused) continue;
    auto s = fresh_state(c, *route, method, ports);
    Attempt a = Attempt::no_answer;
    switch (method) {
      case MapMethod::Pcp: a = attempt_pcp(s); break;
      case MapMethod::NatPmp: a = attempt_natpmp(s, pcp_silent ? c.short_retry_waits : c.retry_waits); break;
      case MapMethod::Upnp:
        a = upnp::find_service(s) ? (upnp_map_all(s), Attempt::requests_made) : Attempt::no_answer;
        break;
    }
    switch (a) {
      case Attempt::no_answer:
        event("geen antwoord", method);
        if (method == MapMethod::Pcp) pcp_silent = true;
        break;
      case Attempt::refused:
        event("niets op de PCP/NAT-PMP-poort", method);
        refused = true;
        break;
      case Attempt::other_version:
        event("andere versie", method);
        break;
      case Attempt::requests_made: {
        auto report = report_of(s);
        if (std::any_of(s.entries.begin(), s.entries.end(), [](const MapEntry& e) { return e.mapped; }))
          return {std::move(report), std::move(s)};
        if (!held) held = std::move(report);
        break;
      }
    }
  }
  if (held) return {std::move(*held), std::nullopt};
  return {every_port(ports, MapStatus::not_supported), std::nullopt};
}

MapReport refresh_ports(MapState& s) {
  switch (s.method) {
    case MapMethod::Pcp: {
      bool any_mapped = std::any_of(s.entries.begin(), s.entries.end(), [](const MapEntry& e) { return e.mapped; });
      for (std::size_t i = 0; i < s.entries.size(); ++i) {
        auto& e = s.entries[i];
        udp::PcpRequest req{e.nonce, s.local, s.lifetime, e.port, e.external_port.value_or(e.port)};
        auto r = udp::pcp_map(peer_of(s), req, s.retry_waits);
        if (i == 0 && !any_mapped && !r &&
            (r.error().kind != Kind::error_answer || r.error().code == 1))
          break;
        update_from_pcp(s, e, r);
      }
      break;
    }
    case MapMethod::NatPmp: {
      auto a = udp::natpmp_external_address(peer_of(s), s.retry_waits);
      if (a && a->result == 0) s.external = a->address;
      for (auto& e : s.entries)
        update_from_natpmp(e, udp::natpmp_map(peer_of(s), e.port, e.external_port.value_or(e.port), s.lifetime,
                                              s.retry_waits));
      break;
    }
    case MapMethod::Upnp:
      if (!s.service && !upnp::find_service(s)) {
        for (auto& e : s.entries) e.status = MapStatus::no_answer;
        break;
      }
      upnp_map_all(s);
      break;
  }
  return report_of(s);
}

MapReport unmap_ports(MapState&& state) {
  MapState s = std::move(state);
  for (auto& e : s.entries) {
    if (!e.mapped) {
      e.status = MapStatus::closed;
      continue;
    }
    auto closed = [&] {
      e.status = MapStatus::closed;
      e.mapped = false;
      e.router_code.reset();
    };
    switch (s.method) {
      case MapMethod::Pcp: {
        udp::PcpRequest req{e.nonce, s.local, 0, e.port, 0};
        auto r = udp::pcp_map(peer_of(s), req, s.retry_waits);
        if (r) {
          closed();
        } else if (r.error().kind == Kind::error_answer) {
          e.router_code = r.error().code;
          e.status = pcp_status(r.error().code);
        } else {
          e.status = MapStatus::no_answer;
        }
        break;
      }
      case MapMethod::NatPmp: {
        auto r = udp::natpmp_map(peer_of(s), e.port, 0, 0, s.retry_waits);
        if (r) {
          closed();
        } else if (r.error().kind == Kind::error_answer) {
          e.router_code = r.error().code;
          e.status = natpmp_status(r.error().code);
        } else {
          e.status = MapStatus::no_answer;
        }
        break;
      }
      case MapMethod::Upnp: {
        if (!s.service) {
          e.status = MapStatus::no_answer;
          break;
        }
        auto r = upnp::delete_port_mapping(*s.service, e.port);
        if (r || (r.error().kind == SoapError::Kind::fault_with_code && r.error().code == 714))
          closed();
        else
          upnp_failure(e, r.error());
        break;
      }
    }
  }
  auto report = report_of(s);
  auto open = std::find_if(s.entries.begin(), s.entries.end(),
                           [](const MapEntry& e) { return e.status != MapStatus::closed; });
  report.status = open == s.entries.end() ? MapStatus::closed : open->status;
  return report;
}

std::optional<Ipv4> external_address(const MapConfig& c) {
  auto route = lookup_route(c);
  if (!route) return std::nullopt;
  auto has = [&](MapMethod m) { return std::find(c.methods.begin(), c.methods.end(), m) != c.methods.end(); };
  if (has(MapMethod::Pcp) || has(MapMethod::NatPmp)) {
    auto a = udp::natpmp_external_address({route->local, route->gateway, c.gateway_port}, c.retry_waits);
    if (a && a->result == 0 && a->address) return a->address;
  }
  if (has(MapMethod::Upnp)) {
    auto s = fresh_state(c, *route, MapMethod::Upnp, {});
    if (upnp::find_service(s)) return s.external;
  }
  return std::nullopt;
}

std::chrono::seconds refresh_delay(const MapState& s) {
  std::optional<std::uint32_t> smallest;
  for (auto& e : s.entries) {
    if (!e.mapped) continue;
    std::uint32_t half = e.lifetime == 0 ? 1800 : e.lifetime / 2;
    smallest = smallest ? std::min(*smallest, half) : half;
  }
  return std::chrono::seconds(smallest ? std::max<std::uint32_t>(60, *smallest) : 1800);
}

json::Value to_json(const MapReport& r) {
  auto opt = [](const auto& v) { return v ? json::Value(static_cast<unsigned>(*v)) : json::Value(nullptr); };
  auto ports = json::Value::array();
  for (auto& p : r.ports) {
    auto o = json::Value::object();
    o.set("port", static_cast<unsigned>(p.port));
    o.set("status", to_string(p.status));
    o.set("external_port", opt(p.external_port));
    o.set("router_code", opt(p.router_code));
    ports.push(std::move(o));
  }
  auto o = json::Value::object();
  o.set("ports", std::move(ports));
  o.set("external", r.external ? json::Value(r.external->to_string()) : json::Value(nullptr));
  o.set("not_public", r.not_public);
  o.set("method", r.method ? json::Value(to_string(*r.method)) : json::Value(nullptr));
  o.set("status", to_string(r.status));
  return o;
}

}  // namespace korvan::nat
