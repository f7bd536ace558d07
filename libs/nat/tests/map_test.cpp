// The mapping run against a scripted loopback gateway: the order of methods,
// how answers become statuses, refreshing, removal, and the report.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "fake_igd.hpp"
#include "korvan/nat/map.hpp"

namespace korvan::nat {
namespace {

using namespace std::chrono_literals;
using test::kLoopback;
using S = MapStatus;

// The service type the fake gateways put in their description, paired with a control URL of
// "/ctl".
constexpr std::string_view kWanIp1 = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Reads two bytes in network order without a bounds check, so the packet must reach at least at +
// 2. Bytes 0x83 0xa4 give 33700.
std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t be32(const Bytes& b, std::size_t at) { return std::uint32_t{be16(b, at)} << 16 | be16(b, at + 2); }

// Packets are told apart by size: a PCP map request is 60 bytes with version 2 in front, and a
// NAT-PMP address request is 2 bytes. The scripts take what is left for a NAT-PMP map request.
bool is_pcp(const Bytes& r) { return r.size() == 60 && r[0] == 2; }
bool is_address(const Bytes& r) { return r.size() == 2; }

// A PCP answer to `req`: its nonce and port, result `code`.
Bytes pcp_reply(const Bytes& req, std::uint8_t code, std::uint32_t lifetime, std::uint16_t external,
                Ipv4 ext = Ipv4::of(8, 8, 4, 4)) {
  // Starting from a copy keeps the version, the nonce at bytes 24 to 35 and the internal port at
  // 40, by which the client can match the answer to its request.
  Bytes b(req.begin(), req.end());
  // The high bit marks an answer; the low bits repeat the MAP opcode, 1.
  b[1] = 0x81;
  b[3] = code;
  b[4] = static_cast<std::uint8_t>(lifetime >> 24);
  b[5] = static_cast<std::uint8_t>(lifetime >> 16);
  b[6] = static_cast<std::uint8_t>(lifetime >> 8);
  b[7] = static_cast<std::uint8_t>(lifetime);
  // In a request these bytes hold the client's address; in an answer they are the epoch and
  // reserved space, so the copied address must go.
  std::fill(b.begin() + 8, b.begin() + 24, 0);
  b[42] = static_cast<std::uint8_t>(external >> 8);
  b[43] = static_cast<std::uint8_t>(external);
  // The external address is a 16-byte field from byte 44. Only its last four bytes are written;
  // the first twelve stay as the request had them.
  std::copy(ext.bytes.begin(), ext.bytes.end(), b.begin() + 56);
  return b;
}

// Builds the 16-byte NAT-PMP answer to a UDP map request, with an epoch of 1. On success the
// external port equals the internal one.
Bytes natpmp_map_reply(const Bytes& req, std::uint16_t code, std::uint32_t lifetime) {
  Bytes b;
  ByteWriter w(b);
  w.u8(0);
  w.u8(0x81);
  w.u16(code);
  w.u32(1);
  w.u16(be16(req, 4));
  // A refusal names no external port, so the field is 0.
  w.u16(code == 0 ? be16(req, 4) : 0);
  w.u32(lifetime);
  return b;
}

// The address goes into the packet even with an error code, so a test can check that the client
// ignores it then.
Bytes natpmp_address_reply(std::uint16_t code, Ipv4 ip = Ipv4::of(8, 8, 8, 8)) {
  Bytes b;
  ByteWriter w(b);
  w.u8(0);
  w.u8(0x80);
  w.u16(code);
  w.u32(1);
  w.bytes(ByteSpan(ip.bytes));
  return b;
}

// Base configuration for the tests: gateway and own address are both loopback, and the waits are
// short, so a silent gateway costs a fraction of a second. The two wait lists differ in length on
// purpose, because a test counts requests to see which one was used. UPnP is left out; tests that
// need it set methods and location themselves.
MapConfig loopback(std::uint16_t gateway_port) {
  MapConfig c;
  c.methods = {MapMethod::Pcp, MapMethod::NatPmp};
  c.route = Route{kLoopback, kLoopback};
  c.gateway_port = gateway_port;
  c.retry_waits = {50ms, 50ms, 50ms};
  c.short_retry_waits = {50ms, 50ms};
  c.exchange_timeout = 2s;
  return c;
}

std::size_t count(const std::vector<Bytes>& requests, bool (*kind)(const Bytes&)) {
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), kind));
}

const std::vector<std::uint16_t> kPorts{33700, 33701};

// Builds one expected line of a report: the port, its status, the external port and the router's
// own code, the last two empty by default.
PortReport port(std::uint16_t p, S s, std::optional<std::uint16_t> ext = {}, std::optional<std::uint16_t> code = {}) {
  return {p, s, ext, code};
}

// Runs each script against its own gateway and compares the whole report: the ports, the external
// address, whether that address is not public, the method and the overall status.
TEST(MapRun, AnswersBecomeReports) {
  using Script = test::FakeGateway::Script;
  const std::vector<Bytes> none;
  struct Case {
    const char* name;
    std::vector<std::uint16_t> ports;
    Script script;
    MapReport want;
    // Whether the run must hand back a state to refresh and remove later. It does so when at least
    // one port was mapped.
    bool state;
  };
  const Case cases[] = {
      {"duplicates and zero are dropped", {33700, 33700, 0, 33701},
       [](const Bytes& r) { return is_pcp(r) ? std::vector<Bytes>{pcp_reply(r, 0, 7200, be16(r, 40))} : std::vector<Bytes>{}; },
       {{port(33700, S::opened, 33700), port(33701, S::opened, 33701)}, Ipv4::of(8, 8, 4, 4), false, MapMethod::Pcp, S::opened},
       true},
      {"PCP answered in the NAT-PMP version, NAT-PMP maps", kPorts,
       [](const Bytes& r) -> std::vector<Bytes> {
         // Version 0 with result 1 is how a NAT-PMP router turns down a version it does not know,
         // so the run goes on with NAT-PMP.
         if (is_pcp(r)) return {Bytes{0, 0x80, 0, 1, 0, 0, 0, 0}};
         if (is_address(r)) return {natpmp_address_reply(0)};
         return {natpmp_map_reply(r, 0, 7200)};
       },
       {{port(33700, S::opened, 33700), port(33701, S::opened, 33701)}, Ipv4::of(8, 8, 8, 8), false, MapMethod::NatPmp, S::opened},
       true},
      {"PCP error 1 is another version", {33700},
       [](const Bytes& r) -> std::vector<Bytes> {
         if (is_pcp(r)) return {pcp_reply(r, 1, 0, 0)};
         if (is_address(r)) return {natpmp_address_reply(0, Ipv4{})};
         return {natpmp_map_reply(r, 0, 3600)};
       },
       {{port(33700, S::opened, 33700)}, std::nullopt, false, MapMethod::NatPmp, S::opened}, true},
      {"one of two ports in use", kPorts,
       [](const Bytes& r) {
         // One port granted and one refused gives partly_opened. The refused port keeps the
         // router's code, 11, in its report.
         return std::vector<Bytes>{be16(r, 40) == 33700 ? pcp_reply(r, 0, 7200, 33700) : pcp_reply(r, 11, 0, 0)};
       },
       {{port(33700, S::opened, 33700), port(33701, S::port_in_use, std::nullopt, 11)}, Ipv4::of(8, 8, 4, 4), false,
        MapMethod::Pcp, S::partly_opened},
       true},
      {"mapped behind a carrier-grade NAT", {33700},
       [](const Bytes& r) { return std::vector<Bytes>{pcp_reply(r, 0, 7200, 33700, Ipv4::of(100, 64, 1, 2))}; },
       {{port(33700, S::opened, 33700)}, Ipv4::of(100, 64, 1, 2), true, MapMethod::Pcp, S::double_nat}, true},
      {"a granted lifetime of 0", {33700},
       [](const Bytes& r) { return is_pcp(r) ? std::vector<Bytes>{pcp_reply(r, 0, 0, 33700)} : std::vector<Bytes>{}; },
       {{port(33700, S::router_error, 33700)}, Ipv4::of(8, 8, 4, 4), false, MapMethod::Pcp, S::router_error}, false},
      {"PCP refuses, NAT-PMP maps", {33700},
       [](const Bytes& r) -> std::vector<Bytes> {
         if (is_pcp(r)) return {pcp_reply(r, 2, 0, 0)};
         // A failed address request does not stop the mapping; the report only lacks an external
         // address.
         if (is_address(r)) return {natpmp_address_reply(3)};
         return {natpmp_map_reply(r, 0, 7200)};
       },
       {{port(33700, S::opened, 33700)}, std::nullopt, false, MapMethod::NatPmp, S::opened}, true},
      {"both refuse: the first report stays", {33700},
       [](const Bytes& r) -> std::vector<Bytes> {
         // PCP's refusal with code 2 stays the outcome: neither NAT-PMP's code 5 nor the address
         // it did hand out may turn up in the report.
         if (is_pcp(r)) return {pcp_reply(r, 2, 0, 0)};
         if (is_address(r)) return {natpmp_address_reply(0)};
         return {natpmp_map_reply(r, 5, 0)};
       },
       {{port(33700, S::router_refused, std::nullopt, 2)}, std::nullopt, false, MapMethod::Pcp, S::router_refused},
       false},
      {"NAT-PMP error codes", {33700, 33701},
       [](const Bytes& r) -> std::vector<Bytes> {
         // Four bytes of a version 0 answer are enough to make the run switch to NAT-PMP.
         if (is_pcp(r)) return {Bytes{0, 0x80, 0, 1}};
         if (is_address(r)) return {natpmp_address_reply(0)};
         // NAT-PMP codes 5 and 2 become not_supported and router_refused. The overall status here
         // equals that of the first port.
         return {natpmp_map_reply(r, be16(r, 4) == 33700 ? 5 : 2, 0)};
       },
       {{port(33700, S::not_supported, std::nullopt, 5), port(33701, S::router_refused, std::nullopt, 2)},
        Ipv4::of(8, 8, 8, 8), false, MapMethod::NatPmp, S::not_supported},
       false},
      {"nobody answers", kPorts, [none](const Bytes&) { return none; },
       {{port(33700, S::not_supported), port(33701, S::not_supported)}, std::nullopt, false, std::nullopt, S::not_supported},
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeGateway gw(c.script);
    auto [report, state] = map_ports(loopback(gw.port()), c.ports);
    EXPECT_EQ(report, c.want);
    EXPECT_EQ(state.has_value(), c.state);
    if (state) {
      // The state has an entry for each reported port, including a port that was refused.
      EXPECT_EQ(state->entries.size(), report.ports.size());
    }
  }
}

// Zeros are dropped before anything is sent, so this list is as good as empty and the gateway must
// not see a single packet.
TEST(MapRun, AnEmptyListSendsNothing) {
  test::FakeGateway gw([](const Bytes&) { return std::vector<Bytes>{}; });
  const std::vector<std::uint16_t> zeros{0, 0};
  auto [report, state] = map_ports(loopback(gw.port()), zeros);
  EXPECT_EQ(report, (MapReport{{}, std::nullopt, false, std::nullopt, S::not_supported}));
  EXPECT_FALSE(state);
  EXPECT_TRUE(gw.requests().empty());
}

// One request goes out per wait, so the counts show which list was used: retry_waits has three
// entries and short_retry_waits two. In the second half PCP is answered at its first request,
// hence the count of 1.
TEST(MapRun, NatPmpWaitsDependOnHowPcpEnded) {
  {
    // PCP silent: NAT-PMP gets the short list.
    test::FakeGateway gw([](const Bytes&) { return std::vector<Bytes>{}; });
    (void)map_ports(loopback(gw.port()), std::vector<std::uint16_t>{33700});
    auto sent = gw.requests();
    EXPECT_EQ(count(sent, is_pcp), 3u);
    EXPECT_EQ(count(sent, is_address), 2u);
  }
  {
    // PCP answered in the other version: NAT-PMP gets the full list.
    test::FakeGateway gw([](const Bytes& r) {
      return is_pcp(r) ? std::vector<Bytes>{{0, 0x80, 0, 1}} : std::vector<Bytes>{};
    });
    (void)map_ports(loopback(gw.port()), std::vector<std::uint16_t>{33700});
    auto sent = gw.requests();
    EXPECT_EQ(count(sent, is_pcp), 1u);
    EXPECT_EQ(count(sent, is_address), 3u);
  }
}

// The library's debug events under its target, for as long as it lives.
class CapturedLog {
 public:
  // Registers under the fixed name korvan_nat in spdlog's global registry, which refuses a second
  // logger of the same name. So only one such object may exist at a time, and the destructor must
  // take the name out again for later tests.
  CapturedLog() {
    auto logger = std::make_shared<spdlog::logger>("korvan_nat", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    // Only the message itself is written, without time or level, so tests can match whole lines.
    logger->set_pattern("%v");
    // The events of interest are at debug level, which spdlog's default level of info would drop.
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
  }
  ~CapturedLog() { spdlog::drop("korvan_nat"); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

TEST(MapRun, NothingOnTheGatewayPortSkipsNatPmpAndTriesUpnp) {
  CapturedLog log;
  // The script runs while map_ports is still waiting for its answer, so the counter is shared
  // between threads and has to be atomic.
  std::atomic<int> adds{0};
  test::FakeIgd igd([](std::uint16_t) { return test::description({{std::string(kWanIp1), "/ctl"}}); },
                    [&](const test::SoapRequest& r) -> std::optional<std::string> {
                      if (r.action == "GetExternalIPAddress") return test::external_ip_answer("8.8.8.8");
                      ++adds;
                      return test::soap_ok(r.action);
                    });
  auto c = loopback(test::closed_udp_port());
  c.methods = {MapMethod::Pcp, MapMethod::NatPmp, MapMethod::Upnp};
  c.location = igd.location();
  auto [report, state] = map_ports(c, kPorts);
  EXPECT_EQ(report, (MapReport{{port(33700, S::opened, 33700), port(33701, S::opened, 33701)}, Ipv4::of(8, 8, 8, 8),
                               false, MapMethod::Upnp, S::opened}));
  ASSERT_TRUE(state);
  EXPECT_EQ(adds, 2);
  // A plain success to AddPortMapping names no lease, so the entry keeps the 3600 seconds that
  // were asked for.
  EXPECT_EQ(state->entries[0].lifetime, 3600u);
  auto soap = igd.soap();
  // Two ports mean two AddPortMapping requests, and the second request from the end must be one of
  // them for the argument checks below.
  auto& add = soap.at(soap.size() - 2).raw;
  EXPECT_EQ(test::argument(add, "NewInternalClient"), "127.0.0.1");
  EXPECT_EQ(test::argument(add, "NewPortMappingDescription"), "Korvan");
  EXPECT_EQ(test::argument(add, "NewProtocol"), "UDP");
  EXPECT_EQ(test::argument(add, "NewLeaseDuration"), "3600");
  // PCP found nothing listening; NAT-PMP was not tried at all.
  auto events = log.text();
  // Log lines are matched word for word, so a change to the wording or the field order in the
  // library has to be made here too.
  EXPECT_NE(events.find("poorten openzetten router=127.0.0.1 local=127.0.0.1 list=[33700, 33701]\n"), std::string::npos)
      << events;
  EXPECT_NE(events.find("niets op de PCP/NAT-PMP-poort method=Pcp\n"), std::string::npos) << events;
  EXPECT_EQ(events.find("method=NatPmp"), std::string::npos) << events;
  // The text stops before the port number, which the fake server gets anew in each run.
  EXPECT_NE(events.find("UPnP-router gevonden control=http://127.0.0.1:"), std::string::npos) << events;
}

// Each case answers the AddPortMapping request in its own way and checks how that becomes a
// status. A SOAP fault leaves its code in the report; an unreadable answer or silence leaves none.
TEST(MapRun, UpnpAddFailures) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> answer;
    PortReport want;
  };
  const Case cases[] = {
      {"not authorised", [] { return test::soap_fault(606); }, port(33700, S::router_refused, std::nullopt, 606)},
      {"conflict", [] { return test::soap_fault(718); }, port(33700, S::port_in_use, std::nullopt, 718)},
      {"no port maps left", [] { return test::soap_fault(728); }, port(33700, S::port_in_use, std::nullopt, 728)},
      {"another error", [] { return test::soap_fault(501); }, port(33700, S::router_error, std::nullopt, 501)},
      {"an unreadable answer", [] { return test::http_answer(200, "<x/>"); }, port(33700, S::router_error)},
      {"no answer", [] { return std::nullopt; }, port(33700, S::no_answer)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeIgd igd([](std::uint16_t) { return test::description({{std::string(kWanIp1), "/ctl"}}); },
                      [&](const test::SoapRequest& r) -> std::optional<std::string> {
                        // The address request succeeds in all cases, so the outcome can only come
                        // from the answer to the mapping.
                        if (r.action == "GetExternalIPAddress") return test::external_ip_answer("8.8.8.8");
                        return c.answer();
                      });
    // Port 0 will do, since UPnP is the only method and goes by location instead.
    auto cfg = loopback(0);
    cfg.methods = {MapMethod::Upnp};
    cfg.location = igd.location();
    // The silent case lasts as long as this limit, so it is set well below the usual 2 s.
    cfg.exchange_timeout = 300ms;
    auto [report, state] = map_ports(cfg, std::vector<std::uint16_t>{33700});
    EXPECT_EQ(report.ports, std::vector{c.want});
    // With a single port the overall status is the port's own, so want serves for both checks.
    EXPECT_EQ(report.status, c.want.status);
    EXPECT_EQ(report.method, MapMethod::Upnp);
    EXPECT_FALSE(state);
  }
}

// Fault 725 means the router takes only leases without an end. The client must ask again with 0
// and remember that, so a refresh does not start with 3600 again.
TEST(MapRun, PermanentLeasesOnlyGetLeaseZeroFromThenOn) {
  std::mutex m;
  std::vector<std::string> leases;
  test::FakeIgd igd([](std::uint16_t) { return test::description({{std::string(kWanIp1), "/ctl"}}); },
                    [&](const test::SoapRequest& r) -> std::optional<std::string> {
                      if (r.action == "GetExternalIPAddress") return test::external_ip_answer("8.8.8.8");
                      // Fault 714 says there is no such mapping, which for a removal is as good as
                      // success.
                      if (r.action == "DeletePortMapping") return test::soap_fault(714, "NoSuchEntryInArray");
                      auto lease = test::argument(r.raw, "NewLeaseDuration");
                      std::lock_guard l(m);
                      leases.push_back(lease);
                      // Refuses the first request for 3600 and accepts 0, the way a router with
                      // permanent leases only behaves.
                      return lease == "0" ? test::soap_ok(r.action) : test::soap_fault(725, "OnlyPermanentLeasesSupported");
                    });
  auto cfg = loopback(0);
  cfg.methods = {MapMethod::Upnp};
  cfg.location = igd.location();
  auto [report, state] = map_ports(cfg, std::vector<std::uint16_t>{33700});
  ASSERT_TRUE(state);
  EXPECT_EQ(report.status, S::opened);
  EXPECT_EQ(state->entries[0].lifetime, 0u);
  // A lifetime of 0 has no half to wait for, so the refresh falls back to 1800 s.
  EXPECT_EQ(refresh_delay(*state), 1800s);

  auto again = refresh_ports(*state);
  EXPECT_EQ(again.status, S::opened);
  // The first run accounts for "3600" and "0", and the refresh for the last "0" alone. If the
  // client forgot the router's limit, the list would hold a second "3600".
  EXPECT_EQ(leases, (std::vector<std::string>{"3600", "0", "0"}));

  // The router has forgotten the mapping: removing it still counts as closed.
  auto gone = unmap_ports(std::move(*state));
  EXPECT_EQ(gone, (MapReport{{port(33700, S::closed, 33700)}, Ipv4::of(8, 8, 8, 8), false, MapMethod::Upnp, S::closed}));
}

// Two failed refreshes with opposite results: when the router cannot be found, nothing is known
// about the mappings and they stay; when a mapping request itself gets no answer, the port is no
// longer taken to be mapped.
TEST(MapRun, UpnpRefreshWithoutServiceAndWithoutAnswer) {
  std::atomic<bool> answering{true};
  test::FakeIgd igd([](std::uint16_t) { return test::description({{std::string(kWanIp1), "/ctl"}}); },
                    [&](const test::SoapRequest& r) -> std::optional<std::string> {
                      if (!answering) return std::nullopt;
                      if (r.action == "GetExternalIPAddress") return test::external_ip_answer("8.8.8.8");
                      return test::soap_ok(r.action);
                    });
  auto cfg = loopback(0);
  cfg.methods = {MapMethod::Upnp};
  cfg.location = igd.location();
  // The later refresh waits in vain for a silent server, so the limit is kept short.
  cfg.exchange_timeout = 300ms;
  auto [report, state] = map_ports(cfg, kPorts);
  ASSERT_TRUE(state);

  // Without a service and no router to find: the ports say no answer but stay mapped.
  auto lost = *state;
  // Without a service the refresh has to look for the router again at location, and the next line
  // points that at an address that yields no description.
  lost.service.reset();
  lost.location = "http://127.0.0.1:1/none.xml";
  auto r = refresh_ports(lost);
  // The overall status follows the mappings that are still held, while each port reports what
  // happened to it this time.
  EXPECT_EQ(r.status, S::opened);
  EXPECT_EQ(r.ports[0].status, S::no_answer);
  EXPECT_TRUE(lost.entries[1].mapped);

  // An AddPortMapping without an answer clears the port's flag.
  answering = false;
  r = refresh_ports(*state);
  EXPECT_EQ(r.status, S::no_answer);
  EXPECT_FALSE(state->entries[0].mapped);
}

// Follows two ports through mapping, refresh and removal, two packets at a time: requests 0 and 1
// map, 2 and 3 refresh, 4 and 5 remove.
TEST(MapRun, PcpRefreshAndRemoval) {
  // Goes up with each grant: the first run gets 50000 and 50001, the refresh 50002 and 50003. This
  // way an old port number cannot pass for a new one.
  std::uint16_t granted = 50000;
  test::FakeGateway gw([&](const Bytes& r) {
    // Grants the lifetime that was asked for. A lifetime of 0 is a removal, which is answered with
    // external port 0 and uses up no number.
    return std::vector<Bytes>{pcp_reply(r, 0, be32(r, 4), be32(r, 4) == 0 ? 0 : granted++)};
  });
  auto cfg = loopback(gw.port());
  auto [report, state] = map_ports(cfg, kPorts);
  ASSERT_TRUE(state);
  EXPECT_EQ(report.ports[1].external_port, 50001);
  // Half of the 7200 seconds that the client asked for and the script granted.
  EXPECT_EQ(refresh_delay(*state), 3600s);

  auto refreshed = refresh_ports(*state);
  EXPECT_EQ(refreshed.status, S::opened);
  auto sent = gw.requests();
  ASSERT_EQ(sent.size(), 4u);
  // Same nonce, the granted port suggested.
  EXPECT_TRUE(std::equal(sent[0].begin() + 24, sent[0].begin() + 36, sent[2].begin() + 24));
  // Bytes 42 and 43 hold the suggested external port. Asking for the granted one gives the router
  // the chance to keep it; this script hands out another, and the report has to follow.
  EXPECT_EQ(be16(sent[2], 42), 50000);
  EXPECT_EQ(be16(sent[3], 42), 50001);
  EXPECT_EQ(refreshed.ports[0].external_port, 50002);

  auto closed = unmap_ports(std::move(*state));
  EXPECT_EQ(closed.status, S::closed);
  sent = gw.requests();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(be32(sent[4], 4), 0u);  // lifetime 0
  EXPECT_EQ(be16(sent[4], 42), 0);  // suggested port 0
  // A router ties a mapping to the nonce it was made with, so a removal with another nonce would
  // not be accepted.
  EXPECT_TRUE(std::equal(sent[0].begin() + 24, sent[0].begin() + 36, sent[4].begin() + 24));
}

// Silence does not prove that a mapping is gone. The refresh therefore keeps both ports and the
// opened status, and only the single ports say no_answer.
TEST(MapRun, ARouterThatStopsAnsweringKeepsTheMappings) {
  std::atomic<bool> answering{true};
  test::FakeGateway gw([&](const Bytes& r) {
    return answering ? std::vector<Bytes>{pcp_reply(r, 0, 7200, be16(r, 40))} : std::vector<Bytes>{};
  });
  auto [report, state] = map_ports(loopback(gw.port()), kPorts);
  ASSERT_TRUE(state);
  answering = false;
  auto r = refresh_ports(*state);
  EXPECT_EQ(r.status, S::opened);
  EXPECT_EQ(r.ports[0].status, S::no_answer);
  EXPECT_EQ(r.ports[1].status, S::no_answer);

  auto gone = unmap_ports(std::move(*state));
  // An unanswered removal must not be reported as closed, because the mapping may still exist; the
  // report goes on naming its external port.
  EXPECT_EQ(gone.status, S::no_answer);
  EXPECT_EQ(gone.ports[0], port(33700, S::no_answer, 33700));
}

TEST(MapRun, NatPmpRefreshAndRemoval) {
  test::FakeGateway gw([](const Bytes& r) -> std::vector<Bytes> {
    if (is_pcp(r)) return {};
    if (is_address(r)) return {natpmp_address_reply(0, Ipv4::of(9, 9, 9, 9))};
    // Bytes 8 to 11 of the request hold the lifetime asked for. Echoing it means a removal, which
    // asks for 0, is confirmed with 0.
    return {natpmp_map_reply(r, 0, be32(r, 8))};
  });
  auto cfg = loopback(gw.port());
  cfg.methods = {MapMethod::NatPmp};
  auto [report, state] = map_ports(cfg, std::vector<std::uint16_t>{33700});
  ASSERT_TRUE(state);
  EXPECT_EQ(report.external, Ipv4::of(9, 9, 9, 9));
  EXPECT_EQ(refresh_ports(*state).status, S::opened);
  auto closed = unmap_ports(std::move(*state));
  EXPECT_EQ(closed.status, S::closed);
  auto last = gw.requests().back();
  // The removal as NAT-PMP defines it: version 0, opcode 1 for UDP, two reserved bytes, internal
  // port 33700 as 0x83a4, then external port and lifetime both 0.
  EXPECT_EQ(last, (Bytes{0, 1, 0, 0, 0x83, 0xa4, 0, 0, 0, 0, 0, 0}));
}

// The delay is half the shortest lifetime among the mapped ports, and at least 60 s. Ports that
// are not mapped and lifetimes of 0 do not count; if none is left, the delay is 1800 s.
TEST(MapRun, RefreshDelay) {
  // Builds a state with just the two fields the delay is worked out from; the rest keeps its
  // defaults.
  auto state = [](std::vector<std::pair<bool, std::uint32_t>> entries) {
    MapState s;
    for (auto [mapped, lifetime] : entries) {
      MapEntry e;
      e.mapped = mapped;
      e.lifetime = lifetime;
      s.entries.push_back(e);
    }
    return s;
  };
  struct Case {
    std::vector<std::pair<bool, std::uint32_t>> entries;
    std::chrono::seconds want;
  };
  // With 0 and 1000 the permanent lease is passed over and 1000 gives 500. Half of 61 is 30, which
  // is raised to 60. 7201 is halved in whole seconds to 3600. The unmapped port with 10 seconds
  // does not shorten the delay of the one beside it.
  const Case cases[] = {
      {{{true, 7200}, {true, 7200}}, 3600s},
      {{{true, 3600}}, 1800s},
      {{{true, 0}}, 1800s},
      {{{true, 0}, {true, 1000}}, 500s},
      {{{true, 61}}, 60s},
      {{{true, 7201}}, 3600s},
      {{{false, 10}, {true, 7200}}, 3600s},
      {{{false, 7200}}, 1800s},
      {{}, 1800s},
  };
  for (auto& c : cases) EXPECT_EQ(refresh_delay(state(c.entries)), c.want);
}

// Fixes the exact text of the report: keys in alphabetical order, and a missing value written as
// null instead of being left out.
TEST(MapRun, ReportJson) {
  MapReport r{{port(33700, S::opened, 40000), port(33701, S::port_in_use, std::nullopt, 11)}, Ipv4::of(8, 8, 4, 4),
              false, MapMethod::NatPmp, S::partly_opened};
  EXPECT_EQ(json::compact(to_json(r)),
            "{\"external\":\"8.8.4.4\",\"method\":\"nat_pmp\",\"not_public\":false,\"ports\":["
            "{\"external_port\":40000,\"port\":33700,\"router_code\":null,\"status\":\"opened\"},"
            "{\"external_port\":null,\"port\":33701,\"router_code\":11,\"status\":\"port_in_use\"}],"
            "\"status\":\"partly_opened\"}");
  // An untouched report must already be valid output, with not_supported as its status.
  EXPECT_EQ(json::compact(to_json(MapReport{})),
            "{\"external\":null,\"method\":null,\"not_public\":false,\"ports\":[],\"status\":\"not_supported\"}");
  // These names end up in the JSON, so renaming one changes what readers of the report see.
  const std::pair<S, std::string_view> names[] = {
      {S::opened, "opened"},         {S::partly_opened, "partly_opened"}, {S::closed, "closed"},
      {S::router_refused, "router_refused"}, {S::port_in_use, "port_in_use"}, {S::not_supported, "not_supported"},
      {S::no_gateway, "no_gateway"}, {S::double_nat, "double_nat"},     {S::no_answer, "no_answer"},
      {S::router_error, "router_error"}};
  for (auto& [s, name] : names) EXPECT_EQ(to_string(s), name);
  EXPECT_EQ(to_string(MapMethod::Pcp), "pcp");
  EXPECT_EQ(to_string(MapMethod::Upnp), "upnp");
}

TEST(MapRun, ExternalAddress) {
  // Answers address requests only, so whatever PCP sends here gets no reply.
  test::FakeGateway gw([](const Bytes& r) {
    return is_address(r) ? std::vector<Bytes>{natpmp_address_reply(0, Ipv4::of(8, 8, 8, 8))} : std::vector<Bytes>{};
  });
  auto cfg = loopback(gw.port());
  // Even with PCP as the only method, the address is asked for with the NAT-PMP address request,
  // since that is the one packet this gateway answers.
  cfg.methods = {MapMethod::Pcp};
  EXPECT_EQ(external_address(cfg), Ipv4::of(8, 8, 8, 8));

  // NAT-PMP says 0.0.0.0: UPnP is asked next; without UPnP, none.
  test::FakeGateway zero([](const Bytes&) { return std::vector<Bytes>{natpmp_address_reply(0, Ipv4{})}; });
  test::FakeIgd igd([](std::uint16_t) { return test::description({{std::string(kWanIp1), "/ctl"}}); },
                    [](const test::SoapRequest&) { return test::external_ip_answer("9.9.9.9"); });
  cfg = loopback(zero.port());
  cfg.methods = {MapMethod::NatPmp, MapMethod::Upnp};
  cfg.location = igd.location();
  EXPECT_EQ(external_address(cfg), Ipv4::of(9, 9, 9, 9));
  // The same gateway without UPnP to fall back on: the useless address must lead to nullopt, not
  // to 0.0.0.0.
  cfg.methods = {MapMethod::NatPmp};
  EXPECT_EQ(external_address(cfg), std::nullopt);
  // UPnP alone sends nothing to the PCP and NAT-PMP port.
  auto before = zero.requests().size();
  cfg.methods = {MapMethod::Upnp};
  EXPECT_EQ(external_address(cfg), Ipv4::of(9, 9, 9, 9));
  EXPECT_EQ(zero.requests().size(), before);
}

}  // namespace
}  // namespace korvan::nat
