/*
 * Pins the limits on login attempts and connections: failure tables keyed by address, the guard
 * for relayed logins and the sliding connection window. The check functions look at recorded
 * failures alone. The reserve functions also count attempts in flight, and a matching settle call
 * then turns the attempt into a failure or gives its place back. State sits in local tables and
 * time in a ManualClock, so a window ends only when a test advances the clock.
 */
#include <gtest/gtest.h>

#include "korvan/server/core/limits.hpp"

namespace korvan::limits {
namespace {

using namespace std::chrono_literals;
using V = Verdict;

TEST(FailureTable, FiveFailuresRefuseUntilTheWindowOfTheFirstEnds) {
  korvan::ManualClock clock;
  auto t = login_guard();
  for (int i = 0; i < 4; ++i) note_ip_failure(t, "10.0.0.1", clock);
  EXPECT_EQ(check_ip(t, "10.0.0.1", clock), V::allowed);  // the fifth attempt
  note_ip_failure(t, "10.0.0.1", clock);
  EXPECT_EQ(check_ip(t, "10.0.0.1", clock), V::refused);
  clock.advance(59s);
  note_ip_failure(t, "10.0.0.1", clock);  // does not lengthen the wait
  EXPECT_EQ(check_ip(t, "10.0.0.1", clock), V::refused);
  // Now 60 s after the first failure. Had the failure at 59 s restarted the window, the address
  // would be refused until 119 s.
  clock.advance(1s);
  EXPECT_EQ(check_ip(t, "10.0.0.1", clock), V::allowed);
  note_ip_failure(t, "10.0.0.1", clock);
  EXPECT_EQ(t.records.at("10.0.0.1").count, 1u);  // starts anew
}

TEST(FailureTable, AddressesAreSeparateKeys) {
  korvan::ManualClock clock;
  // The same limit of five as the login guard, but with a window of 900 s, checked one second
  // before its end and at it.
  auto t = remote_admin_guard();
  for (int i = 0; i < 5; ++i) note_ip_failure(t, "::1", clock);
  EXPECT_EQ(check_ip(t, "::1", clock), V::refused);
  EXPECT_EQ(check_ip(t, "127.0.0.1", clock), V::allowed);
  clock.advance(899s);
  EXPECT_EQ(check_ip(t, "::1", clock), V::refused);
  clock.advance(1s);
  EXPECT_EQ(check_ip(t, "::1", clock), V::allowed);
}

// Many addresses of one network guess side by side: together they get the
// network's own limit of checks, each no more than its own five, and other
// networks are not touched.
TEST(FailureTable, ANetworkGetsNoMoreGuessesThanItsOwnLimit) {
  struct Case {
    const char* name;
    std::string (*address)(int i);
    std::string other_network;
  } cases[] = {
      {"IPv6 /64", [](int i) { return "2001:db8:1:2::" + std::to_string(i + 1); }, "2001:db8:1:3::1"},
      {"IPv4 /24", [](int i) { return "10.9.8." + std::to_string(i + 1); }, "10.9.9.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvan::ManualClock clock;
    auto t = login_guard();
    std::uint32_t checks = 0;
    // Six rounds are one more than the five failures an address may have. Without the network's
    // limit, 40 addresses would get 40 x 5 = 200 checks through.
    for (int round = 0; round < 6; ++round)
      for (int i = 0; i < 40; ++i) {
        // A refused attempt reserved nothing, so it must not be settled.
        if (reserve_ip(t, c.address(i), clock) != V::allowed) continue;
        ++checks;
        settle_ip(t, c.address(i), true, clock);
      }
    EXPECT_EQ(checks, t.network_max);
    EXPECT_EQ(check_ip(t, c.address(39), clock), V::refused);
    EXPECT_EQ(reserve_ip(t, c.other_network, clock), V::allowed);
    clock.advance(60s);
    EXPECT_EQ(check_ip(t, c.address(39), clock), V::allowed);
  }
}

TEST(RelayGuard, FortyFailuresPausePasswordLoginsButNotInvites) {
  korvan::ManualClock clock;
  RelayGuard g;
  // The ports all differ, so each guest has a single failure and its own limit of five plays no
  // part. Only the relay-wide count grows.
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(note_relay_failure(g, "1.2.3.4:" + std::to_string(1000 + i), clock));
  // The return value turns true with the forty-first failure, although forty are already enough
  // for check_relay() to refuse password logins.
  EXPECT_TRUE(note_relay_failure(g, "1.2.3.4:2000", clock));
  EXPECT_EQ(check_relay(g, "1.2.3.4:3000", false, clock), V::refused);
  EXPECT_EQ(check_relay(g, "1.2.3.4:3000", true, clock), V::allowed);
  clock.advance(900s);
  EXPECT_EQ(check_relay(g, "1.2.3.4:3000", false, clock), V::allowed);
}

TEST(RelayGuard, PortTellsGuestsApartAndTheHourTableHoldsTen) {
  korvan::ManualClock clock;
  RelayGuard g;
  for (int i = 0; i < 5; ++i) note_relay_failure(g, "5.5.5.5:1", clock);
  // The guest's own limit also holds for invites, unlike the relay-wide pause.
  EXPECT_EQ(check_relay(g, "5.5.5.5:1", true, clock), V::refused);
  EXPECT_EQ(check_relay(g, "5.5.5.5:2", true, clock), V::allowed);
  clock.advance(60s);
  EXPECT_EQ(check_relay(g, "5.5.5.5:1", true, clock), V::allowed);
  // The first five came at 0 s and these at 60 s. At 120 s both short windows are over, and it is
  // the hour's total of ten that refuses.
  for (int i = 0; i < 5; ++i) note_relay_failure(g, "5.5.5.5:1", clock);
  clock.advance(60s);
  EXPECT_EQ(check_relay(g, "5.5.5.5:1", true, clock), V::refused);  // ten within the hour
}

// The windows run on the monotonic clock: a wall clock stepped back an hour
// neither lengthens a block nor the relay-wide pause.
TEST(FailureTable, AWallClockSetBackKeepsNobodyOut) {
  korvan::ManualClock clock;
  auto t = login_guard();
  RelayGuard g;
  for (int i = 0; i < 5; ++i) note_ip_failure(t, "10.0.0.1", clock);
  for (int i = 0; i < 40; ++i) note_relay_failure(g, "1.2.3.4:" + std::to_string(1000 + i), clock);
  EXPECT_EQ(check_ip(t, "10.0.0.1", clock), V::refused);
  EXPECT_EQ(check_relay(g, "1.2.3.4:3000", false, clock), V::refused);
  clock.set_wall_ms(clock.unix_ms() - 3'600'000);
  clock.advance(60s);
  EXPECT_EQ(check_ip(t, "10.0.0.1", clock), V::allowed);
  // 60 + 840 = 900 s on the monotonic clock, the full length of the relay-wide pause.
  clock.advance(840s);
  EXPECT_EQ(check_relay(g, "1.2.3.4:3000", false, clock), V::allowed);
}

// Attempts in flight never refuse: the one that would need them to fail
// waits, and what they settle into decides.
TEST(FailureTable, ReservedAttemptsMakeTheNextWaitNotFail) {
  korvan::ManualClock clock;
  auto t = login_guard();
  // Three failures and the two reservations below make five, so the third reservation has to wait.
  for (int i = 0; i < 3; ++i) note_ip_failure(t, "10.0.0.1", clock);
  EXPECT_EQ(reserve_ip(t, "10.0.0.1", clock), V::allowed);
  EXPECT_EQ(reserve_ip(t, "10.0.0.1", clock), V::allowed);
  EXPECT_EQ(reserve_ip(t, "10.0.0.1", clock), V::wait);
  EXPECT_EQ(check_ip(t, "10.0.0.1", clock), V::allowed);  // failures alone
  // Settled without a failure, this frees one place: three failures and one in flight let one more
  // in. When the remaining two both fail, the count reaches five and the answer changes from wait
  // to refused.
  settle_ip(t, "10.0.0.1", false, clock);
  EXPECT_EQ(reserve_ip(t, "10.0.0.1", clock), V::allowed);
  settle_ip(t, "10.0.0.1", true, clock);
  settle_ip(t, "10.0.0.1", true, clock);
  EXPECT_EQ(reserve_ip(t, "10.0.0.1", clock), V::refused);
}

TEST(RelayGuard, FortyRelayLoginsInFlightMakeOthersWaitNotFail) {
  korvan::ManualClock clock;
  RelayGuard g;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(reserve_relay(g, "1.2.3.4:" + std::to_string(1000 + i), false, clock), V::allowed);
  EXPECT_EQ(reserve_relay(g, "1.2.3.4:3000", false, clock), V::wait);
  EXPECT_EQ(reserve_relay(g, "1.2.3.4:3001", true, clock), V::allowed);  // an invite is no password login
  // None of the forty has failed yet, so a check that ignores reservations still allows the login.
  EXPECT_EQ(check_relay(g, "1.2.3.4:3000", false, clock), V::allowed);
  // Brings the password logins in flight from 40 to 39, which lets the waiting one in.
  EXPECT_FALSE(settle_relay(g, "1.2.3.4:1000", false, clock));
  EXPECT_FALSE(settle_relay(g, "1.2.3.4:3001", false, clock));
  EXPECT_EQ(reserve_relay(g, "1.2.3.4:3000", false, clock), V::allowed);
}

TEST(ConnectionWindow, RefusedConnectionsAreNotCounted) {
  korvan::ManualClock clock;
  ConnectionWindow w;
  // Admits connections at 0, 1, ... 19 s and leaves the clock at 20 s.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(allow_connection(w, 20, clock), V::allowed);
    clock.advance(1s);
  }
  EXPECT_EQ(allow_connection(w, 20, clock), V::refused);
  EXPECT_EQ(allow_connection(w, 20, clock), V::refused);
  EXPECT_EQ(w.admitted.size(), 20u);
  clock.advance(40s);  // the first is 60 s old now
  EXPECT_EQ(allow_connection(w, 20, clock), V::allowed);
  // At 60 s only the connection from 0 s has left the window. The one from 1 s is 59 s old and
  // still counts, so a single place opened.
  EXPECT_EQ(allow_connection(w, 20, clock), V::refused);
}

}  // namespace
}  // namespace korvan::limits
