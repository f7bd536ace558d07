// The places before login, as an attacker would try them: networks flooding
// from every side, known people inside an attacked network, friends behind
// one router, and connections that stop after their Hello.
#include "korvan/net/places.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvan::net {
namespace {

using namespace std::chrono_literals;
using asio::ip::address;
using asio::ip::make_address;

const TimePoint t0{std::chrono::hours(1)};

// Takes places for `from` in turn, as a flood does, until none of them gets
// one more; gives what each holds.
std::vector<std::size_t> flood(Places& p, const std::vector<address>& from, TimePoint now = t0) {
  std::vector<std::size_t> got(from.size(), 0);
  for (bool any = true; any;) {
    any = false;
    for (std::size_t i = 0; i < from.size(); ++i)
      if (p.take(from[i], false, now).held()) {
        ++got[i];
        any = true;
      }
  }
  return got;
}

struct Family {
  const char* name;
  // The address of host h in network n of block b.
  std::string (*at)(int b, int n, int h);
};
const Family kFamilies[] = {
    {"IPv4: /16, /24", [](int b, int n, int h) { return "10." + std::to_string(b) + "." + std::to_string(n) + "." + std::to_string(h); }},
    {"IPv6: /48, /64",
     [](int b, int n, int h) { return "2001:db8:" + std::to_string(b) + ":" + std::to_string(n) + "::" + std::to_string(h); }},
};

// Two networks in each of three blocks flood the places; a client of a
// fourth block still finds one, and so does one of a fifth after it.
TEST(Places, SixAddressesInThreeBlocksLeaveANewcomerItsPlace) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    Places p;
    std::vector<address> crowd;
    for (int b = 1; b <= 3; ++b)
      for (int n = 1; n <= 2; ++n) crowd.push_back(make_address(f.at(b, n, 1)));
    const auto got = flood(p, crowd);
    // Each block holds its fair part, give or take a place per network.
    for (int b = 1; b < 3; ++b)
      EXPECT_NEAR(static_cast<double>(got[2 * b] + got[2 * b + 1]), static_cast<double>(got[0] + got[1]), 2.0);
    EXPECT_TRUE(p.take(make_address(f.at(4, 1, 1)), false, t0).held());
    EXPECT_TRUE(p.take(make_address(f.at(5, 1, 1)), false, t0).held());
    // The crowd itself is still refused.
    for (const auto& a : crowd) EXPECT_FALSE(p.take(a, false, t0).held());
  }
}

// Twenty networks of one block, then strangers of its other networks, fill
// everything that block may hold: one who logged in before still finds a
// kept place, inside the crowd's networks or beside them.
TEST(Places, AKnownAddressOfAFullBlockFindsItsKeptPlace) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    Places p;
    std::vector<address> crowd;
    for (int n = 1; n <= 20; ++n)
      for (int h = 1; h <= 4; ++h) crowd.push_back(make_address(f.at(7, n, h)));
    flood(p, crowd);
    int n = 21;
    while (p.take(make_address(f.at(7, n, 1)), false, t0).held()) ++n;
    EXPECT_FALSE(p.take(make_address(f.at(7, 1, 50)), false, t0).held());
    EXPECT_TRUE(p.take(make_address(f.at(8, 1, 1)), false, t0).held()) << "another block";
    for (int n = 30; n < 34; ++n) EXPECT_TRUE(p.take(make_address(f.at(7, n, 2)), true, t0).held()) << n;
    // Known people inside the crowd's own networks, too.
    EXPECT_TRUE(p.take(make_address(f.at(7, 1, 9)), true, t0).held());
  }
}

// A flood of known addresses from one network takes only that network's
// part of the kept places: known people elsewhere still find theirs.
TEST(Places, OneKnownNetworkTakesOnlyItsPartOfTheKeptPlaces) {
  Places p;
  std::vector<address> crowd;
  for (int h = 1; h <= 40; ++h) crowd.push_back(make_address("10.1.1." + std::to_string(h)));
  flood(p, crowd);  // strangers first: the open places
  std::size_t kept = 0;
  while (p.take(make_address("10.1.1.1"), true, t0).held()) ++kept;
  EXPECT_LT(kept, PlaceRules{}.kept);
  for (int n = 2; n <= 5; ++n) EXPECT_TRUE(p.take(make_address("10.9." + std::to_string(n) + ".1"), true, t0).held());
}

// Friends behind one router: one address alone takes every place but the
// newcomers' reserve, and a place given back is taken again.
TEST(Places, OneAddressAloneTakesEveryPlaceNoOtherNetworkWants) {
  for (bool known : {false, true}) {
    SCOPED_TRACE(known ? "known" : "stranger");
    Places p;
    std::vector<Places::Ticket> held;
    for (;;) {
      auto t = p.take(make_address("192.168.1.10"), known, t0);
      if (!t.held()) break;
      held.push_back(t);
    }
    EXPECT_GE(held.size(), 200u);
    p.give_back(held.front());
    EXPECT_FALSE(held.front().held());
    EXPECT_TRUE(p.take(make_address("192.168.1.10"), known, t0).held());
    EXPECT_TRUE(p.take(make_address("192.168.2.1"), false, t0).held()) << "a neighbour";
    EXPECT_TRUE(p.take(make_address("172.16.1.1"), false, t0).held());
  }
}

// A block that came first and took all it could gives way as its places age:
// re-taking them, it ends up with no more than the others' part, and every
// newcomer network finds room.
TEST(Places, ACrowdThatCameFirstShrinksToItsFairPartAsItsPlacesAge) {
  Places p;
  const std::vector<address> first{make_address("10.1.1.1")};
  const std::vector<address> later{make_address("10.2.1.1"), make_address("10.3.1.1")};
  std::vector<std::vector<Places::Ticket>> tickets(3);
  auto take_all = [&](TimePoint now) {
    for (bool any = true; any;) {
      any = false;
      for (std::size_t i = 0; i < 3; ++i) {
        auto t = p.take(i == 0 ? first[0] : later[i - 1], false, now);
        if (t.held()) {
          tickets[i].push_back(t);
          any = true;
        }
      }
    }
  };
  for (;;) {
    auto t = p.take(first[0], false, t0);
    if (!t.held()) break;
    tickets[0].push_back(t);
  }
  take_all(t0);
  EXPECT_GT(tickets[0].size(), 3 * tickets[1].size());
  // Each round, what is overdue is let go and the crowd tries again.
  TimePoint now = t0;
  for (int round = 0; round < 6; ++round) {
    now += PlaceRules{}.patience;
    std::vector<Places::Ticket> due;
    for (auto& ts : tickets)
      for (auto& t : ts)
        if (p.overdue(t, now)) due.push_back(t);
    for (auto& ts : tickets) std::erase_if(ts, [&](Places::Ticket& t) { return p.overdue(t, now); });
    for (auto& t : due) p.give_back(t);
    take_all(now);
  }
  EXPECT_NEAR(static_cast<double>(tickets[0].size()), static_cast<double>(tickets[1].size()), 1.0);
  EXPECT_NEAR(static_cast<double>(tickets[2].size()), static_cast<double>(tickets[1].size()), 1.0);
  for (int b = 10; b < 20; ++b) EXPECT_TRUE(p.take(make_address("10." + std::to_string(b) + ".1.1"), false, now).held());
}

// Under pressure a holder that has not settled (Hello sent, no Auth) is
// overdue after its patience; one that settled is not, and without pressure
// nobody is.
TEST(Places, UnsettledPlacesAgeOutOnlyUnderPressure) {
  Places p;
  const auto quiet = p.take(make_address("10.5.5.5"), false, t0);
  const auto settled = p.take(make_address("10.5.5.6"), false, t0);
  p.settle(settled);
  const auto late = t0 + PlaceRules{}.patience;
  EXPECT_FALSE(p.overdue(quiet, late)) << "no pressure";
  std::vector<address> crowd;
  for (int b = 1; b <= 30; ++b) crowd.push_back(make_address("10." + std::to_string(b) + ".1.1"));
  flood(p, crowd, late);
  ASSERT_TRUE(p.under_pressure());
  EXPECT_FALSE(p.overdue(quiet, late - 1ms));
  EXPECT_TRUE(p.overdue(quiet, late));
  EXPECT_FALSE(p.overdue(settled, late + 1h));
}

}  // namespace
}  // namespace korvan::net
