// How the session turns the end-to-end layer's events into notices, ends and view changes.
#include <gtest/gtest.h>

#include "korvan/client/session_parts.hpp"
#include "korvan/testing/e2e_session.hpp"

using namespace korvan;
using namespace korvan::client;
using E = e2e::Event;

namespace {

// Role 1, the default, is the Player of the fixture's role table. Fields not set here, such as the
// identity key, keep their defaults.
proto::UserState person(std::uint32_t session, std::uint32_t channel, std::string name, std::uint32_t role = 1) {
  proto::UserState u;
  u.session = session;
  u.channel = channel;
  u.display_name = std::move(name);
  u.role = role;
  return u;
}

// A logged-in session 5 in Games with Bob beside it, and a view state that has seen this tree
// once. Tests hand events straight to the handler through feed, without passing them through the
// session, and what the front end would get collects in out. The sink holds the fixture's address,
// so a fixture must not be copied or moved.
struct Fixture {
  e2e::testing::LoggedIn li = e2e::testing::logged_in(5);
  detail::ViewState vs;
  std::vector<UiEvent> out;
  EventSink sink = [this](UiEvent e) { out.push_back(std::move(e)); };

  explicit Fixture(std::uint32_t own_rank = 1) {
    proto::ChannelTree tree;
    for (auto [id, name] : {std::pair<std::uint32_t, const char*>{1, "Lobby"}, {2, "Games"}, {3, "Music"}}) {
      proto::Channel c;
      c.id = id;
      c.name = name;
      tree.channels.push_back(c);
    }
    tree.users = {person(5, 2, "me", own_rank), person(8, 2, "Bob")};
    EXPECT_TRUE(li.session.dispatch(proto::Envelope::of(tree)));
    EXPECT_TRUE(li.session.dispatch(proto::Envelope::of(proto::RoleTable{{{1, "Player", "", 0}, {2, "Game Master", "", 0}}, {}, ""})));
    e2e::testing::secure_alone(li, 2);
    // The own entry is sent again with the session's public key, which the entry in the tree did
    // not carry.
    auto me = person(5, 2, "me", own_rank);
    const auto& k = li.session.identity().public_key();
    me.identity_key.assign(k.begin(), k.end());
    EXPECT_TRUE(li.session.dispatch(proto::Envelope::of(me)));
    // Events raised by the setup are thrown away, so the handler sees only what is fed to it. The
    // one ChannelsChanged after this shows it the people already present.
    while (li.session.pop_event()) {
    }
    feed(E::ChannelsChanged{});
  }
  // The time is fixed at 1000, and the outcome is returned for tests that check what the caller is
  // told to do.
  detail::Outcome feed(E::Value v) { return detail::on_e2e_event(vs, li.session, E{std::move(v)}, 1000, sink); }
  std::vector<ev::Notice> notices() const {
    std::vector<ev::Notice> n;
    for (const auto& e : out)
      if (auto* x = std::get_if<ev::Notice>(&e)) n.push_back(*x);
    return n;
  }
};

TEST(ClientE2eEvents, NoticesForPeopleComingGoingAndMoving) {
  Fixture f;
  EXPECT_TRUE(f.notices().empty()) << "people already present are not announced";
  EXPECT_TRUE(f.vs.view_dirty);
  f.vs.view_dirty = false;

  // A change that is neither a move nor a new role redraws the view without a notice.
  auto bob_muted = person(8, 2, "Bob");
  bob_muted.self_mute = true;
  f.feed(E::UserChanged{bob_muted});
  EXPECT_TRUE(f.notices().empty());
  EXPECT_TRUE(f.vs.view_dirty);

  f.feed(E::UserChanged{person(9, 1, "Cid")});     // new
  f.feed(E::UserChanged{person(9, 2, "Cid")});     // into the own channel
  f.feed(E::UserChanged{person(9, 3, "Cid")});     // out of it, to Music
  f.feed(E::UserChanged{person(9, 1, "Cid")});     // between two others: nothing
  f.feed(E::UserChanged{person(5, 2, "me", 2)});   // own rank up
  // The event carries only the session number and Cid was never given to the session itself, so
  // the name in the notice comes from what the view state remembered.
  auto left = f.feed(E::UserLeft{9});
  // Somebody unknown gives no notice, yet the outcome still names session 77 so that the caller
  // can act on it.
  auto nobody = f.feed(E::UserLeft{77});
  // The own channel is Games, which decides the kind: Cid appears in Lobby (connected), enters
  // Games (arrived) and goes on to Music (moved). The step from Music to Lobby touches neither end
  // of it and is missing here.
  const std::vector<ev::Notice> want = {
      {NoticeKind::connected, "Cid", "Lobby", ""}, {NoticeKind::arrived, "Cid", "Games", ""},
      {NoticeKind::moved, "Cid", "Music", ""},     {NoticeKind::role_changed, "", "", "Game Master"},
      {NoticeKind::left, "Cid", "", ""},
  };
  EXPECT_EQ(f.notices(), want);
  EXPECT_EQ(left.kind, detail::Outcome::Kind::user_left);
  EXPECT_EQ(nobody.kind, detail::Outcome::Kind::user_left);
  EXPECT_EQ(nobody.session, 77u);
}

TEST(ClientE2eEvents, WaitingPeopleAreAnnouncedOnlyToThoseWhoAdmit) {
  // Both ranks get the same event; only rank 2 may see a notice, which has the name but no
  // channel.
  for (std::uint32_t rank : {1u, 2u}) {
    Fixture f(rank);
    auto w = person(20, 1, "Newbie", 0);
    w.waiting = true;
    f.feed(E::UserChanged{w});
    EXPECT_EQ(f.notices().size(), rank > 1 ? 1u : 0u) << rank;
    if (rank > 1) {
      EXPECT_EQ(f.notices()[0], (ev::Notice{NoticeKind::waiting, "Newbie", "", ""}));
    }
  }
}

// The join after login goes out once the tree shows the own rank, and only
// for a rank that may switch channels: a Spectator's would only be refused.
TEST(ClientE2eEvents, TheJoinAfterLoginFollowsTheOwnRanksRight) {
  for (auto [rank, joins] : {std::pair<std::uint32_t, std::size_t>{0, 0}, {1, 1}, {2, 1}}) {
    SCOPED_TRACE(rank);
    e2e::testing::LoggedIn li = e2e::testing::logged_in(5);
    detail::ViewState vs;
    vs.join_channel = 3;
    EventSink sink = [](UiEvent) {};
    std::vector<std::uint32_t> sent;
    // Empties the outgoing queue and keeps the channel of each Join; other messages are dropped.
    auto drain = [&] {
      while (auto e = li.session.pop_outgoing())
        if (e->body)
          if (auto* j = std::get_if<proto::Join>(&*e->body)) sent.push_back(j->channel);
    };
    drain();
    detail::on_e2e_event(vs, li.session, E{E::LoggedIn{5, "Srv"}}, 1000, sink);
    drain();
    EXPECT_TRUE(sent.empty()) << "the rank is not known before the tree";
    proto::ChannelTree tree;
    for (std::uint32_t id : {1u, 3u}) {
      proto::Channel c;
      c.id = id;
      c.name = "c" + std::to_string(id);
      tree.channels.push_back(c);
    }
    tree.users = {person(5, 1, "me", rank)};
    EXPECT_TRUE(li.session.dispatch(proto::Envelope::of(tree)));
    while (li.session.pop_event()) {
    }
    // The tree is reported twice, since a join that is not marked as done would go out again: sent
    // would then be 3, 3 instead of a single 3.
    for (int i = 0; i < 2; ++i) detail::on_e2e_event(vs, li.session, E{E::ChannelsChanged{}}, 1000, sink);
    drain();
    // The parentheses matter: this is `joins` copies of 3, so an empty list for rank 0.
    EXPECT_EQ(sent, std::vector<std::uint32_t>(joins, 3u));
  }
}

TEST(ClientE2eEvents, RejectionsEndAndStatsMarkTheViewOnce) {
  Fixture f;
  // Code 514 has an end reason of its own, while 516 ends as a plain rejection. The server's text
  // is passed on as the detail.
  auto wrong = f.feed(E::Rejected{514, "wrong password"});
  EXPECT_EQ(wrong.kind, detail::Outcome::Kind::end);
  EXPECT_EQ(wrong.end.reason, EndReason::password_wrong);
  EXPECT_EQ(wrong.end.detail, "wrong password");
  EXPECT_EQ(f.feed(E::Rejected{516, "banned"}).end.reason, EndReason::rejected);

  f.vs.view_dirty = false;
  f.feed(E::PeerStats{8, 30, 25});
  EXPECT_TRUE(f.vs.view_dirty);
  f.vs.view_dirty = false;
  // The same figures again must not mark the view, or each repeated report would cause a redraw
  // with nothing new in it.
  f.feed(E::PeerStats{8, 30, 25});
  EXPECT_FALSE(f.vs.view_dirty);

  // The link goes back to the caller as an outcome; the sink must not see it.
  EXPECT_EQ(f.feed(E::DirectLink{"korvan://x/"}).kind, detail::Outcome::Kind::direct_link);
  for (const auto& e : f.out) EXPECT_FALSE(std::holds_alternative<ev::DirectLink>(e)) << "kept from the front end";
}

}  // namespace
