// Whisper groups and private chats through the fake delivery service.
#include <gtest/gtest.h>

#include "e2e_fake_server.hpp"
#include "korvan/testing/e2e_session.hpp"

using namespace korvan;
using namespace korvan::e2e;
using korvan::e2e::testing::FakeClient;
using korvan::e2e::testing::FakeServer;

namespace {

// Plays the server's part: it forwards the datagram and opens the copy meant for `to`. An empty
// result can mean that no copy was sent to `to` or that it could not be opened; use reaches() to
// tell these apart.
std::optional<VoiceFrame> hear(FakeServer& server, FakeClient& from, FakeClient& to, const Bytes& datagram) {
  for (auto& [c, d] : server.forward_voice(from, datagram))
    if (c == &to) return to.session.open_voice(d);
  return std::nullopt;
}
// Looks only at the server's routing and opens nothing, so false means that no copy went to `to`
// at all.
bool reaches(FakeServer& server, FakeClient& from, FakeClient& to, const Bytes& datagram) {
  for (auto& [c, d] : server.forward_voice(from, datagram))
    if (c == &to) return true;
  return false;
}

TEST(E2ePrivate, WhisperToAGroupAndToOnePersonBesideAPrivateChat) {
  FakeServer server;
  auto& a = server.connect(identity::Identity::generate(), "Ann");
  server.pump();
  auto& b = server.connect(identity::Identity::generate(), "Bob");
  server.pump();
  auto& c = server.connect(identity::Identity::generate(), "Cid");
  server.pump();
  // Cid goes to channel 2 so that he can later be addressed through that channel while Ann and Bob
  // stay in the first.
  c.session.send_join(2, std::nullopt);
  server.pump();
  server.tick_all(1000);
  server.pump();

  // A private chat: the message waits until Bob is in the group, then goes out.
  const std::size_t first = a.sent.size();
  ASSERT_TRUE(a.session.private_chat(b.id, "psst", std::nullopt));
  ASSERT_GE(a.session.outgoing().size(), 2u);
  // The fields are whisper id, channels and sessions. Private chats take ids from 2 up, since 1 is
  // push-to-whisper, and the target goes out ahead of the group made for it.
  EXPECT_EQ(*a.session.outgoing()[0].get<proto::WhisperTarget>(), (proto::WhisperTarget{2, {}, {b.id}}));
  ASSERT_TRUE(a.session.outgoing()[1].get<proto::GroupInfoUpload>());
  EXPECT_TRUE(a.session.outgoing()[1].get<proto::GroupInfoUpload>()->create);
  EXPECT_EQ(a.session.pending_private().size(), 1u);
  server.pump();
  EXPECT_GT(a.sent.size(), first);
  EXPECT_TRUE(a.session.pending_private().empty());
  // A whisper group is identified by its owner's session and the whisper id, so both sides can
  // work out the key without exchanging it.
  const std::uint32_t chat_key = whisper_key(a.id, 2);
  auto got = b.events<Event::PrivateChat>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].peer, a.id);
  EXPECT_EQ(got[0].text, "psst");
  EXPECT_EQ(got[0].from_name, "Ann");
  EXPECT_FALSE(b.events<Event::WhisperSecured>().empty());
  EXPECT_EQ(b.events<Event::WhisperSecured>().back().owner, a.id);
  EXPECT_EQ(b.events<Event::WhisperSecured>().back().group, chat_key);

  // Ann also whispers to Bob alone with push-to-whisper: a second two-person group.
  ASSERT_TRUE(a.session.set_whisper(1, {}, {b.id}));
  server.pump();
  ASSERT_TRUE(a.session.whisper_secured(1));
  const std::uint32_t ptw_key = whisper_key(a.id, 1);
  // Both groups hold the same two people and have the same owner; only the whisper id separates
  // them. If membership alone decided, private messages could end up in the push-to-whisper group.
  EXPECT_EQ(b.session.peer_group(a.id), chat_key) << "the whisper group is not the private chat";
  EXPECT_EQ(b.session.private_peer(chat_key), a.id);
  EXPECT_EQ(b.session.private_peer(ptw_key), std::nullopt);
  EXPECT_EQ(a.session.private_peer(chat_key), b.id);
  EXPECT_EQ(a.session.peer_group(b.id), chat_key);

  // Bob answers in the chat group Ann owns, which he already has on record for her, so no second
  // group is needed for the other direction.
  ASSERT_TRUE(b.session.private_chat(a.id, "yes?", Quote{"Ann", "psst"}));
  server.pump();
  auto reply = a.events<Event::PrivateChat>();
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].peer, b.id);
  EXPECT_EQ(reply[0].quote, (Quote{"Ann", "psst"}));

  // Chat sent into the push-to-whisper group is not a private chat.
  ASSERT_TRUE(b.session.send_private(ptw_key, ChatPayload{ChatPayload::Text{"sneaky"}}));
  server.pump();
  // Still only Bob's "yes?": the message into the whisper group raised no private chat event.
  EXPECT_EQ(a.count<Event::PrivateChat>(), 1u);

  auto voice = a.session.seal_voice(0, Bytes{1, 2, 3}, 1);
  ASSERT_TRUE(voice);
  // The second byte of the datagram matches the whisper id passed as the last argument to
  // seal_voice.
  EXPECT_EQ((*voice)[1], 1u);
  auto heard = hear(server, a, b, *voice);
  ASSERT_TRUE(heard);
  EXPECT_TRUE(heard->whisper);
  EXPECT_EQ(heard->sender, a.id);
  EXPECT_EQ(heard->payload, (Bytes{1, 2, 3}));
  // Checked by routing and not by opening, which shows that Cid is not even sent the datagram.
  EXPECT_FALSE(reaches(server, a, c, *voice));

  // Now the whole of channel 2 as well: Cid joins the same group.
  ASSERT_TRUE(a.session.set_whisper(1, {2}, {b.id}));
  server.pump();
  // The key stays the same when the targets change, so the group grows from Ann and Bob to include
  // Cid rather than being replaced.
  EXPECT_EQ(a.session.groups().at(ptw_key).active()->secured.members.size(), 3u);
  // Sealed again after the change; the earlier datagram was made before Cid was a member.
  voice = a.session.seal_voice(0, Bytes{4, 5}, 1);
  ASSERT_TRUE(voice);
  ASSERT_TRUE(hear(server, a, c, *voice));
  ASSERT_TRUE(hear(server, a, b, *voice));

  // Ending it tells the others.
  ASSERT_TRUE(a.session.set_whisper(1, {}, {}));
  server.pump();
  // Empty channel and session lists mean the whisper is over, and the owner's entry goes away
  // altogether.
  EXPECT_FALSE(a.session.groups().count(ptw_key));
  for (auto* x : {&b, &c}) {
    auto ended = x->events<Event::WhisperEnded>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].owner, a.id);
    EXPECT_EQ(ended[0].group, ptw_key);
  }
  EXPECT_EQ(b.session.peer_group(a.id), chat_key) << "the private chat lives on";
  // errors[0] is read only when the check fails, and then the list has an entry, because gtest
  // evaluates the streamed text only on failure.
  for (auto* x : {&a, &b, &c}) EXPECT_TRUE(x->errors.empty()) << x->errors[0].text();
}

TEST(E2ePrivate, PendingMessagesAreBoundedAndExpire) {
  FakeServer server;
  auto& a = server.connect(identity::Identity::generate(), "Ann");
  server.pump();
  auto& b = server.connect(identity::Identity::generate(), "Bob");
  server.pump();
  b.hold = true;  // Bob never joins the chat
  // A start above zero leaves room for the clock to be set back below the messages' stamps later
  // on.
  server.tick_all(5000);
  // Writing to oneself is refused with the same error as writing to an unknown session.
  EXPECT_EQ(a.session.private_chat(a.id, "me", std::nullopt).error().text(), "not connected");
  EXPECT_EQ(a.session.private_chat(0x3FF, "nobody", std::nullopt).error().text(), "not connected");
  EXPECT_EQ(a.session.private_chat(b.id, "", std::nullopt).error().text(), "invalid text");
  // Exactly kMaxPendingPerPeer messages fit; the next is refused and none of the waiting ones is
  // pushed out for it.
  for (std::size_t i = 0; i < kMaxPendingPerPeer; ++i) ASSERT_TRUE(a.session.private_chat(b.id, "m", std::nullopt));
  auto full = a.session.private_chat(b.id, "one too many", std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "private chat not ready");
  server.pump();
  EXPECT_EQ(a.session.pending_private().size(), kMaxPendingPerPeer);

  // One millisecond short of the lifetime, so nothing may expire yet.
  server.tick_all(5000 + kPendingLifetimeMs - 1);
  EXPECT_EQ(a.count<Event::PrivateNotSent>(), 0u);
  // With unsigned times, 1000 - 5000 would wrap to a huge age and expire everything at once.
  server.tick_all(1000);  // the clock stepped back past every stamp
  EXPECT_EQ(a.count<Event::PrivateNotSent>(), 0u) << "a stamp in the future is no great age";
  EXPECT_EQ(a.session.pending_private().size(), kMaxPendingPerPeer);
  // An age equal to the lifetime is already too old. The messages keep their stamp of 5000 through
  // the step back; a new stamp of 1000 would have made them older still.
  server.tick_all(5000 + kPendingLifetimeMs);
  EXPECT_EQ(a.count<Event::PrivateNotSent>(), kMaxPendingPerPeer);
  EXPECT_TRUE(a.session.pending_private().empty());
  EXPECT_EQ(a.events<Event::PrivateNotSent>()[0].peer, b.id);

  // A message still waiting when the peer leaves is reported too, and the chat ends.
  ASSERT_TRUE(a.session.private_chat(b.id, "last", std::nullopt));
  // The departure reports the message at once, without waiting for its lifetime to run out.
  server.disconnect(b);
  server.pump();
  EXPECT_EQ(a.count<Event::PrivateNotSent>(), kMaxPendingPerPeer + 1);
  EXPECT_TRUE(a.session.groups().empty());
  // The last thing sent takes the chat's target back: whisper id 2 with no channels and no
  // sessions.
  const auto* ended = a.sent.back().get<proto::WhisperTarget>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, (proto::WhisperTarget{2, {}, {}}));
}

TEST(E2ePrivate, ThirtyPrivateChatsAtMost) {
  auto [server_key, s] = e2e::testing::logged_in(0x12345);
  for (std::uint32_t peer = 100; peer <= 131; ++peer) {
    proto::UserState u;
    u.session = peer;
    // Each peer gets its own 32-byte key, filled with its number; 100 to 131 fit in a byte, so no
    // two are alike.
    u.identity_key = Bytes(32, static_cast<std::uint8_t>(peer));
    ASSERT_TRUE(s.dispatch(proto::Envelope::of(u)));
  }
  // Peers 100 to 129 take the whisper ids 2 to 31, thirty in all, which leaves none for peer 130.
  for (std::uint32_t peer = 100; peer < 130; ++peer) ASSERT_TRUE(s.private_chat(peer, "hi", std::nullopt));
  auto r = s.private_chat(130, "hi", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "too many private chats");
  EXPECT_TRUE(s.private_chat(100, "again", std::nullopt)) << "an existing chat takes more";
  // Thirty first messages and the "again" to peer 100, which opened no new group.
  EXPECT_EQ(s.pending_private().size(), 31u);
  const auto& groups = s.groups();
  ASSERT_EQ(groups.size(), 30u);
  // The groups are ordered by key, so the first and last entries show the lowest and highest id in
  // use.
  EXPECT_EQ(groups.begin()->first, whisper_key(0x12345, 2));
  EXPECT_EQ(groups.rbegin()->first, whisper_key(0x12345, 31));
  const auto* created = std::get_if<GroupCreated>(&groups.begin()->second.state);
  ASSERT_TRUE(created);
  // After the server's key come the byte 0x77, the owner's session in four bytes and the whisper
  // id in four, highest byte first: 0x12345 gives 0, 1, 0x23, 0x45 and id 2 gives 0, 0, 0, 2.
  Bytes gid(server_key.bytes().begin(), server_key.bytes().end());
  for (std::uint8_t x : {0x77, 0, 1, 0x23, 0x45, 0, 0, 0, 2}) gid.push_back(x);
  EXPECT_EQ(created->group.context().group_id, gid);

  // Whisper ids outside 1 to 31 do nothing.
  while (s.pop_outgoing()) {
  }
  // These calls report success, so the empty outgoing queue is the only sign that the id was
  // ignored.
  EXPECT_TRUE(s.set_whisper(0, {1}, {}));
  EXPECT_TRUE(s.set_whisper(32, {1}, {}));
  EXPECT_TRUE(s.outgoing().empty());
}

TEST(E2ePrivate, ForeignGroupInfoWithAnotherIdIsRefused) {
  FakeServer server;
  auto& a = server.connect(identity::Identity::generate(), "Ann");
  server.pump();
  auto& b = server.connect(identity::Identity::generate(), "Bob");
  server.pump();
  // Ann's channel group offered to Bob as if it were Ann's whisper group 4.
  proto::GroupInfoUpload forged;
  forged.channel = whisper_key(a.id, 4);
  auto* act = a.session.channel_group()->active();
  ASSERT_TRUE(act);
  // The group info is genuine and from Ann herself, but the id inside it is that of her channel
  // group. It has to be compared with the id that the key calls for, or Bob would join the wrong
  // group under a whisper key.
  forged.group_info = *mls::group_info(act->secured.group);
  auto r = b.session.dispatch(proto::Envelope::of(forged));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "whisper group with wrong id");
  // The refusal must leave no entry behind for the key.
  EXPECT_FALSE(b.session.groups().count(forged.channel));
}

}  // namespace

namespace {

TEST(E2ePrivate, OwnWhisperGroupComesBackAfterAConflict) {
  auto [server_key, s] = e2e::testing::logged_in(9);
  const std::uint32_t key = whisper_key(9, 1);
  ASSERT_TRUE(s.set_whisper(1, {3}, {}));
  ASSERT_EQ(s.outgoing().size(), 2u);
  // Copied, not referenced, since the loop below empties the queue it comes from.
  const auto upload = s.outgoing()[1];
  while (s.pop_outgoing()) {
  }
  while (s.pop_event()) {
  }
  // The conflict is matched to the group by the upload's request id. The entry stays under its key
  // but empty, which keeps the targets for the next attempt.
  ASSERT_TRUE(s.dispatch(proto::Envelope{upload.request_id, proto::Body{proto::Error{769, "group state conflict"}}}));
  ASSERT_TRUE(s.groups().at(key).empty());
  EXPECT_TRUE(s.outgoing().empty()) << "not before the first wait is over";
  s.tick(kFirstRetryMs);
  auto ask = s.pop_outgoing();
  ASSERT_TRUE(ask && ask->get<proto::GroupInfoRequest>());
  EXPECT_EQ(ask->get<proto::GroupInfoRequest>()->channel, key);
  EXPECT_TRUE(s.events().empty()) << "a conflict is no error for the user";

  // An answer with no group in it means there is nothing to join after all, so the owner creates
  // the group again.
  proto::GroupInfoUpload none;
  none.channel = key;
  ASSERT_TRUE(s.dispatch(proto::Envelope{ask->request_id, proto::Body{none}}));
  auto again = s.pop_outgoing();
  ASSERT_TRUE(again && again->get<proto::GroupInfoUpload>() && again->get<proto::GroupInfoUpload>()->create);
  // Handing the upload back unchanged plays the server's echo: it has the same request id, and
  // that is what secures the group.
  ASSERT_TRUE(s.dispatch(*again));
  EXPECT_TRUE(s.whisper_secured(1));
  // The targets set before the conflict are still there, without a second set_whisper call.
  EXPECT_EQ(s.groups().at(key).targets, (WhisperTargets{{3}, {}}));
}

}  // namespace
