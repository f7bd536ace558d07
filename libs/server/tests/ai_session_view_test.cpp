// The AI's rules read from a logged-in end-to-end session: who is present in
// its channel, and who may ask with the rights the session computes.
#include <gtest/gtest.h>

#include "korvan/server/ai/memory.hpp"
#include "korvan/server/ai/prompt.hpp"
#include "korvan/server/ai/questions.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/testing/e2e_session.hpp"

namespace korvan::ai {
namespace {

proto::UserState person(std::uint32_t session, std::uint32_t channel, std::uint8_t key, std::uint32_t role,
                        bool bot = false) {
  proto::UserState u;
  u.session = session;
  u.channel = channel;
  u.display_name = "p" + std::to_string(session);
  u.identity_key = Bytes(32, key);
  u.role = role;
  u.bot = bot;
  return u;
}

// The AI is session 42 in channel 3; a person and another bot share it,
// someone else sits in channel 4. Rank 1 carries the bot right, rank 0 none.
e2e::testing::LoggedIn ai_in_channel() {
  auto s = e2e::testing::logged_in(42);
  proto::ChannelTree tree;
  for (std::uint32_t id : {1u, 3u, 4u}) {
    proto::Channel c;
    c.id = id;
    c.parent = id == 1 ? 0 : 1;
    c.name = id == 1 ? "Lobby" : "Room " + std::to_string(id);
    tree.channels.push_back(c);
  }
  tree.users = {person(42, 3, 0xA1, 1, true), person(5, 3, 5, 0), person(6, 3, 6, 1, true), person(7, 4, 7, 1),
                person(8, 3, 8, 1)};
  (void)s.session.dispatch(proto::Envelope::of(tree));
  proto::RoleTable roles;
  roles.roles = {proto::RoleInfo{0, "Spectator", "#fff", 0},
                 proto::RoleInfo{1, "Player", "#fff", proto::Rights{}.with(proto::Right::bot).bits}};
  (void)s.session.dispatch(proto::Envelope::of(roles));
  return s;
}

TEST(AiSessionView, PresenceCountsThePeopleOfTheOwnChannelOnly) {
  auto s = ai_in_channel();
  AiMemory m(1000);
  memory::note_presence(m, s.session, 1001);
  EXPECT_EQ(m.presence.size(), 2u);  // 5 and 8; not the bots, not channel 4
  EXPECT_TRUE(m.presence[Bytes(32, 5)].present);
  EXPECT_TRUE(m.presence[Bytes(32, 8)].present);

  const auto before = e2e::testing::logged_in(0);
  AiMemory none(1000);
  memory::note_presence(none, before.session, 1001);
  EXPECT_TRUE(none.presence.empty());

  const auto view = prompt::view_of(s.session);
  EXPECT_EQ(view.own_channel, 3u);
  EXPECT_EQ(bot::channel_path(s.session, 3), "Lobby/Room 3");
}

TEST(AiSessionView, AdmissionUsesTheSessionsRights) {
  auto s = ai_in_channel();
  AiContext context;
  context.settings.min_rank = 2;
  context.settings.language = "en";
  auto clock = std::make_shared<ManualClock>();
  context.clock = clock;
  auto ask = [&](std::uint32_t session) {
    bot::Question q;
    q.session = session;
    return bot::admit(context, s.session, q);
  };
  using O = bot::Admission::Outcome;
  EXPECT_EQ(ask(8).outcome, O::Admitted);  // rank 1 below 2, but the role grants the bot right
  const auto refused = ask(5);
  EXPECT_EQ(refused.outcome, O::Refused);
  EXPECT_EQ(refused.refusal, "Your role cannot ask the AI on this server.");
  EXPECT_EQ(ask(99).outcome, O::Dropped);
  EXPECT_EQ(bot::session_of_key(s.session, Bytes(32, 7)), 7u);
}

}  // namespace
}  // namespace korvan::ai
