// The addresses that logged in before: a flood of fresh logins pushes out
// only visitors, and members are known again after a restart.
#include <gtest/gtest.h>

#include <string>

#include "korvan/server/core/networks.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::server {
namespace {

using asio::ip::make_address;

// Each i used here gives a different address in a /64 of its own, because i goes into the third
// and fourth groups. The decimal digits are read as hexadecimal, which keeps them distinct.
asio::ip::address fresh_v6(int i) {
  return make_address("2001:db8:" + std::to_string(i / 65536) + ":" + std::to_string(i % 65536) + "::1");
}

TEST(KnownAddresses, AFloodOfFreshLoginsPushesOutVisitorsOnly) {
  KnownAddresses k;
  k.add(make_address("10.0.0.1"), KnownAddresses::Kind::member);
  k.add(make_address("10.0.0.2"));
  k.add(make_address("10.0.0.2"), KnownAddresses::Kind::member);  // became a member
  k.add(make_address("10.0.0.3"));
  // A dual-stack peer is the same address.
  EXPECT_TRUE(k.contains(make_address("::ffff:10.0.0.1")));
  // kMax + 4 visitors are more than the table holds even by themselves, so entries must go. Both
  // members survive though they are older than every fresh visitor.
  for (int i = 0; i < static_cast<int>(KnownAddresses::kMax) + 4; ++i) k.add(fresh_v6(i));
  EXPECT_TRUE(k.contains(make_address("10.0.0.1")));
  EXPECT_TRUE(k.contains(make_address("10.0.0.2")));
  EXPECT_FALSE(k.contains(make_address("10.0.0.3")));
  EXPECT_FALSE(k.contains(fresh_v6(0))) << "the oldest visitor goes first";
  EXPECT_TRUE(k.contains(fresh_v6(KnownAddresses::kMax + 3)));
  // Members alone: the oldest member goes.
  KnownAddresses m;
  // The <= adds kMax + 1 members, one too many, so exactly the first goes and the second stays.
  for (int i = 0; i <= static_cast<int>(KnownAddresses::kMax); ++i) m.add(fresh_v6(i), KnownAddresses::Kind::member);
  EXPECT_FALSE(m.contains(fresh_v6(0)));
  EXPECT_TRUE(m.contains(fresh_v6(1)));
}

TEST(KnownAddresses, MembersLastAddressesAreKnownRightAfterAStart) {
  test::TempDir dir;
  const Bytes ann(32, 1), bo(32, 2);
  {
    // The inner block closes this store before the server opens the same folder.
    auto s = *store::open(dir.path());
    ASSERT_TRUE(store::upsert_member(s, ann, "Ann", 1));
    ASSERT_TRUE(store::upsert_member(s, bo, "Bo", 1));
    ASSERT_TRUE(store::remember_address(s, ann, "10.7.0.1"));
    ASSERT_TRUE(store::remember_address(s, bo, "2001:db8::7"));
  }
  auto clock = std::make_shared<korvan::ManualClock>();
  auto id = identity::Identity::generate();
  // Has to come before the server is built, because id is moved into it.
  auto box = BlackBox::open(id, dir.path(), clock);
  Server server(clock, std::move(id), "Test", std::vector<std::string>{}, *store::open(dir.path(), clock), std::move(box),
                dir.path());
  // Nobody has logged in to this server, so the addresses can only have come from the store.
  server.known_addresses.with([](const KnownAddresses& k) {
    EXPECT_TRUE(k.contains(make_address("10.7.0.1")));
    EXPECT_TRUE(k.contains(make_address("2001:db8::7")));
    EXPECT_FALSE(k.contains(make_address("10.7.0.2")));
  });
}

}  // namespace
}  // namespace korvan::server
