// The hosted server's status as the page sees it: which public address
// shows, how addresses are written, and when a free port is proposed.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "korvan/desktop/host.hpp"
#include "korvan/desktop/status.hpp"
#include "korvan/testing/own_network.hpp"

namespace korvan::desktop {
namespace {

using asio::ip::udp;

// Feeds hand-built StatusParts to host_status() and compares what the page would get, with no
// server or router thread running. parts_on() gives a running server with a browser endpoint,
// reported() gives the router's findings, and each case then changes the parts it is about. The
// port proposals also depend on which UDP ports are really free, so that test binds sockets inside
// a network namespace of its own.
host::HostStatus running_on(std::uint16_t port) {
  host::HostStatus s;
  s.running = true;
  s.port = port;
  return s;
}

// The browser endpoint sits one port above the server's, 33701 for 33700. 65535 has no port above
// it and is kept, as adding one would wrap to 0.
StatusParts parts_on(std::uint16_t port) {
  StatusParts p;
  p.stored = running_on(port);
  p.browser = udp::endpoint(asio::ip::make_address("0.0.0.0"), port == 65535 ? port : port + 1);
  p.links = links::BrowserParams{};
  p.lan = "10.9.0.2";
  return p;
}

// The report names port 33700 whatever port the server is on. A proposal for a server on 1500
// still counts from 1500, so it follows the stored port and not this entry.
host::RouterStatus reported(std::optional<nat::Ipv4> external, bool not_public,
                            nat::MapStatus port_status = nat::MapStatus::opened) {
  nat::MapReport r;
  r.external = external;
  r.not_public = not_public;
  r.ports = {{33700, port_status, std::nullopt, std::nullopt}};
  return {false, r};
}

TEST(HostStatus, PublicAddressComesFromHostnameThenRouterThenReachTest) {
  const auto pub = nat::Ipv4::of(203, 0, 113, 5);
  const auto lan_router = nat::Ipv4::of(192, 168, 1, 1);
  host::ReachResult reach;
  reach.ip = "198.51.100.7";
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string hostname;
    std::optional<host::RouterStatus> router;
    std::optional<host::ReachResult> reach;
    std::string address;  // internet.address; empty: none known
  };
  const Case cases[] = {
      {"hostname first", 33700, "voice.example.org", reported(pub, false), reach, "voice.example.org"},
      {"router address when public", 33700, "", reported(pub, false), reach, "203.0.113.5"},
      {"reach test when the router's is not public", 33800, "", reported(lan_router, true), reach,
       "198.51.100.7:33800"},
      {"nothing public", 33700, "", reported(lan_router, true), std::nullopt, ""},
      {"no router thread", 33700, "", std::nullopt, reach, "198.51.100.7"},
      {"IPv6 hostname", 33800, "2001:db8::1", std::nullopt, std::nullopt, "[2001:db8::1]:33800"},
      {"IPv6 hostname on the default port", 33700, "2001:db8::1", std::nullopt, std::nullopt, "[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parts_on(c.port);
    p.hostname = c.hostname;
    p.router = c.router;
    p.stored.internet.reach = c.reach;
    const auto s = host_status(p);
    EXPECT_EQ(s.internet.address, c.address);
    EXPECT_EQ(s.internet.web_link.empty(), c.address.empty());
    if (!c.address.empty()) {
      // The link always carries the port, also the default one.
      const std::string with_port = c.port == 33700 ? c.address + ":33700" : c.address;
      EXPECT_NE(s.internet.web_link.find(with_port), std::string::npos) << s.internet.web_link;
    }
    EXPECT_EQ(s.internet.router, c.router);
    // The LAN address stands in for the unspecified bound address.
    EXPECT_NE(s.web_link.find("10.9.0.2:" + std::to_string(c.port + 1)), std::string::npos) << s.web_link;
  }
}

// The hostname and the taken port would both change the result if they were looked at, so equality
// shows that a missing browser endpoint settles the matter before them.
TEST(HostStatus, WithoutABrowserEndpointTheStoredStatusStands) {
  auto p = parts_on(33800);
  p.browser.reset();
  p.hostname = "voice.example.org";
  p.router = reported(std::nullopt, false, nat::MapStatus::port_in_use);
  EXPECT_EQ(host_status(p), p.stored);
}

// Both ends are included: 1510 to 1990 gives 49 ports. The counter is wider than a port, so the
// step cannot wrap around below a high upper end.
std::vector<std::uint16_t> every_tenth(unsigned from, unsigned to) {
  std::vector<std::uint16_t> out;
  for (unsigned p = from; p <= to; p += 10) out.push_back(static_cast<std::uint16_t>(p));
  return out;
}

TEST(HostStatus, ATakenPortGetsAFreePairProposed) {
  korvan::test::OwnNetwork net;
  if (!net.ok()) GTEST_SKIP() << "no network namespace here";
  asio::io_context io;
  // The port stays taken for as long as the returned socket lives.
  auto hold = [&io](std::uint16_t port) {
    auto s = std::make_unique<udp::socket>(io, udp::endpoint(asio::ip::address_v4::any(), port));
    return s;
  };
  struct Case {
    const char* name;
    std::uint16_t port;
    std::vector<std::uint16_t> held;
    bool router = true;
    nat::MapStatus status = nat::MapStatus::port_in_use;
    std::optional<std::uint16_t> suggested;
  };
  // Candidates rise in steps of ten and need the port above them free too: 33710 fails when 33711
  // is held, so 33720 is next. From 1500 the last candidate is 2000; with that held nothing is
  // proposed, although 2010 is free. 65530 + 10 is past 65535.
  const Case cases[] = {
      {"next pair free", 33700, {}, true, nat::MapStatus::port_in_use, 33710},
      {"its partner taken", 33700, {33711}, true, nat::MapStatus::port_in_use, 33720},
      {"every step taken: 500 on", 1500, every_tenth(1510, 1990), true, nat::MapStatus::port_in_use, 2000},
      {"every step and 500 on taken", 1500, every_tenth(1510, 2000), true, nat::MapStatus::port_in_use,
       std::nullopt},
      {"out of range at the top", 65530, {}, true, nat::MapStatus::port_in_use, std::nullopt},
      {"no taken port reported", 33700, {}, true, nat::MapStatus::opened, std::nullopt},
      {"no router thread", 33700, {}, false, nat::MapStatus::port_in_use, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that the sockets close after each case and the next one starts
    // with free ports.
    std::vector<std::unique_ptr<udp::socket>> held;
    for (auto p : c.held) held.push_back(hold(p));
    auto p = parts_on(c.port);
    if (c.router) p.router = reported(std::nullopt, false, c.status);
    auto s = host_status(p);
    EXPECT_EQ(s.internet.suggested_port, c.suggested);
  }
}

TEST(HostStatus, StoppedStatusCarriesTheLastError) {
  // A null server means none is running: the error text is passed on unparsed and the other fields
  // keep their defaults.
  const auto s = current_host_status(nullptr, std::string("port_in_use:33700:33710"));
  host::HostStatus want;
  want.error = "port_in_use:33700:33710";
  EXPECT_EQ(s, want);
  EXPECT_EQ(current_host_status(nullptr, std::nullopt), host::HostStatus{});
}

}  // namespace
}  // namespace korvan::desktop
