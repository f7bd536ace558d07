// Channel groups through the fake delivery service: create, join, chat,
// channel changes, reconnects, membership reviews and conflicts.
#include <gtest/gtest.h>

#include "e2e_fake_server.hpp"
#include "korvan/testing/e2e_session.hpp"

using namespace korvan;
using namespace korvan::e2e;
using korvan::e2e::testing::FakeClient;
using korvan::e2e::testing::FakeServer;

namespace {

// Identities are stored in join order, so ids[0] belongs to the first party to join and ids[1] to
// the second; tests rely on these indexes. join() pumps before it returns, so the newcomer's
// exchange with the server, and with the members already there, has run by then. A test that needs
// to act before that has to call server.connect itself.
struct Party {
  FakeServer server;
  std::vector<identity::Identity> ids;

  FakeClient& join(std::string name) {
    ids.push_back(identity::Identity::generate());
    auto& c = server.connect(ids.back(), std::move(name));
    server.pump();
    return c;
  }
};

// An active group holds at least its own member, so 0 can only mean that the client has no group
// or one that is not active yet.
std::uint64_t members(const FakeClient& c) {
  const auto& g = c.session.channel_group();
  return g && g->active() ? g->active()->secured.members.size() : 0;
}

// When `c` sent its commits while the clock ran from `from` to `to` in steps of 100 ms.
std::vector<std::uint64_t> commit_times(Party& p, FakeClient& c, std::uint64_t from, std::uint64_t to) {
  // Counts afresh over everything `c` has sent. Only handshake messages count, because chat
  // travels in the same proto::Mls envelope and would otherwise pass for a commit.
  const auto commits = [&] {
    std::size_t n = 0;
    for (const auto& e : c.sent)
      if (const auto* m = e.get<proto::Mls>()) n += mls::message_epoch(m->message)->kind == mls::MessageKind::Handshake;
    return n;
  };
  std::vector<std::uint64_t> at;
  // Commits sent before the measurement are counted as seen, so only new ones get a time.
  std::size_t seen = commits();
  // Both ends are included, and the pump after each tick lets the server's answer arrive in the
  // same step. Times are only as fine as the 100 ms step, so a wait can be checked exactly only if
  // it is a multiple of 100.
  for (std::uint64_t t = from; t <= to; t += 100) {
    p.server.tick_all(t);
    p.server.pump();
    // Two commits in one step are recorded as the same time twice and show up as a gap of 0 rather
    // than being lost.
    for (const auto n = commits(); seen < n; ++seen) at.push_back(t);
  }
  return at;
}

// Gives one value fewer than it gets: 10500, 11000, 12000 becomes 500, 1000. Fewer than two times
// give an empty list, as the loop starts at 1.
std::vector<std::uint64_t> gaps(const std::vector<std::uint64_t>& times) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 1; i < times.size(); ++i) out.push_back(times[i] - times[i - 1]);
  return out;
}

// ADD_FAILURE does not stop the test, so every error is listed. Both local dispatch errors and
// errors the server reported count.
void expect_no_errors(const FakeClient& c) {
  for (const auto& e : c.errors) ADD_FAILURE() << "dispatch: " << e.text();
  for (const auto& e : c.events<Event::ServerError>()) ADD_FAILURE() << "server error " << e.code << " " << e.message;
}

TEST(E2eGroups, SessionsCreateJoinChatAndChangeChannel) {
  Party p;
  auto& a = p.join("Ann");
  auto& b = p.join("Bob");
  // Ann creates the group at epoch 0 and Bob's join commit moves it on by one, so both must stand
  // at 1.
  EXPECT_EQ(a.epoch(), 1u);
  EXPECT_EQ(b.epoch(), 1u);
  EXPECT_EQ(members(a), 2u);
  ASSERT_FALSE(b.events<Event::ChannelSecured>().empty());
  EXPECT_EQ(b.events<Event::ChannelSecured>().back().members, 2u);
  EXPECT_EQ(a.events<Event::ChannelSecured>().back().epoch, 1u);

  // The joiner's external commit says the epoch it was made in.
  const proto::Mls* join_commit = nullptr;
  for (const auto& e : b.sent)
    if (const auto* m = e.get<proto::Mls>()) join_commit = m;
  ASSERT_TRUE(join_commit);
  EXPECT_EQ(join_commit->epoch, 0u);

  ASSERT_TRUE(a.session.chat_text("hello Bob"));
  p.server.pump();
  auto chats = b.events<Event::Chat>();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].channel, 1u);
  EXPECT_EQ(chats[0].text, "hello Bob");
  // The sender is checked by public key as well as by name: ids[0] is Ann's identity, as she
  // joined first.
  EXPECT_EQ(chats[0].from.bytes(), p.ids[0].public_key());
  EXPECT_EQ(chats[0].from_name, "Ann");
  EXPECT_FALSE(chats[0].quote);
  EXPECT_TRUE(a.events<Event::Chat>().empty()) << "no event for our own message";

  ASSERT_TRUE(b.session.chat_quote("hi!", Quote{"Ann", "hello Bob"}));
  p.server.pump();
  auto back = a.events<Event::Chat>();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].quote, (Quote{"Ann", "hello Bob"}));

  auto& c = p.join("Cid");
  EXPECT_EQ(members(a), 3u);
  EXPECT_EQ(a.epoch(), c.epoch());
  EXPECT_EQ(b.epoch(), c.epoch());
  ASSERT_TRUE(c.session.chat_text("third"));
  p.server.pump();
  EXPECT_EQ(a.events<Event::Chat>().back().text, "third");
  EXPECT_EQ(b.events<Event::Chat>().back().text, "third");

  // Bob moves on: his old group is left without a word, and he is alone in the new one.
  const std::size_t sent_before = b.sent.size();
  // Taken after "third" has arrived, so that the later "still here" can be shown not to reach Bob.
  const std::size_t bob_chats = b.count<Event::Chat>();
  b.session.send_join(2, std::nullopt);
  p.server.pump();
  for (std::size_t i = sent_before; i < b.sent.size(); ++i) {
    const auto* m = b.sent[i].get<proto::Mls>();
    EXPECT_FALSE(m && m->channel == 1) << "nothing goes to the old channel";
  }
  ASSERT_FALSE(b.events<Event::JoinedChannel>().empty());
  EXPECT_EQ(b.events<Event::JoinedChannel>().back().channel, 2u);
  EXPECT_EQ(b.events<Event::ChannelSecured>().back().channel, 2u);
  EXPECT_EQ(members(b), 1u);

  // Ann and Cid remove him at their review.
  p.server.tick_all(500);
  p.server.pump();
  // Reviews are staggered by leaf, so Ann's comes due before Cid's. Her commit is pumped through
  // before the clock jumps to 5000; going there in one tick could let both commit in the same
  // epoch, and the conflict count below would not stay 0.
  p.server.tick_all(5000);
  p.server.pump();
  EXPECT_EQ(members(a), 2u);
  EXPECT_EQ(members(c), 2u);
  EXPECT_EQ(a.epoch(), c.epoch());
  EXPECT_EQ(p.server.group_epoch(1), a.epoch());
  EXPECT_EQ(p.server.conflicts, 0u);
  ASSERT_TRUE(c.session.chat_text("still here"));
  p.server.pump();
  EXPECT_EQ(a.events<Event::Chat>().back().text, "still here");
  EXPECT_EQ(b.count<Event::Chat>(), bob_chats);
  for (auto* x : {&a, &b, &c}) {
    expect_no_errors(*x);
    EXPECT_FALSE(x->zero_request_id);
    EXPECT_FALSE(x->duplicate_request_id);
  }
}

TEST(E2eGroups, ReconnectWithTheSameIdentityRejoins) {
  Party p;
  auto& a = p.join("Ann");
  auto& b = p.join("Bob");
  ASSERT_EQ(members(a), 2u);
  // Bob's program restarts: a new connection with the same identity replaces the old one.
  auto& b2 = p.server.connect(p.ids[1], "Bob");
  // Party::join would have made a new identity, so the second connection is opened directly with
  // ids[1]. The pump delivers both the notice to the old session and the new one's rejoin.
  p.server.pump();
  EXPECT_TRUE(b.session.replaced());
  p.server.tick_all(500);
  p.server.pump();
  // The same person must not be counted twice: a leftover leaf would make this 3.
  EXPECT_EQ(members(a), 2u) << "the old leaf went with the rejoin";
  EXPECT_EQ(a.epoch(), b2.epoch());
  ASSERT_TRUE(b2.session.chat_text("back again"));
  p.server.pump();
  EXPECT_EQ(a.events<Event::Chat>().back().text, "back again");
  ASSERT_TRUE(a.session.chat_text("welcome back"));
  p.server.pump();
  EXPECT_EQ(b2.events<Event::Chat>().back().text, "welcome back");
  expect_no_errors(a);
  expect_no_errors(b2);
}

TEST(E2eGroups, ReviewsAreStaggeredByLeafAndConflictsRetry) {
  Party p;
  auto& a = p.join("Ann");
  auto& b = p.join("Bob");
  auto& c = p.join("Cid");
  p.server.tick_all(10'000);
  ASSERT_EQ(a.session.channel_group()->active()->secured.group.own_leaf(), 0u);
  ASSERT_EQ(b.session.channel_group()->active()->secured.group.own_leaf(), 1u);
  p.server.disconnect(c);
  p.server.pump();
  // The wait runs from the clock at the disconnect, 10'000. Leaf 0 waits 500 ms and leaf 1 another
  // 2000, which normally lets the lowest leaf finish before the next one looks.
  EXPECT_EQ(a.session.channel_group()->review_at, 10'500u);
  EXPECT_EQ(b.session.channel_group()->review_at, 12'500u);

  // Not due yet: nothing goes out.
  p.server.tick_all(10'499);
  EXPECT_TRUE(a.session.outgoing().empty());

  // Both commit at once; the server takes Ann's, answers Bob with 769.
  p.server.tick_all(12'500);
  // There has been no pump since the tick, so both commits were made in the same epoch and neither
  // side knows of the other's. The order of the two flushes then decides that Ann's wins.
  ASSERT_EQ(a.session.outgoing().size(), 1u);
  ASSERT_EQ(b.session.outgoing().size(), 1u);
  p.server.flush(a);
  p.server.flush(b);
  EXPECT_EQ(p.server.conflicts, 1u);
  // Let the 769 overtake Ann's commit so that Bob still holds his own.
  ASSERT_EQ(b.inbox.size(), 2u);
  // Bob's inbox held Ann's commit first and his refusal second. After the swap he handles the
  // refusal while his own commit is still pending, and then has to apply hers.
  std::swap(b.inbox[0], b.inbox[1]);
  ASSERT_TRUE(b.inbox[0].get<proto::Error>());
  p.server.pump();
  p.server.tick_all(20'000);
  p.server.pump();
  EXPECT_EQ(members(a), 2u);
  EXPECT_EQ(members(b), 2u);
  EXPECT_EQ(a.epoch(), b.epoch());
  EXPECT_EQ(p.server.conflicts, 1u) << "the retry found nothing left to remove";
  expect_no_errors(a);
  expect_no_errors(b);
}

// A server that keeps refusing a member's commits, or a newcomer's joins, is
// asked again after twice the wait of the attempt before, up to the longest
// wait; the attempt that is taken at last secures the group.
TEST(E2eGroups, RefusedCommitsAndJoinsWaitTwiceAsLongEachTimeUpToTheLongestWait) {
  // `join` picks which client is watched and how its commits are provoked; `name` only labels
  // failures.
  struct Case {
    const char* name;
    bool join;
  } cases[] = {{"a member's removal commit", false}, {"a newcomer's join", true}};
  for (const auto& k : cases) {
    Party p;
    auto& a = p.join("Ann");
    auto& b = p.join("Bob");
    p.server.tick_all(10'000);
    p.server.disconnect(b);
    p.server.pump();
    FakeClient* watched = &a;
    std::vector<std::uint64_t> times;
    if (k.join) {
      // Ann has removed Bob before Dan comes.
      p.server.tick_all(10'500);
      p.server.pump();
      // Set only after Ann's removal commit has gone through, or that commit would use up one of
      // the six refusals meant for Dan.
      p.server.refuse_commits = 6;
      // Party::join is not used here because it pumps: Dan's first attempts would be sent before
      // commit_times starts to count.
      p.ids.push_back(identity::Identity::generate());
      watched = &p.server.connect(p.ids.back(), "Dan");
      // Puts Dan's session on the clock the others already run on, so that his waits are measured
      // from 11'000.
      watched->session.tick(11'000);
      times = commit_times(p, *watched, 11'000, 60'000);
    } else {
      p.server.refuse_commits = 6;
      // Ann's review falls at 10'500, so her attempts go out at 10'500, 11'000, 12'000, 14'000,
      // 18'000 and 26'000, with the seventh after the longest wait. The end at 60'000 has to leave
      // room for that last one.
      times = commit_times(p, a, 10'000, 60'000);
    }
    // Six refusals and one accepted attempt make seven sends and so six gaps. The last would be
    // 16000 by doubling and is held at kLongestRetryMs instead.
    EXPECT_EQ(gaps(times), (std::vector<std::uint64_t>{500, 1000, 2000, 4000, 8000, kLongestRetryMs})) << k.name;
    EXPECT_EQ(p.server.refuse_commits, 0u) << k.name;
    // Dan ends up with Ann, while Ann without Bob is alone.
    EXPECT_EQ(members(*watched), k.join ? 2u : 1u) << k.name;
    // The count behind the growing wait is back at zero once an attempt has been taken.
    EXPECT_EQ(watched->session.channel_group()->conflicts, 0u) << k.name;
    expect_no_errors(*watched);
  }
}

// Once the group moves on, a refused commit is retried after the first wait again.
TEST(E2eGroups, AGroupThatMovesOnRetriesAfterTheFirstWaitAgain) {
  Party p;
  auto& a = p.join("Ann");
  auto& b = p.join("Bob");
  p.server.tick_all(10'000);
  p.server.disconnect(b);
  p.server.pump();
  p.server.refuse_commits = 3;
  // Three refusals and the accepted fourth attempt: sends at 10'500, 11'000, 12'000 and 14'000.
  EXPECT_EQ(gaps(commit_times(p, a, 10'000, 30'000)), (std::vector<std::uint64_t>{500, 1000, 2000}));
  auto& c = p.join("Cid");
  p.server.tick_all(30'100);
  p.server.disconnect(c);
  p.server.pump();
  // Set after Cid's join and departure so that it meets Ann's removal commit and not Cid's join.
  // With one refusal there are two sends; a wait that had kept on doubling would show a gap of
  // 4000 here.
  p.server.refuse_commits = 1;
  const auto again = commit_times(p, a, 30'100, 60'000);
  EXPECT_EQ(gaps(again), (std::vector<std::uint64_t>{kFirstRetryMs}));
  EXPECT_EQ(members(a), 1u);
  expect_no_errors(a);
}

TEST(E2eGroups, TwoCreatorsOfOneChannelSettleAfterAConflict) {
  Party p;
  auto& a = p.join("Ann");
  auto& b = p.join("Bob");
  a.session.send_join(3, std::nullopt);
  b.session.send_join(3, std::nullopt);
  // Both joins reach the server before either client has handled a reply, so both learn that
  // channel 3 has no group and both create one. Pumping after the first flush would let Bob simply
  // join Ann's.
  p.server.flush(a);
  p.server.flush(b);
  p.server.pump();
  EXPECT_EQ(p.server.conflicts, 1u);
  // The loser asks again once its first wait is over.
  p.server.tick_all(kFirstRetryMs);
  p.server.pump();
  bool asked = false;
  for (const auto& e : b.sent) asked = asked || e.get<proto::GroupInfoRequest>();
  EXPECT_TRUE(asked) << "the loser asks for the winner's group";
  EXPECT_EQ(members(a), 2u);
  EXPECT_EQ(members(b), 2u);
  // For a channel, the key of the group is the channel number itself.
  EXPECT_EQ(a.session.channel_group()->key, 3u);
  ASSERT_TRUE(b.session.chat_text("found you"));
  p.server.pump();
  EXPECT_EQ(a.events<Event::Chat>().back().text, "found you");
  expect_no_errors(a);
  expect_no_errors(b);
}

TEST(E2eGroups, ChatThatOvertakesOurCommitKeepsItPending) {
  Party p;
  auto& a = p.join("Ann");
  auto& b = p.join("Bob");
  auto& c = p.join("Cid");
  p.server.disconnect(c);
  p.server.pump();
  p.server.tick_all(500);
  ASSERT_EQ(a.session.outgoing().size(), 1u) << "Ann's removal commit";
  // Bob's chat reaches the server first and so reaches Ann before her own commit.
  ASSERT_TRUE(b.session.chat_text("quick one"));
  // The flush order sets the order of Ann's inbox: Bob's chat, then the echo of her own commit.
  // The chat was sealed in the old epoch, so she must still be able to read it with her commit
  // pending and then apply that commit.
  p.server.flush(b);
  p.server.flush(a);
  ASSERT_EQ(a.inbox.size(), 2u);
  ASSERT_TRUE(a.inbox[0].get<proto::Mls>());
  p.server.pump();
  EXPECT_EQ(a.events<Event::Chat>().back().text, "quick one");
  for (const auto& e : a.sent) EXPECT_FALSE(e.get<proto::GroupInfoRequest>()) << "no rejoin was needed";
  EXPECT_EQ(a.epoch(), b.epoch());
  EXPECT_EQ(a.epoch(), p.server.group_epoch(1));
  EXPECT_EQ(members(a), 2u);
  ASSERT_TRUE(a.session.chat_text("got it"));
  p.server.pump();
  EXPECT_EQ(b.events<Event::Chat>().back().text, "got it");
  expect_no_errors(a);
  expect_no_errors(b);
}

TEST(E2eGroups, MemberThatMissedACommitRejoins) {
  Party p;
  auto& a = p.join("Ann");
  auto& b = p.join("Bob");
  auto& c = p.join("Cid");
  c.drop_commits = 1;
  p.join("Dan");  // Cid never sees this join
  // With Ann creating at epoch 0, each join adds one: Bob 1, Cid 2, Dan 3. Cid stays at 2 when Ann
  // is at 3.
  EXPECT_LT(c.epoch(), a.epoch());
  // Eve's join commit is made in epoch 3, which Cid at 2 cannot apply. That is how Cid notices the
  // gap and rejoins.
  auto& e = p.join("Eve");  // the next commit is beyond Cid's epoch
  p.server.pump();
  EXPECT_EQ(c.epoch(), a.epoch());
  EXPECT_EQ(c.epoch(), e.epoch());
  // Ann, Bob, Cid, Dan and Eve; a stale leaf of Cid's would make it six.
  EXPECT_EQ(members(a), 5u) << "Cid's old leaf went with its rejoin";
  ASSERT_TRUE(c.session.chat_text("caught up"));
  p.server.pump();
  EXPECT_EQ(a.events<Event::Chat>().back().text, "caught up");
  EXPECT_EQ(b.events<Event::Chat>().back().text, "caught up");
  expect_no_errors(c);
}

TEST(E2eGroups, FirstPersonCreatesAndOnlyItsOwnEchoSecures) {
  auto [server_key, s] = e2e::testing::logged_in(0x2A);
  proto::UserState me;
  // A user state with the session's own id is how it learns which channel it is in.
  me.session = 0x2A;
  me.channel = 0x01020304;
  ASSERT_TRUE(s.dispatch(proto::Envelope::of(me)));
  // Emptied so that later checks on outgoing see only what the next messages cause.
  while (s.pop_outgoing()) {
  }
  proto::GroupInfoUpload other;
  other.channel = 9;
  ASSERT_TRUE(s.dispatch(proto::Envelope::of(other)));
  EXPECT_TRUE(s.outgoing().empty()) << "another channel's group info is not ours";

  // Group info for our own channel with no group in it says that nobody has created one, so this
  // client must.
  proto::GroupInfoUpload none;
  none.channel = me.channel;
  ASSERT_TRUE(s.dispatch(proto::Envelope::of(none)));
  auto up = s.pop_outgoing();
  ASSERT_TRUE(up && up->get<proto::GroupInfoUpload>());
  // A reference into `up`, which therefore has to live on; the envelopes below are built with
  // copies of it.
  const auto& created = *up->get<proto::GroupInfoUpload>();
  EXPECT_TRUE(created.create);
  EXPECT_EQ(created.epoch, 0u);
  const auto* slot = std::get_if<GroupCreated>(&s.channel_group()->state);
  ASSERT_TRUE(slot);
  // The group id is the server's key followed by the channel number with its highest byte first:
  // 0x01020304 gives 1, 2, 3, 4. Binding both in keeps groups of other servers and channels apart.
  Bytes gid(server_key.bytes().begin(), server_key.bytes().end());
  for (std::uint8_t x : {1, 2, 3, 4}) gid.push_back(x);
  EXPECT_EQ(slot->group.context().group_id, gid);

  // The same content under another request id is accepted without error but secures nothing. Only
  // the echo carrying the upload's own id turns GroupCreated into an active group.
  ASSERT_TRUE(s.dispatch(proto::Envelope{up->request_id + 1, proto::Body{created}}));
  EXPECT_FALSE(s.channel_secured());
  ASSERT_TRUE(s.dispatch(proto::Envelope{up->request_id, proto::Body{created}}));
  EXPECT_TRUE(s.channel_secured());
  std::optional<Event> last;
  while (auto e = s.pop_event()) last = std::move(e);
  ASSERT_TRUE(last && last->get<Event::ChannelSecured>());
  EXPECT_EQ(last->get<Event::ChannelSecured>()->epoch, 0u);
  EXPECT_EQ(last->get<Event::ChannelSecured>()->members, 1u);
}

TEST(E2eGroups, ChatNeedsAnActiveChannelGroup) {
  FakeServer server;
  auto& a = server.connect(identity::Identity::generate(), "Ann");
  // Held before the first pump, so Ann never gets as far as an active group.
  a.hold = true;
  server.pump();
  auto r = a.session.chat_text("too early");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "channel not secured yet");
  // The text is checked before the group: an empty one is reported as invalid even though the
  // channel is not secured either.
  EXPECT_EQ(a.session.chat_text("").error().text(), "invalid text");
}

}  // namespace
