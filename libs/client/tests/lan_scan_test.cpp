// The scan against responders on loopback; its targets are given, so nothing
// is broadcast onto the machine's network.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "korvan/client/lan_scan.hpp"
#include "korvan/net/lan.hpp"
#include "korvan/testing/loop.hpp"

using namespace korvan;
using namespace korvan::client;

namespace {

// What a responder tells about its server, fixed for the whole test.
class Info final : public lan::ServerInfo {
 public:
  Info(std::string name, bool password) : name_(std::move(name)), password_(password) {}
  std::string name() const override { return name_; }
  bool password_required() const override { return password_; }

 private:
  std::string name_;
  bool password_;
};

// Two responders answer a scan of three addresses while a manual clock stands in for the waiting
// time, so the test decides when the scan may probe again and when it ends.
TEST(LanScan, FindsRespondersOnLoopbackSortedByName) {
  auto clock = std::make_shared<korvan::ManualClock>();
  std::vector<LanServer> found;
  bool finished = false;
  asio::cancellation_signal stop_beta, stop_alpha;
  auto beta_id = std::make_shared<const identity::Identity>(identity::Identity::generate());
  auto alpha_id = std::make_shared<const identity::Identity>(identity::Identity::generate());
  test::run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto beta = lan::bind(ex, asio::ip::make_address_v4("127.0.0.1"), 0);
    CO_ASSERT_TRUE(beta);
    // Beta takes whichever port is free. Alpha has to use the same one on another loopback
    // address, because a scan has a single port for all its targets.
    const auto port = beta->local_endpoint().port();
    auto alpha = lan::bind(ex, asio::ip::make_address_v4("127.0.0.2"), port);
    CO_ASSERT_TRUE(alpha);
    asio::co_spawn(ex, lan::respond(std::move(*beta), beta_id, {33700, 33701}, std::make_shared<Info>("beta", false)),
                   asio::bind_cancellation_slot(stop_beta.slot(), asio::detached));
    asio::co_spawn(ex, lan::respond(std::move(*alpha), alpha_id, {4000, 0}, std::make_shared<Info>("Alpha", true)),
                   asio::bind_cancellation_slot(stop_alpha.slot(), asio::detached));
    ScanOptions o;
    o.targets = {asio::ip::make_address_v4("127.0.0.1"), asio::ip::make_address_v4("127.0.0.2"),
                 asio::ip::make_address_v4("127.0.0.3")};
    o.port = port;
    o.clock = clock;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      found = co_await lan_scan(o);
      finished = true;
    }, asio::detached);
    // The clock moves only by hand, so the loop is given turns to send, answer and receive before
    // each step.
    co_await test::settle(256);
    clock->advance(std::chrono::milliseconds(500));  // the second probe
    co_await test::settle(256);
    EXPECT_FALSE(finished);
    // At 500 ms the scan is still listening; this step takes it to 1500 ms, by which time it has
    // to finish.
    clock->advance(std::chrono::milliseconds(1000));
    CO_ASSERT_TRUE(co_await test::until([&] { return finished; }));
    // The responders run detached, so they are cancelled here before the loop is left.
    stop_beta.emit(asio::cancellation_type::all);
    stop_alpha.emit(asio::cancellation_type::all);
  });
  ASSERT_EQ(found.size(), 2u);
  // Alpha comes first although beta's address was the first target. The address joins the IP that
  // answered with the port the responder announced, 4000, not the port that was probed.
  EXPECT_EQ(found[0], (LanServer{"127.0.0.2:4000", "Alpha", "1.6.0", true,
                                 identity::short_fingerprint(alpha_id->public_key()), true}));
  EXPECT_EQ(found[1], (LanServer{"127.0.0.1:33700", "beta", "1.6.0", false,
                                 identity::short_fingerprint(beta_id->public_key()), true}));
}

TEST(LanScan, BroadcastTargetsStartWithTheFixedTwo) {
  auto t = broadcast_targets();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[0], asio::ip::address_v4::broadcast());
  EXPECT_EQ(t[1], asio::ip::make_address_v4("127.0.0.1"));
  // Loopback is already in the list as the second entry, so the addresses found on the machine's
  // interfaces must not bring it in again.
  for (std::size_t i = 2; i < t.size(); ++i) EXPECT_NE(t[i].to_bytes()[0], 127);
}

}  // namespace
