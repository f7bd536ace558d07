// Login, request ids, the outgoing queue and the handling of server messages.
#include <gtest/gtest.h>

#include "e2e_fake_server.hpp"

using namespace korvan;
using namespace korvan::e2e;
using korvan::e2e::testing::FakeServer;

namespace {

// A session driven by hand, with no server behind it: a test feeds it envelopes and then drains
// its two queues. Members are built in the order of their declaration, so s has to stay last
// because its initialiser reads id, server and binding. The identity behind the server key is
// thrown away at once; binding is kept, so that a test can check the login proof against it.
struct Bare {
  identity::Identity id = identity::Identity::generate();
  identity::PublicKey server = *identity::parse_public_key(identity::Identity::generate().public_key());
  crypto::Key32 binding = crypto::random_key32();
  Session s = *Session::create(id, SessionConfig{"Ann", "desktop", "1.2.3", "pw", std::nullopt}, server, binding);

  // Empties the queue of outgoing envelopes, so the next call returns only what was queued in
  // between. Tests also call it just to discard what an earlier step queued.
  std::vector<proto::Envelope> take() {
    std::vector<proto::Envelope> out;
    while (auto e = s.pop_outgoing()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<Event> events() {
    std::vector<Event> out;
    while (auto e = s.pop_event()) out.push_back(std::move(*e));
    return out;
  }
  // Goes through dispatch and expects success, so a message that should be refused has to be
  // dispatched directly. A failed ASSERT leaves only this function, and the calling test runs on.
  // The default id 0 marks a message that answers no request.
  void feed(proto::Body body, std::uint32_t id = 0) { ASSERT_TRUE(s.dispatch(proto::Envelope{id, std::move(body)})); }
  // Ids 1 and 2 are those of our Hello and Auth, which these two messages answer. Both queues are
  // emptied at the end, so a test sees only what it causes itself. With wait set, the session
  // stops at AwaitAdmission instead of Admitted.
  void login(bool wait = false) {
    proto::ServerHello hello;
    hello.challenge = Bytes(32, 7);
    feed(hello, 1);
    proto::AuthResult ar;
    ar.session = 42;
    ar.waiting_for_admit = wait;
    feed(ar, 2);
    take();
    events();
  }
};

TEST(E2eSession, NewSessionQueuesOnlyTheHello) {
  Bare b;
  auto out = b.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].request_id, 1u);
  const auto* hello = out[0].get<proto::Hello>();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->minor, 0u);
  EXPECT_EQ(hello->client, "desktop");
  EXPECT_EQ(hello->client_version, "1.2.3");
  EXPECT_EQ(hello->caps, (std::vector<std::string>{"voice", "chat", "whisper"}));
  EXPECT_EQ(hello->locale, "");
  EXPECT_EQ(b.s.next_request_id(), 2u);
  EXPECT_EQ(b.s.login_state(), LoginState::AwaitServerHello);
}

// Zero is kept for unnumbered messages, so the counter steps over it: after 4294967295 comes 1,
// and a counter started at 0 also hands out 1 first.
TEST(E2eSession, RequestIdsWrapPastZero) {
  RequestCounter c(4294967295u);
  EXPECT_EQ(c.take(), 4294967295u);
  EXPECT_EQ(c.take(), 1u);
  EXPECT_EQ(c.take(), 2u);
  EXPECT_EQ(RequestCounter(0).take(), 1u);
}

// Walks one session through its login states in order: AwaitServerHello, AwaitAuthResult,
// AwaitAdmission, Admitted.
TEST(E2eSession, LoginProofAndStateSteps) {
  Bare b;
  b.take();
  proto::ServerHello hello;
  hello.name = "LAN party";
  hello.server_version = "2.0";
  // 24 bytes here against 32 in login(): the proof has to cover the challenge at the length it
  // came in.
  hello.challenge = Bytes(24, 9);
  b.feed(hello, 1);
  auto out = b.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].request_id, 2u);
  const auto* auth = out[0].get<proto::Auth>();
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->display_name, "Ann");
  EXPECT_EQ(auth->password, "pw");
  EXPECT_EQ(auth->invite_code, "");
  EXPECT_EQ(Bytes(auth->identity_key), Bytes(b.id.public_key().begin(), b.id.public_key().end()));
  auto key = *identity::parse_public_key(auth->identity_key);
  // The key is taken from the message itself, as a server would do it; the comparison above has
  // already tied it to our identity. The proof covers both the challenge and the binding of this
  // connection.
  EXPECT_TRUE(identity::verify_auth(key, hello.challenge, b.binding, auth->signature));
  EXPECT_EQ(b.s.server_name(), "LAN party");
  EXPECT_EQ(b.s.server_version(), "2.0");
  EXPECT_EQ(b.s.login_state(), LoginState::AwaitAuthResult);

  // A second ServerHello is refused and queues no second Auth.
  auto again = b.s.dispatch(proto::Envelope::of(hello, 0));
  // Called without feed, since feed would fail the test on the error that is wanted here.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "unexpected ServerHello");
  EXPECT_TRUE(b.take().empty());

  // Before admission sends already work; a later AuthResult admits.
  proto::AuthResult wait;
  wait.session = 7;
  wait.waiting_for_admit = true;
  b.feed(wait, 2);
  auto ev = b.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].get<Event::WaitingForAdmit>());
  EXPECT_EQ(b.s.login_state(), LoginState::AwaitAdmission);
  b.s.send_kick(9, "spam");
  auto kicked = b.take();
  ASSERT_EQ(kicked.size(), 1u);
  EXPECT_EQ(*kicked[0].get<proto::Kick>(), (proto::Kick{9, "spam", false}));

  proto::AuthResult admit;
  admit.session = 7;
  admit.direct_link = "korvan://direct";
  // Sent unnumbered, as request 2 has had its answer. The session accepts it because of its state,
  // AwaitAdmission, and not because of an id.
  b.feed(admit);
  ev = b.events();
  // LoggedIn has to come before DirectLink. Its server name was remembered from the ServerHello,
  // since this AuthResult carries none.
  ASSERT_EQ(ev.size(), 2u);
  ASSERT_TRUE(ev[0].get<Event::LoggedIn>());
  EXPECT_EQ(ev[0].get<Event::LoggedIn>()->session, 7u);
  EXPECT_EQ(ev[0].get<Event::LoggedIn>()->server_name, "LAN party");
  ASSERT_TRUE(ev[1].get<Event::DirectLink>());
  EXPECT_EQ(ev[1].get<Event::DirectLink>()->link, "korvan://direct");
  EXPECT_EQ(b.s.login_state(), LoginState::Admitted);
}

TEST(E2eSession, AuthResultOnlyWhileLoggingIn) {
  // Before our Auth went out, and after admission, an AuthResult changes nothing.
  Bare b;
  proto::AuthResult ar;
  ar.session = 5;
  b.feed(ar);
  EXPECT_EQ(b.s.login_state(), LoginState::AwaitServerHello);
  // 0 means that no session number has been assigned yet.
  EXPECT_EQ(b.s.own_session(), 0u);
  EXPECT_TRUE(b.events().empty());

  b.login();
  ar.session = 99;
  ar.waiting_for_admit = true;
  // An AuthResult at the wrong time is ignored and dispatch still succeeds, unlike a second
  // ServerHello, which gives an error. The 99 must not replace the 42 from the login.
  b.feed(ar);
  EXPECT_EQ(b.s.login_state(), LoginState::Admitted);
  EXPECT_EQ(b.s.own_session(), 42u);
  EXPECT_TRUE(b.events().empty());
}

// In AwaitServerHello a send is dropped and not kept for later. Nothing reports this to the
// caller: even set_whisper returns success. No Join went out, so last_join_request stays at 0.
TEST(E2eSession, SendsBeforeLoginQueueNothing) {
  Bare b;
  b.take();
  b.s.send_kick(3, "x");
  b.s.send_join(2, std::nullopt);
  b.s.send_announcement("hi");
  EXPECT_TRUE(b.s.set_whisper(1, {2}, {}));
  EXPECT_TRUE(b.take().empty());
  EXPECT_EQ(b.s.last_join_request(), 0u);
}

// 13 calls give 12 envelopes, because send_self_state has nothing to build on until the server has
// sent our own UserState.
TEST(E2eSession, PlainSendsBuildTheirBodies) {
  Bare b;
  b.login();
  b.s.send_join(4, std::string("secret"));
  b.s.send_move(3, 4);
  b.s.send_ban(3, "cheat", 1700, true);
  b.s.send_admit(3, 1);
  b.s.send_role(3, 2);
  b.s.send_custom_role(3, 8, true);
  // The flag comes before the number here, while PrioritySet holds them the other way round: (3,
  // true, 15) becomes {3, 15, true}.
  b.s.send_priority(3, true, 15);
  b.s.send_medal_give(3, "MVP", "star", "LAN 5");
  b.s.send_medal_take(3, 11);
  b.s.send_seat_take(12);
  b.s.send_announcement("break");
  // Blanks are trimmed at both ends, including the tab and the wide space U+3000, while the one
  // inside the name stays. The new channel is a temporary one below channel 5.
  b.s.send_channel_upsert(5, " \t Raid night\u3000 ");
  b.s.send_self_state(true, false);  // own UserState never arrived
  auto out = b.take();
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(*out[0].get<proto::Join>(), (proto::Join{4, "secret"}));
  EXPECT_EQ(b.s.last_join_request(), out[0].request_id);
  EXPECT_EQ(*out[1].get<proto::Move>(), (proto::Move{3, 4}));
  EXPECT_EQ(*out[2].get<proto::Ban>(), (proto::Ban{3, "cheat", 1700, true}));
  EXPECT_EQ(*out[3].get<proto::Admit>(), (proto::Admit{3, 1}));
  EXPECT_EQ(*out[4].get<proto::RoleSet>(), (proto::RoleSet{3, 2}));
  EXPECT_EQ(*out[5].get<proto::CustomRoleSet>(), (proto::CustomRoleSet{3, 8, true}));
  EXPECT_EQ(*out[6].get<proto::PrioritySet>(), (proto::PrioritySet{3, 15, true}));
  EXPECT_EQ(*out[7].get<proto::MedalGive>(), (proto::MedalGive{3, "MVP", "star", "LAN 5"}));
  EXPECT_EQ(*out[8].get<proto::MedalTake>(), (proto::MedalTake{3, 11}));
  EXPECT_EQ(*out[9].get<proto::SeatTake>(), (proto::SeatTake{12}));
  EXPECT_EQ(*out[10].get<proto::Announcement>(), (proto::Announcement{"break", "", "", 0}));
  const auto* up = out[11].get<proto::ChannelUpsert>();
  ASSERT_TRUE(up && up->channel);
  proto::Channel want;
  want.parent = 5;
  want.name = "Raid night";
  want.temporary = true;
  EXPECT_EQ(*up->channel, want);
  EXPECT_EQ(up->password, "");
  // Each send takes exactly one id, with no gap. StaleGroupErrorsVanish relies on this when it
  // works out the id of a request.
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i].request_id, out[i - 1].request_id + 1);

  proto::UserState me;
  me.session = 42;
  me.channel = 1;
  me.display_name = "Ann";
  b.feed(me);
  // Drops whatever the arrival of our own state queued, so that st holds only the result of
  // send_self_state.
  b.take();
  // The session sends its stored UserState back with just the two flags changed, so channel and
  // name must come through untouched.
  b.s.send_self_state(true, true);
  auto st = b.take();
  ASSERT_EQ(st.size(), 1u);
  me.self_mute = me.self_deaf = true;
  EXPECT_EQ(*st[0].get<proto::UserState>(), me);
}

TEST(E2eSession, ServerMessagesUpdateStateAndQueueEvents) {
  Bare b;
  b.login();

  // The 4000 is above what a share per thousand can be and is cut to 1000 in the event.
  proto::Stats stats{7, 30, 4000, 5};
  b.feed(stats);
  proto::ChannelUpsert none;
  // An upsert without a channel is accepted but reports nothing, so the five messages fed here
  // give four events.
  b.feed(none);
  b.feed(proto::ChannelRemove{77});
  proto::FloorPlan tables_only;
  tables_only.tables.push_back(proto::FloorTable{1, 2, 3, 4, "A"});
  b.feed(tables_only);
  b.feed(proto::Pong{1234});
  auto ev = b.events();
  ASSERT_EQ(ev.size(), 4u);
  ASSERT_TRUE(ev[0].get<Event::PeerStats>());
  EXPECT_EQ(ev[0].get<Event::PeerStats>()->loss_permille, 1000u);
  EXPECT_TRUE(ev[1].get<Event::ChannelsChanged>()) << "removing an unknown channel still reports";
  EXPECT_TRUE(ev[2].get<Event::FloorChanged>());
  EXPECT_FALSE(b.s.floor_plan()) << "a plan without seats is no plan";
  ASSERT_TRUE(ev[3].get<Event::Pong>());
  EXPECT_EQ(ev[3].get<Event::Pong>()->t, 1234u);

  // Kicks: another person's changes nothing; replaced sets the flag only.
  b.feed(proto::Kick{8, "bye", false});
  EXPECT_FALSE(b.s.kick_reason());
  // The order of these kicks matters: the reason has to be still empty after the replaced one,
  // before the plain kick of session 42 fills it in. None of the three queues an event.
  b.feed(proto::Kick{42, "dup", true});
  EXPECT_TRUE(b.s.replaced());
  EXPECT_FALSE(b.s.kick_reason());
  b.feed(proto::Kick{42, "behave", false});
  EXPECT_EQ(b.s.kick_reason(), "behave");
  EXPECT_TRUE(b.events().empty());

  // The tree places us in a channel: ChannelsChanged, then JoinedChannel.
  proto::ChannelTree tree;
  tree.channels.push_back(proto::Channel{});
  tree.channels[0].id = 3;
  proto::UserState me;
  me.session = 42;
  me.channel = 3;
  tree.users.push_back(me);
  b.feed(tree);
  ev = b.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(ev[0].get<Event::ChannelsChanged>());
  ASSERT_TRUE(ev[1].get<Event::JoinedChannel>());
  EXPECT_EQ(ev[1].get<Event::JoinedChannel>()->channel, 3u);
  // Our own UserState in the same channel: UserChanged only.
  me.self_mute = true;
  b.feed(me);
  ev = b.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].get<Event::UserChanged>());

  proto::RoleTable roles;
  roles.ai_color = "#00ff00";
  roles.roles.push_back(proto::RoleInfo{1, "Player", "#fff", 8});
  b.feed(roles);
  EXPECT_EQ(b.s.ai_color(), "#00ff00");
  EXPECT_EQ(b.s.rights_of(42).bits, 0x18u) << "rank 1 at 8";
}

// Between Auth and its result an Error ends the login as Rejected and keeps its code. The same
// kind of message after login arrives as ServerError, or is dropped if it is a stale group error.
TEST(E2eSession, ErrorWhileLoggingInRejects) {
  Bare b;
  b.take();
  proto::ServerHello hello;
  hello.challenge = Bytes(32, 1);
  b.feed(hello, 1);
  b.feed(proto::Error{769, "group state conflict"}, 2);
  auto ev = b.events();
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_TRUE(ev[0].get<Event::Rejected>());
  EXPECT_EQ(ev[0].get<Event::Rejected>()->code, 769u);
}

// An error about the group of a channel we have since left means nothing to the user. The session
// tells such errors by code and by request id: a group code on a request older than the channel
// change is dropped.
TEST(E2eSession, StaleGroupErrorsVanish) {
  Bare b;
  b.login();
  b.s.send_join(2, std::nullopt);  // request before the channel change
  const auto join = b.s.last_join_request();
  b.s.send_seat_take(1);
  // The id of the SeatTake just sent, one after the Join. It gives the table a request that is
  // older than the channel change and is not the Join.
  const auto before = b.s.last_join_request() + 1;
  proto::UserState me;
  me.session = 42;
  me.channel = 2;
  b.feed(me);
  b.events();
  // The whole table depends on this order. Without it the cases marked as not reported would not
  // be about old requests at all.
  ASSERT_GT(b.s.channel_change_request(), before);

  // The pairs differ in one thing at a time: 770 and 514 on the same id show that the code counts,
  // 770 on before and on join that the last Join is exempt. The last row is the boundary: the
  // request of the change itself is not yet stale.
  struct Case {
    std::uint32_t id;
    std::uint32_t code;
    bool reported;
  } cases[] = {
      {before, 770, false},  // group error from before the change, no pending operation
      {before, 517, false},
      {before, 514, true},   // not a group error
      {join, 770, true},     // the last Join is always answered
      {0, 770, true},        // unnumbered
      {b.s.channel_change_request(), 770, true},
  };
  // All cases run on one session, so events are drained after each error to keep them apart.
  for (const auto& c : cases) {
    b.feed(proto::Error{c.code, "x"}, c.id);
    auto got = b.events();
    EXPECT_EQ(got.size(), c.reported ? 1u : 0u) << c.id << " " << c.code;
    // The EXPECT above does not stop the loop, so an empty list must be ruled out before got[0] is
    // read.
    if (c.reported && !got.empty()) {
      EXPECT_EQ(got[0].get<Event::ServerError>()->code, c.code);
    }
  }
}

// A whole login against the fake server, with one person and nobody else in the channel: the group
// starts at epoch 0 with a single member.
TEST(E2eSession, FakeServerLoginEventOrderAndRequestIds) {
  FakeServer server;
  auto id = identity::Identity::generate();
  auto& a = server.connect(id, "Ann");
  server.pump();
  // The streamed text is evaluated only when the assertion fails, so errors[0] is not read while
  // the list is empty.
  ASSERT_TRUE(a.errors.empty()) << a.errors[0].text();
  std::vector<std::size_t> kinds;
  // Events are compared by their variant index, and the wanted indexes are taken from sample
  // events, so reordering the variant does not break the test.
  for (const auto& e : a.seen) kinds.push_back(e.value.index());
  const std::vector<std::size_t> want = {
      Event::Value(Event::LoggedIn{}).index(),       Event::Value(Event::RolesChanged{}).index(),
      Event::Value(Event::ChannelsChanged{}).index(), Event::Value(Event::JoinedChannel{}).index(),
      Event::Value(Event::ChannelSecured{}).index()};
  EXPECT_EQ(kinds, want);
  EXPECT_EQ(a.events<Event::JoinedChannel>()[0].channel, 1u);
  EXPECT_EQ(a.events<Event::ChannelSecured>()[0].epoch, 0u);
  EXPECT_EQ(a.events<Event::ChannelSecured>()[0].members, 1u);
  EXPECT_FALSE(a.zero_request_id);
  EXPECT_FALSE(a.duplicate_request_id);
  EXPECT_TRUE(a.session.channel_secured());
}

}  // namespace
