// The router thread against a scripted NAT-PMP gateway on loopback, its
// renewals timed on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "korvan/testing/fake_router.hpp"
#include "korvan/base/bytes.hpp"
#include "korvan/desktop/router.hpp"
#include "korvan/testing/eventually.hpp"

namespace korvan::desktop {
namespace {

using namespace std::chrono_literals;
using korvan::test::eventually;

// Plays the gateway's side of the protocol and checks what RouterThread asks of it and when.
// grants() turns a table of lifetimes into reply packets, at_gateway() points the thread at that
// gateway and at a manual clock, and the small byte readers decode requests for both the replies
// and the checks. Each run ends in a callback, so the tests wait for the count to rise before they
// read the status. Time moves only through advance(), and only once the thread has armed its next
// renewal.
std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t be32(const Bytes& b, std::size_t at) { return std::uint32_t{be16(b, at)} << 16 | be16(b, at + 2); }
bool is_map(const Bytes& r) { return r.size() == 12 && r[1] == 1; }
// The size check in is_map comes first, so be32 reads bytes 8 to 11 of a full request and never
// runs past a shorter one.
bool is_removal(const Bytes& r) { return is_map(r) && be32(r, 8) == 0; }

// Grants each port the lifetime given for it (0: refused with code 2).
nat::test::FakeGateway::Script grants(std::map<std::uint16_t, std::uint32_t> lifetimes) {
  // The map is captured by value because the gateway calls the script long after grants() has
  // returned.
  return [lifetimes](const Bytes& r) -> std::vector<Bytes> {
    Bytes b;
    ByteWriter w(b);
    // Two bytes are a request for the external address; the reply's opcode is the request's plus
    // 0x80.
    if (r.size() == 2) {
      w.u8(0), w.u8(0x80), w.u16(0), w.u32(1), w.u8(8), w.u8(8), w.u8(8), w.u8(8);
      return {b};
    }
    if (!is_map(r)) return {};
    const auto port = be16(r, 4);
    const auto it = lifetimes.find(port);
    const std::uint32_t life = is_removal(r) ? 0 : (it == lifetimes.end() ? 0 : it->second);
    // A lifetime of 0 means success for a removal and refusal otherwise. With {33701: 240}, a
    // request for 33700 gets code 2 and external port 0, one for 33701 gets code 0 and 240 s.
    const std::uint16_t code = life == 0 && !is_removal(r) ? 2 : 0;
    w.u8(0), w.u8(0x81), w.u16(code), w.u32(1), w.u16(port), w.u16(code == 0 ? port : 0), w.u32(life);
    return {b};
  };
}

RouterThread::Options at_gateway(std::uint16_t gateway_port, std::shared_ptr<Clock> clock) {
  RouterThread::Options o;
  o.config.methods = {nat::MapMethod::NatPmp};
  o.config.route = nat::Route{nat::test::kLoopback, nat::test::kLoopback};
  o.config.gateway_port = gateway_port;
  o.config.retry_waits = {50ms, 50ms};
  o.config.short_retry_waits = {50ms};
  o.clock = std::move(clock);
  return o;
}

TEST(RouterThread, RenewsAtHalfTheShortestLifetimeAndRemovesAtStop) {
  using S = nat::MapStatus;
  struct Case {
    const char* name;
    std::map<std::uint16_t, std::uint32_t> first;
    std::optional<std::map<std::uint16_t, std::uint32_t>> renewed;  // the gateway's answers at the renewal
    std::chrono::seconds wait;                                       // until the next renewal after the last run
    S last;                                                          // the report's status after the last run
  };
  // The wait is half the shortest lifetime: 600 / 2 = 300 s, 240 / 2 = 120 s. Half of 100 s is
  // raised to 60 s, while a one-second grant or a full refusal waits 1800 s.
  const Case cases[] = {
      {"two lifetimes", {{33700, 7200}, {33701, 600}}, std::nullopt, 300s, S::opened},
      {"short lifetimes wait a minute", {{33700, 100}, {33701, 100}}, std::nullopt, 60s, S::opened},
      {"a lifetime of one second", {{33700, 1}}, std::nullopt, 1800s, S::opened},
      {"refused at the renewal", {{33700, 7200}}, {{{33700, 0}}}, 1800s, S::router_refused},
      {"one of two kept at the renewal", {{33700, 7200}, {33701, 7200}}, {{{33701, 240}}}, 120s, S::partly_opened},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nat::test::FakeGateway gateway(grants(c.first));
    auto clock = std::make_shared<ManualClock>();
    // Atomic because the callback runs on the router's thread, and declared ahead of the router so
    // that it outlives it.
    std::atomic<int> notified{0};
    std::vector<std::uint16_t> ports;
    for (const auto& [p, life] : c.first) ports.push_back(p);
    auto started = RouterThread::start(ports, [&notified] { ++notified; }, at_gateway(gateway.port(), clock));
    ASSERT_TRUE(started);
    auto& router = *started;
    ASSERT_TRUE(eventually([&] { return notified.load() == 1; }));
    EXPECT_FALSE(router->status().busy);
    auto granted = c.first;
    if (c.renewed) {
      // 7200 s granted: the renewal comes after an hour.
      ASSERT_TRUE(eventually([&] { return clock->armed_for(clock->now() + 3600s); }));
      // The new answers must be in place before the clock moves, since the renewal may go out at
      // once.
      gateway.set_script(grants(*c.renewed));
      granted = *c.renewed;
      clock->advance(3600s);
      ASSERT_TRUE(eventually([&] { return notified.load() == 2; }));
    }
    ASSERT_TRUE(eventually([&] { return clock->armed_for(clock->now() + c.wait); }));
    const int runs = notified.load();
    EXPECT_EQ(runs, c.renewed ? 2 : 1);
    const auto status = router->status();
    ASSERT_TRUE(status.report);
    EXPECT_EQ(status.report->status, c.last);

    const auto before = gateway.requests().size();
    router.reset();
    const auto all = gateway.requests();
    std::set<std::uint16_t> removed;
    for (std::size_t i = before; i < all.size(); ++i)
      if (is_removal(all[i])) removed.insert(be16(all[i], 4));
    // Ports lost at the renewal need no removal: after {33701: 240} only 33701 is expected, after
    // a full refusal none.
    std::set<std::uint16_t> still;
    for (const auto& [p, life] : granted)
      if (life > 0) still.insert(p);
    EXPECT_EQ(removed, still);
    EXPECT_EQ(notified.load(), runs);  // the stop itself tells nobody
  }
}

TEST(RouterThread, WithoutAGatewayItWaitsForTheStop) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<int> notified{0};
  auto router = RouterThread::start({33700, 33701}, [&notified] { ++notified; },
                                    at_gateway(nat::test::closed_udp_port(), clock));
  ASSERT_TRUE(router);
  ASSERT_TRUE(eventually([&] { return notified.load() == 1; }));
  const auto status = (*router)->status();
  ASSERT_TRUE(status.report);
  EXPECT_NE(status.report->status, nat::MapStatus::opened);
  // The arrow reaches the owning pointer inside the result, so this destroys the thread while the
  // clock stands still.
  router->reset();  // ends without a renewal time ever armed
  EXPECT_EQ(notified.load(), 1);
}

}  // namespace
}  // namespace korvan::desktop
