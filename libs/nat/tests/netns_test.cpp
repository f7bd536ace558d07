// The route lookup and a real router, Debian's miniupnpd, each only inside
// network namespaces the test makes: nothing reaches this machine's network.
#include <gtest/gtest.h>

#include "korvan/nat/map.hpp"
#include "korvan/platform/route.hpp"
#include "korvan/testing/router_netns.hpp"

namespace korvan::nat {
namespace {

using test::HomeNetwork;

// Both ports come back in each report in this order, so the literals 33700 and 33701 and the lease
// strings below must change along with this list.
const std::vector<std::uint16_t> kPorts{33700, 33701};
// The dereference relies on the HomeNetwork constants being valid dotted addresses, as nothing
// checks the parse result.
const Ipv4 kGateway = *parse_ipv4(HomeNetwork::kGateway);
const Ipv4 kClient = *parse_ipv4(HomeNetwork::kClient);
const Ipv4 kWan = *parse_ipv4(HomeNetwork::kWan);

class InNamespaces : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so a machine that cannot make
  // namespaces reports skipped tests instead of failed ones.
  void SetUp() override {
    if (auto why = test::namespaces_unavailable(); !why.empty()) GTEST_SKIP() << "no network namespaces: " << why;
  }
};

TEST_F(InNamespaces, WithoutADefaultRouteThereIsNoGateway) {
  // These checks run in two different networks. They use EXPECT only, because a failing ASSERT
  // would leave the lambda and not the test.
  auto check = [] {
    EXPECT_FALSE(platform::default_route());
    auto [report, state] = map_ports(MapConfig::defaults(), kPorts);
    // Even with no gateway the report keeps one entry per requested port, in order. The external
    // address and the method stay empty, and the overall status repeats no_gateway.
    EXPECT_EQ(report, (MapReport{{{33700, MapStatus::no_gateway, {}, {}}, {33701, MapStatus::no_gateway, {}, {}}},
                                 std::nullopt, false, std::nullopt, MapStatus::no_gateway}));
    EXPECT_FALSE(state);
    EXPECT_EQ(external_address(MapConfig::defaults()), std::nullopt);
  };
  ASSERT_TRUE(test::in_empty_netns(check));
  // A LAN address but no default route.
  HomeNetwork lan_only(false);
  ASSERT_EQ(lan_only.error(), "");
  ASSERT_TRUE(test::in_netns(lan_only.client().name(), check));
}

TEST_F(InNamespaces, RouteLookupGivesTheNextHopAndSource) {
  HomeNetwork net;
  ASSERT_EQ(net.error(), "");
  std::optional<platform::DefaultRoute> route;
  // in_netns and the lookup are checked apart: the first assertion says that the lambda ran in the
  // namespace, the next one that it found a route.
  ASSERT_TRUE(test::in_netns(net.client().name(), [&] { route = platform::default_route(); }));
  ASSERT_TRUE(route);
  EXPECT_EQ(Ipv4{route->gateway}, kGateway);
  EXPECT_EQ(Ipv4{route->local}, kClient);
  // A default route without a next hop does not count.
  ASSERT_TRUE(net.client().ip("route replace default dev lan1"));
  ASSERT_TRUE(test::in_netns(net.client().name(), [&] { route = platform::default_route(); }));
  EXPECT_FALSE(route);
}

class WithMiniupnpd : public InNamespaces, public ::testing::WithParamInterface<MapMethod> {};

TEST_P(WithMiniupnpd, OpensRefreshesAndClosesThePorts) {
  HomeNetwork net;
  ASSERT_EQ(net.error(), "");
  auto why = net.start_miniupnpd(MINIUPNPD_PROGRAM);
  ASSERT_EQ(why, "");

  MapConfig config = MapConfig::defaults();
  // With one method in the list, a protocol that fails cannot be hidden by another one that
  // succeeds.
  config.methods = {GetParam()};
  std::optional<MapResult> mapped;
  std::optional<MapReport> refreshed, closed;
  std::string leases_open, leases_refreshed, leases_closed;
  std::optional<Ipv4> external;
  // The whole life of the mapping runs inside the client's namespace. Leases are read after each
  // step because the next step may change them, and the results are kept outside the lambda for
  // the checks below.
  ASSERT_TRUE(test::in_netns(net.client().name(), [&] {
    mapped = map_ports(config, kPorts);
    leases_open = net.leases();
    // Without a state there is nothing to refresh or close. The report check below then fails and
    // prints the router's log.
    if (!mapped->state) return;
    refreshed = refresh_ports(*mapped->state);
    leases_refreshed = net.leases();
    // The state is moved away here, so from now on only mapped->report may be read.
    closed = unmap_ports(std::move(*mapped->state));
    leases_closed = net.leases();
    external = external_address(config);
  }));
  ASSERT_TRUE(mapped);
  const MapReport open{{{33700, MapStatus::opened, 33700, {}}, {33701, MapStatus::opened, 33701, {}}}, kWan, false,
                       GetParam(), MapStatus::opened};
  EXPECT_EQ(mapped->report, open) << net.miniupnpd_log();
  ASSERT_TRUE(refreshed) << net.miniupnpd_log();
  EXPECT_EQ(*refreshed, open);
  for (auto& leases : {leases_open, leases_refreshed}) {
    // The colon after the last port ends the number, so a longer port that starts with the same
    // digits cannot match.
    EXPECT_NE(leases.find("UDP:33700:192.168.77.2:33700:"), std::string::npos) << leases;
    EXPECT_NE(leases.find("UDP:33701:192.168.77.2:33701:"), std::string::npos) << leases;
  }
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, MapStatus::closed);
  EXPECT_EQ(closed->ports[0].status, MapStatus::closed);
  EXPECT_EQ(closed->ports[1].status, MapStatus::closed);
  // The prefix UDP:3370 covers both 33700 and 33701, so one search shows that neither lease is
  // left.
  EXPECT_EQ(leases_closed.find("UDP:3370"), std::string::npos) << leases_closed;
  EXPECT_EQ(external, kWan);
}

// The log name becomes part of the test name, so it has to consist of characters that gtest
// accepts there.
INSTANTIATE_TEST_SUITE_P(EachMethod, WithMiniupnpd, ::testing::Values(MapMethod::Pcp, MapMethod::NatPmp, MapMethod::Upnp),
                         [](const auto& info) { return std::string(log_name(info.param)); });

}  // namespace
}  // namespace korvan::nat
