/*
 * Plays the HTTP side of a UPnP gateway for tests: string builders make the description and the
 * SOAP answers, and a small server chooses between them by request line. A GET for the description
 * is answered by one callback, which learns the server's port; a POST is parsed into path and
 * action and given to the test's script. The requests stay on record, so a test can read back what
 * was sent and pick single arguments out of the raw text.
 */
#pragma once
// A loopback UPnP gateway: a device description at /desc.xml and SOAP control
// URLs answered by script.
#include <string>
#include <utility>
#include <vector>

#include "korvan/testing/fake_router.hpp"

namespace korvan::nat::test {

// Each pair is a service type and its control URL. The strings go in unescaped, and extra lands in
// the root ahead of the device element.
inline std::string description(const std::vector<std::pair<std::string, std::string>>& services,
                               const std::string& extra = {}) {
  std::string d = "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + extra +
                  "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><serviceList>";
  for (auto& [type, control] : services)
    d += "<service><serviceType>" + type + "</serviceType><controlURL>" + control + "</controlURL></service>";
  return d + "</serviceList></device></root>";
}

// The response element is named after the action, but its namespace is WANIPConnection:1 whichever
// service was asked.
inline std::string soap_ok(const std::string& action, const std::string& inner = {}) {
  return http_answer(200,
                     "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                     "<u:" + action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + inner +
                     "</u:" + action + "Response></s:Body></s:Envelope>");
}

// UPnP sends its errors as a SOAP fault under HTTP status 500; the number that matters to the
// client is errorCode in the body.
inline std::string soap_fault(int code, const std::string& text = "Error") {
  return http_answer(500,
                     "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                     "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                     "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" + std::to_string(code) +
                     "</errorCode><errorDescription>" + text + "</errorDescription></UPnPError></detail></s:Fault>"
                     "</s:Body></s:Envelope>",
                     "Internal Server Error");
}

inline std::string external_ip_answer(const std::string& ip) {
  return soap_ok("GetExternalIPAddress", "<NewExternalIPAddress>" + ip + "</NewExternalIPAddress>");
}

struct SoapRequest {
  std::string path;
  std::string action;
  std::string raw;
};

inline SoapRequest soap_request_of(const std::string& raw) {
  SoapRequest r;
  r.raw = raw;
  auto sp = raw.find(' ');
  // The path lies between the first two spaces: in "POST /ctl HTTP/1.1" these are at 4 and 9,
  // which gives four characters from 5.
  r.path = raw.substr(sp + 1, raw.find(' ', sp + 1) - sp - 1);
  auto at = raw.find("SOAPAction: \"");
  // The header value is the service type, "#" and the action, in quotes. Without the header the
  // action stays empty.
  if (at != std::string::npos) {
    auto hash = raw.find('#', at);
    r.action = raw.substr(hash + 1, raw.find('"', hash) - hash - 1);
  }
  return r;
}

// The value of one argument in a SOAP request, such as NewLeaseDuration.
inline std::string argument(const std::string& raw, const std::string& name) {
  auto open = raw.find("<" + name + ">");
  // An absent argument and an empty one both give an empty string.
  if (open == std::string::npos) return {};
  open += name.size() + 2;
  return raw.substr(open, raw.find("</" + name + ">") - open);
}

class FakeIgd {
 public:
  using Control = std::function<std::optional<std::string>(const SoapRequest&)>;

  // The handler keeps this and asks http_ for its port when a request comes in, so the object must
  // stay where it was built.
  FakeIgd(std::function<std::string(std::uint16_t port)> desc, Control control)
      : http_([this, desc = std::move(desc), control = std::move(control)](const std::string& raw)
                  -> std::optional<std::string> {
          if (raw.starts_with("GET /desc.xml ")) return http_answer(200, desc(http_.port()));
          // A nullopt from the script is passed on as it is, which lets a test play a router that
          // takes the request and stays silent.
          if (raw.starts_with("POST ")) return control(soap_request_of(raw));
          return http_answer(404, "");
        }) {}

  std::string location() const { return http_.url("/desc.xml"); }
  std::uint16_t port() const { return http_.port(); }
  std::vector<SoapRequest> soap() const {
    std::vector<SoapRequest> out;
    for (auto& r : http_.requests())
      if (r.starts_with("POST ")) out.push_back(soap_request_of(r));
    return out;
  }
  std::vector<std::string> requests() const { return http_.requests(); }

 private:
  FakeHttp http_;
};

}  // namespace korvan::nat::test
