#include "korvan/nat/upnp.hpp"

#include <algorithm>

#include "korvan/base/utf8_repair.hpp"
#include "korvan/nat/map.hpp"
#include "korvan/nat/ssdp.hpp"
#include "korvan/nat/xml.hpp"
#include "log.hpp"
#include "text.hpp"

namespace korvan::nat::upnp {
namespace {

constexpr std::string_view kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kEncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr std::string_view kWanIp = "urn:schemas-upnp-org:service:WANIPConnection:";
constexpr std::string_view kWanPpp = "urn:schemas-upnp-org:service:WANPPPConnection:";

// 0: WANIPConnection 2 and up, 1: WANIPConnection 0 or 1, 2: WANPPPConnection; none: not a WAN service.
std::optional<int> group_of(std::string_view type) {
  bool ip = text::istarts_with(type, kWanIp);
  bool ppp = !ip && text::istarts_with(type, kWanPpp);
  if (!ip && !ppp) return std::nullopt;
  auto version = text::decimal(text::trim(type.substr(ip ? kWanIp.size() : kWanPpp.size())), 0xFFFFFFFF);
  if (!version) return std::nullopt;
  if (ppp) return 2;
  return *version >= 2 ? 0 : 1;
}

}  // namespace

std::vector<Candidate> candidates(std::string_view description, const http::HttpUrl& description_url) {
  http::HttpUrl base = description_url;
  if (auto url_base = xml::first_text(description, "URLBase"); url_base && !url_base->empty())
    if (auto parsed = http::parse_url(*url_base); parsed && parsed->host == description_url.host) base = *parsed;

  std::vector<std::pair<int, Candidate>> found;
  for (auto service : xml::elements(description, "service")) {
    auto type = xml::first_text(service, "serviceType");
    auto control = xml::first_text(service, "controlURL");
    if (!type || !control || type->empty() || control->empty()) continue;
    auto group = group_of(*type);
    if (!group) continue;
    auto url = http::join_url(base, *control);
    if (!url || url->host != description_url.host) continue;
    found.push_back({*group, Candidate{std::move(*url), std::move(*type)}});
  }
  std::stable_sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<Candidate> out;
  for (auto& [_, c] : found) {
    if (out.size() == kMaxCandidates) break;
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<Probe> probe_description(const http::HttpUrl& url, std::chrono::milliseconds timeout) {
  auto request = http::build_request("GET", url, {{"User-Agent", "Korvan"}}, {});
  auto answer = http::exchange(url, request, timeout);
  if (!answer || answer->status != 200) return std::nullopt;
  auto description = utf8::repair(as_chars(answer->body));
  std::optional<UpnpService> fallback;
  for (auto& c : candidates(description, url)) {
    UpnpService service{c.control_url, c.service_type, timeout};
    auto ip = get_external_ip(service);
    if (ip && *ip) return Probe{std::move(service), **ip};
    bool answered = ip || ip.error().is_fault();
    if (answered && !fallback) fallback = std::move(service);
  }
  if (!fallback) return std::nullopt;
  return Probe{std::move(*fallback), std::nullopt};
}

std::optional<Probe> probe_locations(const std::vector<http::HttpUrl>& urls, std::chrono::milliseconds timeout) {
  for (std::size_t i = 0; i < urls.size() && i < kMaxLocations; ++i)
    if (auto probe = probe_description(urls[i], timeout)) return probe;
  return std::nullopt;
}

bool find_service(MapState& state) {
  std::optional<Probe> probe;
  if (state.location) {
    if (auto url = http::parse_url(*state.location)) probe = probe_description(*url, state.exchange_timeout);
  } else {
    probe = probe_locations(ssdp::search(state.local, state.gateway, state.ssdp_wait), state.exchange_timeout);
  }
  if (!probe) return false;
  if (log::enabled(log::nat))
    log::debug(log::nat, "UPnP-router gevonden",
               "control=" + probe->service.control_url.to_string() + " service=" + probe->service.service_type);
  state.service = std::move(probe->service);
  if (probe->external) state.external = probe->external;
  return true;
}

std::string soap_body(std::string_view service_type, std::string_view action, const Arguments& args) {
  std::string b = "<?xml version=\"1.0\"?>\r\n";
  b += "<s:Envelope xmlns:s=\"";
  b += kEnvelopeNs;
  b += "\" s:encodingStyle=\"";
  b += kEncodingNs;
  b += "\">";
  b += "<s:Body><u:";
  b += action;
  b += " xmlns:u=\"" + xml::escape(service_type) + "\">";
  for (auto& [name, value] : args) b += "<" + name + ">" + xml::escape(value) + "</" + name + ">";
  b += "</u:";
  b += action;
  b += "></s:Body></s:Envelope>\r\n";
  return b;
}

Bytes soap_request(const UpnpService& service, std::string_view action, const Arguments& args) {
  auto body = soap_body(service.service_type, action, args);
  http::Headers headers{
      {"Content-Type", "text/xml; charset=\"utf-8\""},
      {"SOAPAction", "\"" + service.service_type + "#" + std::string(action) + "\""},
      {"User-Agent", "Korvan"},
  };
  return http::build_request("POST", service.control_url, headers, as_bytes(body));
}

expected<std::string, SoapError> read_soap_answer(std::string_view action, const http::HttpResponse& answer) {
  auto body = utf8::repair(as_chars(answer.body));
  auto faults = xml::elements(body, "Fault");
  if (!faults.empty()) {
    auto fault = faults.front();
    auto upnp_errors = xml::elements(fault, "UPnPError");
    auto part = upnp_errors.empty() ? fault : upnp_errors.front();
    SoapError e{SoapError::Kind::fault, 0, {}};
    if (auto code_text = xml::first_text(part, "errorCode"))
      if (auto code = text::decimal(*code_text, 0xFFFF)) e = {SoapError::Kind::fault_with_code, static_cast<std::uint16_t>(*code), {}};
    if (auto d = xml::first_text(part, "errorDescription"))
      e.description = *d;
    else if (auto f = xml::first_text(fault, "faultstring"))
      e.description = *f;
    if (log::enabled(log::upnp)) {
      std::string fields = "action=" + std::string(action);
      if (e.kind == SoapError::Kind::fault_with_code) fields += " code=" + std::to_string(e.code);
      fields += " description=" + e.description;
      log::debug(log::upnp, "UPnP-fout", fields);
    }
    return unexpected(std::move(e));
  }
  if (answer.status != 200) return unexpected(SoapError::bad_answer());
  auto response = xml::elements(body, std::string(action) + "Response");
  if (response.empty()) return unexpected(SoapError::bad_answer());
  return std::string(response.front());
}

expected<std::string, SoapError> soap_call(const UpnpService& service, std::string_view action, const Arguments& args) {
  auto answer = http::exchange(service.control_url, soap_request(service, action, args), service.timeout);
  if (!answer) return unexpected(answer.error());
  return read_soap_answer(action, *answer);
}

expected<std::optional<Ipv4>, SoapError> get_external_ip(const UpnpService& service) {
  auto inner = soap_call(service, "GetExternalIPAddress", {});
  if (!inner) return unexpected(inner.error());
  auto text = xml::first_text(*inner, "NewExternalIPAddress");
  if (!text || text->size() >= 16) return std::optional<Ipv4>{};
  auto a = parse_ipv4(*text);
  if (!a || a->unspecified()) return std::optional<Ipv4>{};
  return a;
}

expected<void, SoapError> add_port_mapping(const UpnpService& service, std::uint16_t port, Ipv4 local,
                                           std::uint32_t lease, std::string_view description) {
  auto p = std::to_string(port);
  auto r = soap_call(service, "AddPortMapping",
                     {{"NewRemoteHost", ""},
                      {"NewExternalPort", p},
                      {"NewProtocol", "UDP"},
                      {"NewInternalPort", p},
                      {"NewInternalClient", local.to_string()},
                      {"NewEnabled", "1"},
                      {"NewPortMappingDescription", std::string(description)},
                      {"NewLeaseDuration", std::to_string(lease)}});
  if (!r) return unexpected(r.error());
  return {};
}

expected<void, SoapError> delete_port_mapping(const UpnpService& service, std::uint16_t port) {
  auto r = soap_call(service, "DeletePortMapping",
                     {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", "UDP"}});
  if (!r) return unexpected(r.error());
  return {};
}

}  // namespace korvan::nat::upnp
