/*
 * Checks how the session's channels, users and roles become the view that a front end shows.
 * Messages are dispatched into a logged-in session, and `session_user_view` then combines its
 * state with the local `ViewState` and a volume lookup. The channels come out as one flat list in
 * which `depth` carries the tree.
 */
#include <gtest/gtest.h>

#include "korvan/client/session_parts.hpp"
#include "korvan/testing/e2e_session.hpp"

using namespace korvan;
using namespace korvan::client;

namespace {

proto::Channel channel(std::uint32_t id, std::uint32_t parent, std::string name, std::uint32_t order) {
  proto::Channel c;
  c.id = id;
  c.parent = parent;
  c.name = std::move(name);
  c.order = order;
  return c;
}

// Without a key the user gets no fingerprint in the view.
proto::UserState user(std::uint32_t session, std::uint32_t ch, std::string name, Bytes key = {}) {
  proto::UserState u;
  u.session = session;
  u.channel = ch;
  u.display_name = std::move(name);
  u.identity_key = std::move(key);
  return u;
}

Bytes key_of(const identity::Identity& id) { return Bytes(id.public_key().begin(), id.public_key().end()); }

TEST(ClientView, TreeOrderUsersAndOwnState) {
  auto li = e2e::testing::logged_in(5);
  auto& s = li.session;
  const auto bob = identity::Identity::generate();
  proto::ChannelTree tree;
  // Same order: by id. Channel 9's parent is gone, so it is a root.
  tree.channels = {channel(1, 0, "Lobby", 0), channel(4, 1, "B", 2), channel(3, 1, "A", 2), channel(6, 3, "A1", 0),
                   channel(9, 42, "Orphan", 1)};
  // Session 5 is the one logged in above, so "me" is the own user. The names are given out of
  // order to show the sorting.
  tree.users = {user(5, 3, "me", key_of(s.identity())), user(8, 3, "bob", key_of(bob)), user(6, 3, "alice"),
                user(2, 3, "Alice"), user(11, 1, "waiting one")};
  tree.users.back().waiting = true;
  ASSERT_TRUE(s.dispatch(proto::Envelope::of(tree)));
  ASSERT_TRUE(s.dispatch(proto::Envelope::of(proto::RoleTable{{{0, "Spectator", "", 0}, {1, "Player", "", 0x4}, {3, "Final Boss", "", 0}}, {}, ""})));

  detail::ViewState vs;
  vs.self_deaf = true;
  // Round trip in milliseconds, then loss in tenths of a percent: 25 shows as 2.5.
  vs.peer_stats[8] = {40, 25};
  auto v = detail::session_user_view(vs, s, [&](std::string_view fp) {
    return fp == identity::fingerprint(bob.public_key()) ? 0.5f : 1.0f;
  });
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
  for (const auto& c : v.channels) order.emplace_back(c.id, c.depth);
  // Depth first: 3 and 4 share order 2 under channel 1, so the lower id goes first, and 6 follows
  // its parent 3 before 4 has its turn. The orphan 9 comes last at depth 0, because its order 1 is
  // above the Lobby's 0.
  EXPECT_EQ(order, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}, {3, 1}, {6, 2}, {4, 1}, {9, 0}}));

  const auto& a = v.channels[1].users;
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].name, "Alice");
  EXPECT_EQ(a[1].name, "alice");
  EXPECT_EQ(a[2].name, "bob");
  EXPECT_EQ(a[3].name, "me");
  EXPECT_EQ(a[2].volume, 0.5f);
  EXPECT_EQ(a[2].rtt_ms, 40u);
  EXPECT_EQ(a[2].loss_pct, 2.5f);
  EXPECT_EQ(a[2].short_, a[2].fingerprint.substr(0, 10));
  EXPECT_FALSE(a[2].safety.empty());
  EXPECT_FALSE(a[1].rtt_ms);
  EXPECT_TRUE(a[1].fingerprint.empty()) << "no valid key";
  EXPECT_TRUE(a[3].me);
  EXPECT_TRUE(a[3].mute) << "deafened shows as muted";
  // There is nothing to compare with oneself, so the own entry has no safety text, unlike bob's.
  EXPECT_TRUE(a[3].safety.empty());
  EXPECT_TRUE(v.mute && v.deaf);
  ASSERT_EQ(v.waiting.size(), 1u);
  EXPECT_EQ(v.waiting[0].session, 11u);
  EXPECT_EQ(v.channels[0].users.size(), 1u) << "a waiting person is listed in their channel too";
  EXPECT_FALSE(v.floor);

  // Ranks without rights in the table show their defaults; rank 3 has all.
  ASSERT_EQ(v.roles.size(), 3u);
  // Rank 0 has rights 0 in the table and shows its default 0x18, while rank 1 keeps the 0x4 it was
  // given. Rank 3 also has 0 there, yet lists all 19 rights.
  EXPECT_EQ(v.roles[0].rights, proto::Rights::names({0x18}));
  EXPECT_EQ(v.roles[1].rights, proto::Rights::names({0x4}));
  EXPECT_EQ(v.roles[2].rights.size(), 19u);
}

}  // namespace
