// SSDP answers and UPnP discovery and control against a loopback gateway.
#include <gtest/gtest.h>

#include "fake_igd.hpp"
#include "korvan/nat/map.hpp"
#include "korvan/nat/ssdp.hpp"
#include "korvan/nat/upnp.hpp"

namespace korvan::nat {
namespace {

using namespace std::chrono_literals;
using test::kLoopback;

// The name and the version at the end of these types decide the order in which candidates are
// tried: WANIPConnection:2, then WANIPConnection:1, then WANPPPConnection:1.
constexpr std::string_view kWanIp1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr std::string_view kWanIp2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
constexpr std::string_view kWanPpp1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// The location header has mixed case and stray spaces on purpose, so each case built with this
// helper also checks that names match in any case and that values are trimmed. The status argument
// replaces the whole first line, which lets a caller build a notification as well.
std::string answer(std::string_view location, std::string_view status = "HTTP/1.1 200 OK") {
  return std::string(status) + "\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\n  LoCaTiOn :  " +
         std::string(location) + "  \r\nSERVER: x\r\n\r\n";
}

TEST(Ssdp, SearchRequest) {
  // The expected text depends on the first search target being InternetGatewayDevice:1, so
  // reordering that list breaks this test.
  auto r = ssdp::search_request(ssdp::kSearchTargets[0]);
  EXPECT_EQ(std::string(r.begin(), r.end()),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
}

TEST(Ssdp, ReadAnswer) {
  struct Case {
    const char* name;
    std::string datagram;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a gateway's answer", answer("http://192.168.1.1:5000/rootDesc.xml"), "http://192.168.1.1:5000/rootDesc.xml"},
      {"no location", "HTTP/1.1 200 OK\r\nST: x\r\nnot a header line\r\n\r\n", std::nullopt},
      {"not 200", answer("http://192.168.1.1/d", "HTTP/1.1 404 Not Found"), std::nullopt},
      {"a notification, not an answer", answer("http://192.168.1.1/d", "NOTIFY * HTTP/1.1"), std::nullopt},
      {"a public host", answer("http://8.8.8.8/d"), std::nullopt},
      {"a loopback host", answer("http://127.0.0.1/d"), std::nullopt},
      {"a host name", answer("http://router/d"), std::nullopt},
      {"link-local", answer("http://169.254.3.4:80/d"), "http://169.254.3.4:80/d"},
      {"172.16/12", answer("http://172.31.0.1/d"), "http://172.31.0.1:80/d"},
      {"not UTF-8", answer("http://192.168.1.1/d\xff"), std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ssdp::read_answer(as_bytes(c.datagram));
    // The URL is turned into text before the comparison, so host, port and path are checked
    // together and an ignored answer compares as an empty optional.
    EXPECT_EQ(got ? std::optional(got->to_string()) : std::nullopt, c.want);
  }
  // When the header is repeated, in whatever case, the last one wins: /b and not /a.
  auto two = "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1/a\r\nlocation: http://10.0.0.1/b\r\n\r\n";
  EXPECT_EQ(ssdp::read_answer(as_bytes(two))->path, "/b");
}

TEST(Ssdp, OnlyTheGatewaysAnswersEachLocationOnce) {
  const Ipv4 gw = Ipv4::of(192, 168, 1, 1);
  // The collector is tied to one gateway. An answer counts only if it was sent from that address
  // and its location also names that address; each of the two rules has an offer below that breaks
  // it alone.
  ssdp::Collector c(gw);
  auto desc = answer("http://192.168.1.1:5000/rootDesc.xml");
  for (int i = 0; i < 5; ++i) c.offer(gw, as_bytes(desc));  // one answer per search target
  c.offer(Ipv4::of(192, 168, 1, 2), as_bytes(answer("http://192.168.1.2:5000/other.xml")));  // another device
  c.offer(Ipv4::of(192, 168, 1, 2), as_bytes(desc));        // the gateway's location, but from elsewhere
  c.offer(gw, as_bytes(answer("http://192.168.1.7:80/d")));  // the gateway naming another host
  // The fragment plays no part in telling locations apart, so this adds nothing, while the next
  // offer differs in its port and is kept.
  c.offer(gw, as_bytes(answer("http://192.168.1.1:5000/rootDesc.xml#frag")));  // same location
  c.offer(gw, as_bytes(answer("http://192.168.1.1:5001/rootDesc.xml")));
  std::vector<std::string> got;
  for (auto& u : c.locations()) got.push_back(u.to_string());
  // Locations come out in the order in which they were first offered.
  EXPECT_EQ(got, (std::vector<std::string>{"http://192.168.1.1:5000/rootDesc.xml", "http://192.168.1.1:5001/rootDesc.xml"}));
}

TEST(Upnp, CandidatesInOrderOfPreference) {
  // The description's own URL is the base for relative control URLs: "ip1" becomes /dev/ip1, next
  // to desc.xml, while "/ip2" starts at the root of the host.
  const http::HttpUrl at{Ipv4::of(192, 168, 1, 1), 5000, "/dev/desc.xml"};
  // Four of the eight entries drop out: the Layer3Forwarding service, the control URL on another
  // host, the empty control URL and the version that is no number. The rest are sorted by kind and
  // then by falling version, so the PPP service comes last although it is listed first. The type
  // matches in any case, and " +2 " is read as version 2.
  auto desc = test::description({{std::string(kWanPpp1), "/ppp"},
                                 {"urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3f"},
                                 {std::string(kWanIp1), "ip1"},
                                 {"URN:SCHEMAS-UPNP-ORG:SERVICE:WANIPCONNECTION: +2 ", "/ip2"},
                                 {std::string(kWanIp1), "http://192.168.1.9/elsewhere"},
                                 {std::string(kWanIp1), ""},
                                 {"urn:schemas-upnp-org:service:WANIPConnection:x", "/bad-version"},
                                 {"urn:schemas-upnp-org:service:WANIPConnection:0", "/ip0"}});
  auto got = upnp::candidates(desc, at);
  std::vector<std::string> paths;
  for (auto& c : got) paths.push_back(c.control_url.to_string());
  EXPECT_EQ(paths, (std::vector<std::string>{"http://192.168.1.1:5000/ip2", "http://192.168.1.1:5000/dev/ip1",
                                             "http://192.168.1.1:5000/ip0", "http://192.168.1.1:5000/ppp"}));
  // The type is kept as the device wrote it, apart from the outer spaces, because soap_request
  // sends it back in the SOAPAction header and the body's namespace.
  EXPECT_EQ(got[0].service_type, "URN:SCHEMAS-UPNP-ORG:SERVICE:WANIPCONNECTION: +2");

  // URLBase on the same host is the base; one naming another host is not.
  auto based = test::description({{std::string(kWanIp1), "ctl"}}, "<URLBase>http://192.168.1.1:80/base/</URLBase>");
  // at(0) throws when there is no candidate, so an empty list fails the test instead of being read
  // past its end.
  EXPECT_EQ(upnp::candidates(based, at).at(0).control_url.to_string(), "http://192.168.1.1:80/base/ctl");
  auto foreign = test::description({{std::string(kWanIp1), "ctl"}}, "<URLBase>http://10.9.9.9/base/</URLBase>");
  EXPECT_EQ(upnp::candidates(foreign, at).at(0).control_url.to_string(), "http://192.168.1.1:5000/dev/ctl");
}

TEST(Upnp, SoapBytes) {
  upnp::UpnpService svc{{Ipv4::of(192, 168, 1, 1), 5000, "/ctl/IPConn"}, std::string(kWanIp1), 2s};
  // "U&P" is no real protocol; it is there to show that argument values are escaped. The empty
  // NewRemoteHost shows that an argument without a value still gets its pair of tags.
  auto req = upnp::soap_request(svc, "DeletePortMapping",
                                {{"NewRemoteHost", ""}, {"NewExternalPort", "33700"}, {"NewProtocol", "U&P"}});
  // The body is built on its own so that the expected Content-Length can be taken from it. The
  // length counts the escaped text and the final line break.
  std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<s:Body><u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>33700</NewExternalPort><NewProtocol>U&amp;P</NewProtocol>"
      "</u:DeletePortMapping></s:Body></s:Envelope>\r\n";
  EXPECT_EQ(std::string(req.begin(), req.end()),
            "POST /ctl/IPConn HTTP/1.1\r\nHost: 192.168.1.1:5000\r\n"
            "Content-Type: text/xml; charset=\"utf-8\"\r\n"
            "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"\r\n"
            "User-Agent: Korvan\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

TEST(Upnp, SoapAnswers) {
  // std::get throws if the parser yields anything other than a complete response, so a broken test
  // input cannot pass for a SOAP error.
  auto response = [](const std::string& raw) {
    return std::get<http::HttpResponse>(http::parse_response(as_bytes(raw), true));
  };
  // There is no UPnPError here, so the description comes from the trimmed faultstring and the code
  // stays 0.
  auto fault_only = test::http_answer(
      500, "<s:Envelope><s:Body><s:Fault><faultstring> Invalid Action </faultstring></s:Fault></s:Body></s:Envelope>");
  // 70000 is above 65535, the largest value of a u16, so the code is dropped and the answer counts
  // as a plain fault. The element is found although it is written FAULT.
  auto bad_code = test::http_answer(
      500, "<s:Envelope><s:Body><FAULT><detail><UPnPError><errorCode>70000</errorCode></UPnPError></detail></FAULT>"
           "</s:Body></s:Envelope>");
  // A fault counts even under status 200 and without an envelope around it, and "+606" is read as
  // 606.
  auto fault_200 = test::http_answer(200, "<Fault><UPnPError><errorCode>+606</errorCode></UPnPError></Fault>");
  struct Case {
    const char* name;
    std::string raw;
    expected<std::string, SoapError> want;
  };
  const Case cases[] = {
      {"a fault with UPnPError", test::soap_fault(718, "ConflictInMappingEntry"),
       unexpected(SoapError{SoapError::Kind::fault_with_code, 718, "ConflictInMappingEntry"})},
      {"a fault described by faultstring", fault_only, unexpected(SoapError{SoapError::Kind::fault, 0, "Invalid Action"})},
      {"an errorCode that is no u16", bad_code, unexpected(SoapError{SoapError::Kind::fault, 0, ""})},
      {"a fault under status 200", fault_200, unexpected(SoapError{SoapError::Kind::fault_with_code, 606, ""})},
      {"200 without the response element", test::soap_ok("GetExternalIPAddress"), unexpected(SoapError::bad_answer())},
      {"500 without a fault", test::http_answer(500, "<x/>"), unexpected(SoapError::bad_answer())},
      {"the response's inner text", test::soap_ok("AddPortMapping", "<a>1</a>"), std::string("<a>1</a>")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each answer is read as a reply to AddPortMapping, so the well-formed reply to
    // GetExternalIPAddress is a bad answer here. On success the inner text comes back with its
    // markup untouched.
    auto got = upnp::read_soap_answer("AddPortMapping", response(c.raw));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got)
      EXPECT_EQ(*got, *c.want);
    else
      EXPECT_EQ(got.error(), c.want.error());
  }
}

TEST(Upnp, ExternalAddressAnswers) {
  // The handler reads this variable through a reference, so one gateway serves all the cases. It
  // is declared before igd and therefore outlives it.
  std::string ip;
  // The description stays empty because the service below is filled in by hand and no discovery
  // takes place.
  test::FakeIgd igd([](std::uint16_t) { return std::string(); },
                    [&](const test::SoapRequest&) { return test::external_ip_answer(ip); });
  upnp::UpnpService svc{{kLoopback, igd.port(), "/ctl"}, std::string(kWanIp1), 2s};
  const std::pair<std::string, std::optional<Ipv4>> cases[] = {
      {"8.8.4.4", Ipv4::of(8, 8, 4, 4)}, {" 100.64.1.2 ", Ipv4::of(100, 64, 1, 2)}, {"", std::nullopt},
      {"0.0.0.0", std::nullopt},        {"1.2.3.4.5", std::nullopt},             {"001.002.003.004", std::nullopt},
  };
  for (auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    ip = text;
    auto got = upnp::get_external_ip(svc);
    // The outer check covers the exchange itself, which has to succeed in every case; the optional
    // inside it tells whether there was an address.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
}

TEST(Upnp, ProbeTriesCandidatesInOrderAndTakesTheFirstAddress) {
  test::FakeIgd igd(
      [](std::uint16_t) {
        // The services are listed in the reverse of the order in which they should be asked, so
        // following the document's order would fail the test.
        return test::description(
            {{std::string(kWanPpp1), "/ppp"}, {std::string(kWanIp1), "/ip1"}, {std::string(kWanIp2), "/ip2"}});
      },
      [](const test::SoapRequest& r) -> std::optional<std::string> {
        // A SOAP fault and an HTTP error both let the probe go on to the next candidate. Only the
        // last one asked, /ppp, gives an address, and that beats the higher rank of /ip2.
        if (r.path == "/ip2") return test::soap_fault(501);
        if (r.path == "/ip1") return test::http_answer(404, "");
        return test::external_ip_answer("8.8.8.8");
      });
  auto probe = upnp::probe_description(*http::parse_url(igd.location()), 2s);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->service.control_url.path, "/ppp");
  EXPECT_EQ(probe->external, Ipv4::of(8, 8, 8, 8));
  std::vector<std::string> order;
  for (auto& r : igd.soap()) order.push_back(r.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/ip2", "/ip1", "/ppp"}));
  EXPECT_NE(igd.requests().at(0).find("User-Agent: Korvan\r\n"), std::string::npos);
}

TEST(Upnp, AServiceThatFaultsIsKeptWhenNoneGivesAnAddress) {
  test::FakeIgd igd(
      [](std::uint16_t) {
        return test::description({{std::string(kWanIp2), "/broken"}, {std::string(kWanIp1), "/faults"},
                                  {std::string(kWanPpp1), "/no-address"}});
      },
      [](const test::SoapRequest& r) -> std::optional<std::string> {
        // These two bytes are no SOAP answer, so /broken is passed over even though it ranks first
        // and sends status 200.
        if (r.path == "/broken") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno");
        // A fault still shows that a UPnP service is there, so this one is kept as the fallback.
        // /no-address answers properly too, but it is asked later and does not replace it.
        if (r.path == "/faults") return test::soap_fault(401);
        return test::external_ip_answer("0.0.0.0");
      });
  auto probe = upnp::probe_description(*http::parse_url(igd.location()), 2s);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->service.control_url.path, "/faults");
  EXPECT_EQ(probe->service.service_type, kWanIp1);
  EXPECT_FALSE(probe->external);
}

TEST(Upnp, NoServiceWithoutAnsweringCandidates) {
  // The foreign control URL uses the gateway's own port, so only its host sets it apart from a
  // valid one.
  test::FakeIgd igd(
      [](std::uint16_t port) {
        // Another host's control URL, and a candidate that answers with garbage.
        return test::description({{std::string(kWanIp1), "http://127.0.0.2:" + std::to_string(port) + "/ctl"},
                                  {std::string(kWanIp1), "/garbage"}});
      },
      [](const test::SoapRequest&) -> std::optional<std::string> { return test::http_answer(200, "<x/>"); });
  EXPECT_FALSE(upnp::probe_description(*http::parse_url(igd.location()), 2s));
  auto soap = igd.soap();
  // A single SOAP request proves that the URL on the other host was dropped before anything was
  // sent to it.
  ASSERT_EQ(soap.size(), 1u);
  EXPECT_EQ(soap[0].path, "/garbage");
}

TEST(Upnp, DiscoveryIsCappedInLocationsAndCandidates) {
  // Six WAN services that never answer usefully: only four are asked.
  test::FakeIgd igd(
      [](std::uint16_t) {
        std::vector<std::pair<std::string, std::string>> many;
        // The paths differ, so that the six services are six separate candidates and the request
        // log can show how many were asked.
        for (int i = 0; i < 6; ++i) many.push_back({std::string(kWanIp1), "/c" + std::to_string(i)});
        return test::description(many);
      },
      [](const test::SoapRequest&) -> std::optional<std::string> { return test::http_answer(503, ""); });
  EXPECT_FALSE(upnp::probe_description(*http::parse_url(igd.location()), 2s));
  // Candidates that fail use up the limit too, otherwise a device could keep the probe busy with a
  // long list.
  EXPECT_EQ(igd.soap().size(), upnp::kMaxCandidates);

  // Six announced descriptions that cannot be fetched: only four are fetched.
  test::FakeHttp missing([](const std::string&) { return test::http_answer(404, ""); });
  std::vector<http::HttpUrl> urls;
  for (int i = 0; i < 6; ++i) urls.push_back(*http::parse_url(missing.url("/d" + std::to_string(i))));
  EXPECT_FALSE(upnp::probe_locations(urls, 2s));
  // Failed fetches count towards the limit in the same way, so the last two URLs are never
  // requested.
  EXPECT_EQ(missing.requests().size(), upnp::kMaxLocations);
}

TEST(Upnp, FindServiceStoresServiceAndAddress) {
  test::FakeIgd igd([](std::uint16_t) { return test::description({{std::string(kWanIp1), "/ctl"}}); },
                    [](const test::SoapRequest&) { return test::external_ip_answer("8.8.8.8"); });
  MapState s;
  s.location = igd.location();
  // An old address, put here to show that find_service replaces it with the one the gateway
  // reports now.
  s.external = Ipv4::of(1, 1, 1, 1);
  // The stored location is the starting point: the description is fetched from it, and the service
  // and address found are written back into the same state.
  ASSERT_TRUE(upnp::find_service(s));
  ASSERT_TRUE(s.service);
  EXPECT_EQ(s.service->control_url.path, "/ctl");
  EXPECT_EQ(s.external, Ipv4::of(8, 8, 8, 8));

  MapState bad;
  // The location is kept as text and may hold a host name, but an HttpUrl has a numeric IPv4 host,
  // so the search must report failure here.
  bad.location = "http://router.lan/desc.xml";
  EXPECT_FALSE(upnp::find_service(bad));
}

}  // namespace
}  // namespace korvan::nat
