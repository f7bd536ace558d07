// The request loop over scripted links: the message budget, departures,
// the Join rules and the delivery service of the end-to-end groups.
#include <gtest/gtest.h>

#include "korvan/crypto/e2e/session.hpp"
#include "korvan/crypto/mls/channel.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/testing/mls_forgery.hpp"
#include "session_harness.hpp"

namespace korvan::test {
namespace {

using proto::Right;
// The enumerator is the bit's position, and rights are joined with `|`. The one is widened to 64
// bits before the shift, because a plain int could not reach positions from 32 up; a position must
// stay below 64.
constexpr std::uint64_t bit(Right r) { return std::uint64_t{1} << static_cast<unsigned>(r); }

// The writer: what is queued leaves in order, also when it arrives while the
// writer waits; a message too large for a control frame ends the writer
// after everything before it, as a failed write does.
TEST(SessionWriter, InOrderUntilTheCloseOrAMessageTooLargeToFrame) {
  // `written` counts whole frames. The normal rows give the three pings of the loop plus the final
  // one, 4; the oversized row stops after the three pings, and the ping queued behind the large
  // error never leaves.
  struct Case {
    const char* name;
    bool queued_while_waiting;
    bool too_large;
    std::size_t written;
    bool finished;
  } cases[] = {
      {"queued before", false, false, 4, true},
      {"queued while waiting", true, false, 4, true},
      {"too large", false, true, 3, false},
  };
  for (const auto& c : cases) {
    run_loop([&c]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto out = std::make_shared<CaptureSend>(ex);
      auto queue = std::make_shared<server::SendQueue>();
      // Request ids run 10, 11, 12 and then 13 for the last ping, so frame i carries 10 + i in
      // every row. The oversized error has id 20 and would break that sequence if it got out.
      auto fill = [&] {
        for (std::uint32_t i = 0; i < 3; ++i) queue->try_push(server::OutItem(proto::Ping{i, 0}, 10 + i));
        if (c.too_large) queue->try_push(server::OutItem(proto::Error{260, std::string(70000, 'x')}, 20));
        queue->try_push(server::OutItem(proto::Ping{9, 0}, 13));
        // The oversized row leaves the queue open, so only the message that cannot be framed can
        // end the writer there.
        if (!c.too_large) queue->close();
      };
      if (!c.queued_while_waiting) fill();
      auto writer = session::Writer::start(ex, queue, link::SendStream(out));
      co_await settle();
      if (c.queued_while_waiting) {
        // An empty but open queue must not end the writer; this shows it is still waiting when the
        // messages arrive.
        EXPECT_FALSE(writer->over()) << c.name;
        fill();
        co_await settle();
      }
      EXPECT_TRUE(writer->over()) << c.name;
      // Decoding works on a copy and takes each frame off its front. Bytes left over at the end
      // would mean that part of a frame had been written.
      Bytes buf = out->bytes;
      std::vector<proto::Envelope> got;
      while (auto e = control::decode_frame(buf)) got.push_back(std::move(*e));
      EXPECT_TRUE(buf.empty()) << c.name;
      CO_ASSERT_TRUE(got.size() == c.written);
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].request_id, 10 + i) << c.name;
      // The stream is finished only when the writer ends through a closed queue; after the
      // oversized message it stays unfinished.
      EXPECT_EQ(out->finished, c.finished) << c.name;
      // In the oversized row nobody here closed the queue, so the writer has to do it as it ends.
      // Otherwise senders could go on queueing messages that nothing takes out.
      EXPECT_TRUE(queue->closed()) << c.name;
      EXPECT_FALSE(queue->try_push(server::OutItem(proto::Pong{}, 0))) << c.name;
    });
  }
}

// The budget runs on the harness clock, which moves only where the test advances it. No token
// returns during the burst, so the counts are exact however long the run takes.
TEST(SessionRequests, TwoHundredInABurstThenTooManyMessages) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const AuthFields f;
    auto c = co_await h.connect(f);
    c.clear();
    std::uint32_t last = 0;
    // After the loop `last` holds the id of ping 201, the one that exceeds the budget of 200.
    for (int i = 0; i < 201; ++i) last = c.send(proto::Ping{std::uint64_t(i), 0});
    co_await settle(512);
    EXPECT_EQ(c.got<proto::Pong>().size(), 200u);
    auto e = c.link->received();
    CO_ASSERT_TRUE(!e.empty() && e.back().get<proto::Error>());
    // The refusal carries the id of the refused ping and comes after all 200 pongs, so replies
    // keep the order of the requests.
    EXPECT_EQ(e.back().request_id, last);
    EXPECT_EQ(e.back().get<proto::Error>()->code, 259u);
    EXPECT_EQ(e.back().get<proto::Error>()->message, "too many messages");
    // 20 ms bring one token back.
    h.clock->advance(std::chrono::milliseconds(20));
    c.clear();
    // The bucket was empty and holds one token now: ping 7 takes it and gets a pong, ping 8 finds
    // none and gets the error. The refused message therefore costs the session its reply, not its
    // connection.
    c.send(proto::Ping{7, 0});
    c.send(proto::Ping{8, 0});
    co_await settle();
    EXPECT_EQ(c.got<proto::Pong>().size(), 1u);
    EXPECT_EQ(c.errors().size(), 1u);
  });
}

TEST(SessionRequests, LeavingTellsUserLeftBeforeTheTemporaryChannelGoes) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const auto fa = fields("A", "10.0.0.1"), fb = fields("B", "10.0.0.2");
    auto a = co_await h.connect(fa);
    auto b = co_await h.connect(fb);
    // Temporary channels need their own right; without it A's request below could not be relied on
    // to make the channel.
    h.set_person(a, 1, bit(Right::temp_channels));
    proto::Channel temp;
    temp.parent = 0;
    temp.name = "Party";
    temp.temporary = true;
    a.send(proto::ChannelUpsert{temp, ""});
    co_await settle();
    const auto made = b.got<proto::ChannelUpsert>();
    CO_ASSERT_TRUE(made.size() == 1);
    // Making a temporary channel also moves its maker into it. A is thus the only one inside, and
    // its departure empties the channel.
    EXPECT_EQ(h.channel_of(a), made[0].channel->id);
    b.clear();
    // Ending the control stream is the orderly way to leave: it gives reason 0 to the others and
    // the close "goodbye" to A itself.
    a.link->end_control();
    co_await settle();
    auto seen = b.link->received();
    CO_ASSERT_TRUE(seen.size() == 2);
    // The order matters to B: with the removal first, it would for a moment hold a user in a
    // channel it no longer knows.
    CO_ASSERT_TRUE(seen[0].get<proto::UserLeft>() && seen[1].get<proto::ChannelRemove>());
    EXPECT_EQ(seen[0].get<proto::UserLeft>()->session, a.session);
    EXPECT_EQ(seen[0].get<proto::UserLeft>()->reason, 0u);
    EXPECT_EQ(seen[1].get<proto::ChannelRemove>()->id, made[0].channel->id);
    EXPECT_EQ(a.link->closes.at(0), (std::pair<std::uint32_t, std::string>{0, "goodbye"}));
    EXPECT_EQ(h.server->with_state([](server::State& s) { return s.sessions().size(); }), 1u);
  });
}

TEST(SessionRequests, WaitingPeopleGetOnlyPongs) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    // The setting is made before the connection, so that the session starts out waiting.
    h.server->update_config([](server::Config& c) { c.admit_required = true; });
    const AuthFields f;
    auto c = co_await h.connect(f);
    c.clear();
    c.send(proto::Ping{5, 0});
    // An admitted person who joins the channel they are already in gets no answer at all, as the
    // last part of the Join test shows. The 517 here therefore comes from the waiting state and
    // not from the Join rules.
    c.send(proto::Join{server::kLobby, ""});
    co_await settle();
    EXPECT_EQ(c.got<proto::Pong>().size(), 1u);
    auto e = c.errors();
    CO_ASSERT_TRUE(e.size() == 1);
    EXPECT_EQ(e[0].code, 517u);
    EXPECT_EQ(e[0].message, "waiting to be admitted");
  });
}

// One row of the Join table. `rights`, `rank` and `held` describe the person, `min_role`,
// `allowed` and `locked` the channel, and `password` is what the request carries. For a refusal,
// `code` and `text` are the error expected.
struct JoinCase {
  const char* name;
  std::uint64_t rights;
  std::uint32_t rank;
  std::vector<std::uint32_t> held;
  std::uint32_t min_role;
  // Role ids that may enter; an empty list asks for no role.
  std::vector<std::uint32_t> allowed;
  bool locked;  // the channel has the password "pw"
  std::string password;
  std::uint32_t code;  // 0: joined
  const char* text;
};

TEST(SessionRequests, JoinFollowsRightsRanksRolesAndPasswords) {
  const auto sw = bit(Right::switch_channel);
  // Rank and role must both fit: in "role missing" rank 2 meets the minimum of 1, yet holding 4
  // where 7 is listed is refused. Holding a listed role also spares the password. enter_locked
  // lets rank 0 past a minimum of 3 but leaves the password check in place, so "x" fails with 518
  // and not 517.
  const JoinCase cases[] = {
      {"open", sw, 0, {}, 0, {}, false, "", 0, ""},
      {"no switch right", 0, 3, {}, 0, {}, false, "", 517, "your role cannot switch channels"},
      {"rank too low", sw, 1, {}, 2, {}, false, "", 517, "your role cannot enter this channel"},
      {"role missing", sw, 2, {4}, 1, {7}, false, "", 517, "your role cannot enter this channel"},
      {"role held skips the password", sw, 1, {7}, 1, {7}, true, "", 0, ""},
      {"enter_locked below min_role", sw | bit(Right::enter_locked), 0, {}, 3, {}, false, "", 0, ""},
      {"enter_locked still needs the password", sw | bit(Right::enter_locked), 0, {}, 3, {}, true, "x", 518,
       "wrong channel password"},
      {"right password", sw, 0, {}, 0, {}, true, "pw", 0, ""},
      {"wrong password", sw, 0, {}, 0, {}, true, "nope", 518, "wrong channel password"},
      {"skip_password", sw | bit(Right::skip_password), 0, {}, 0, {}, true, "", 0, ""},
  };
  // Hashed once and shared by every locked row.
  const auto hash = *password::hash("pw");
  for (const auto& c : cases) {
    run_loop([&]() -> asio::awaitable<void> {
      Harness h(co_await asio::this_coro::executor);
      server::ChannelOptionsView o;
      o.min_role = c.min_role;
      o.roles = c.allowed;
      // Without a hash the channel has no password, and the one in the request plays no part.
      if (c.locked) o.password_hash = hash;
      auto target = h.add_channel("Room", o);
      const AuthFields f;
      auto p = co_await h.connect(f);
      h.set_person(p, c.rank, c.rights, c.held);
      // Drops what connecting and the change of rights sent, so that the errors counted below
      // belong to the Join.
      p.clear();
      p.send(proto::Join{target, c.password});
      co_await settle();
      // A channel password is checked on the server's own threads, whose
      // answer reaches the loop after the check has left the pool.
      co_await until([&] { return h.channel_of(p) == target || !p.errors().empty(); }, std::chrono::milliseconds(15000));
      // The wait above ends at the first sign of a result; this lets anything still on its way
      // arrive, so that a second error or an error beside a successful move is noticed.
      co_await settle();
      auto e = p.errors();
      if (c.code == 0) {
        EXPECT_TRUE(e.empty()) << c.name;
        EXPECT_EQ(h.channel_of(p), target) << c.name;
      } else {
        CO_ASSERT_TRUE(e.size() == 1);
        EXPECT_EQ(e[0].code, c.code) << c.name;
        EXPECT_EQ(e[0].message, c.text) << c.name;
        // A refused Join leaves the person where they were, in the lobby they entered on
        // connecting.
        EXPECT_EQ(h.channel_of(p), server::kLobby) << c.name;
      }
    });
  }
  // Unknown channels and one's own channel.
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const AuthFields f;
    auto p = co_await h.connect(f);
    p.clear();
    p.send(proto::Join{99, ""});
    // Joining one's own channel is a silent no-op, so the two requests yield a single message, the
    // 520 for the unknown channel.
    p.send(proto::Join{server::kLobby, ""});
    co_await settle();
    auto got = p.link->received();
    CO_ASSERT_TRUE(got.size() == 1 && got[0].get<proto::Error>());
    EXPECT_EQ(got[0].get<proto::Error>()->code, 520u);
  });
}

// Real MLS members for the delivery service to order.
struct Member {
  // Must stay declared before `mls`: members are initialised in declaration order, and `mls` is
  // built from `client.id`. The parameter `c` has been moved from by then, which is why its id is
  // not read.
  Client client;
  mls::MlsClient mls;
  explicit Member(Client c) : client(std::move(c)), mls(*mls::new_client(client.id)) {}
};

// The id the members of the lobby's group give it.
Bytes lobby_group(const Harness& h) {
  // The id is derived from the server's public key and the channel, so each member can work it out
  // alone and all arrive at the same one.
  return e2e::channel_group_id(*identity::parse_public_key(h.server->identity.public_key()), server::kLobby);
}

TEST(SessionGroups, OneCommitPerEpochAndGroupInfoFromTheLowestOtherMember) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const auto fa = fields("A", "10.0.0.1"), fb = fields("B", "10.0.0.2"), fc = fields("C", "10.0.0.3");
    auto ca = co_await h.connect(fa);
    auto cb = co_await h.connect(fb);
    auto cc = co_await h.connect(fc);
    Member a(ca), b(cb), c(cc);
    // Nobody made the group yet.
    auto group = *mls::create_group(a.mls, lobby_group(h));
    auto info = *mls::group_info(group);
    // B's join is well formed, but the group exists only in A's memory, so the server has nothing
    // to check it against. It answers with the same 769 as for a lost race.
    auto early = *mls::join_external(b.mls, info);
    b.client.clear();
    b.client.send(proto::Mls{server::kLobby, early.commit, 0});
    co_await settle();
    CO_ASSERT_TRUE(b.client.errors().size() == 1);
    EXPECT_EQ(b.client.errors()[0].code, 769u);
    EXPECT_EQ(b.client.errors()[0].message, "another commit came first");

    a.client.clear();
    // The last field asks to create the group. A successful create is answered with an echo under
    // the request's own id, which tells the creator that its group is the one that counts.
    auto create = a.client.send(proto::GroupInfoUpload{server::kLobby, 0, info, true});
    co_await settle();
    auto echo = a.client.link->received();
    CO_ASSERT_TRUE(echo.size() == 1 && echo[0].get<proto::GroupInfoUpload>());
    EXPECT_EQ(echo[0].request_id, create);
    a.client.send(proto::GroupInfoUpload{server::kLobby, 0, info, true});
    co_await settle();
    CO_ASSERT_TRUE(a.client.errors().size() == 1);
    EXPECT_EQ(a.client.errors()[0].message, "group already exists");

    // Both joins start from the same group info of epoch 0, so only one can follow it. B's is sent
    // first and wins; C's still names epoch 0 when the group is already at 1.
    auto first = *mls::join_external(b.mls, info);
    auto second = *mls::join_external(c.mls, info);
    for (auto* m : {&a, &b, &c}) m->client.clear();
    b.client.send(proto::Mls{server::kLobby, first.commit, 0});
    c.client.send(proto::Mls{server::kLobby, second.commit, 0});
    co_await settle();
    // The winning commit goes to everyone in the channel, its sender included, and to C, who is no
    // member of the group. A sender thus learns from the relay that its commit was taken.
    for (auto* m : {&a, &b, &c}) {
      auto relayed = m->client.got<proto::Mls>();
      CO_ASSERT_TRUE(relayed.size() == 1);
      EXPECT_EQ(relayed[0].message, first.commit);
    }
    CO_ASSERT_TRUE(c.client.errors().size() == 1);
    EXPECT_EQ(c.client.errors()[0].code, 769u);
    // A sound commit of the new epoch waits until the server holds its group info.
    mls::Group b_group = first.group;
    // Leaf 0 is A, who created the group. The commit is built for epoch 1, which B's join has just
    // begun.
    auto removal = *mls::remove_members(b_group, {0});
    b.client.clear();
    b.client.send(proto::Mls{server::kLobby, removal, 1});
    co_await settle();
    CO_ASSERT_TRUE(b.client.errors().size() == 1);
    EXPECT_EQ(b.client.errors()[0].message, "another commit came first");

    // No group info for the new epoch yet: A, the lowest other member, is asked.
    for (auto* m : {&a, &b, &c}) m->client.clear();
    // C asks while the server lacks the info of epoch 1. The server passes the question on to one
    // member, and B's upload below then serves C without a second request.
    c.client.send(proto::GroupInfoRequest{server::kLobby});
    co_await settle();
    EXPECT_EQ(a.client.got<proto::GroupInfoRequest>().size(), 1u);
    EXPECT_TRUE(b.client.got<proto::GroupInfoRequest>().empty());
    auto next = *mls::group_info(first.group);
    b.client.send(proto::GroupInfoUpload{server::kLobby, 1, next, false});
    co_await settle();
    auto handed = c.client.got<proto::GroupInfoUpload>();
    CO_ASSERT_TRUE(handed.size() == 1);
    EXPECT_EQ(handed[0].epoch, 1u);
    EXPECT_EQ(handed[0].group_info, next);
    // An upload without create gets no answer; now the commit goes through.
    EXPECT_TRUE(b.client.link->received().empty());
    for (auto* m : {&a, &b, &c}) m->client.clear();
    // The very same bytes that were refused above are now accepted: only the missing group info
    // stood in their way.
    b.client.send(proto::Mls{server::kLobby, removal, 1});
    co_await settle();
    EXPECT_TRUE(b.client.errors().empty());
    for (auto* m : {&a, &b, &c}) EXPECT_EQ(m->client.got<proto::Mls>().size(), 1u);
  });
}

// A member joins and leaves before its group info reaches the server: the
// next commit is refused, and another member is asked for the group info, so
// that the channel does not stay refusing every commit until it empties.
TEST(SessionGroups, ACommitterThatLeavesBeforeItsUploadDoesNotWedgeTheChannel) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const auto fa = fields("A", "10.0.0.1"), fb = fields("B", "10.0.0.2"), fc = fields("C", "10.0.0.3");
    auto ca = co_await h.connect(fa);
    auto cb = co_await h.connect(fb);
    auto cc = co_await h.connect(fc);
    Member a(ca), b(cb), c(cc);
    auto a_group = *mls::create_group(a.mls, lobby_group(h));
    a.client.send(proto::GroupInfoUpload{server::kLobby, 0, *mls::group_info(a_group), true});
    // The epochs to follow: A creates epoch 0, C's join leads to 1, B's join leads to 2. The
    // number sent with a commit is the epoch it was made in, that sent with an upload the epoch it
    // describes.
    auto c_join = *mls::join_external(c.mls, *mls::group_info(a_group));
    c.client.send(proto::Mls{server::kLobby, c_join.commit, 0});
    co_await settle();
    c.client.send(proto::GroupInfoUpload{server::kLobby, 1, *mls::group_info(c_join.group), false});
    co_await settle();
    // B commits its join and is gone before it uploads the new epoch's info.
    auto b_join = *mls::join_external(b.mls, *mls::group_info(c_join.group));
    for (auto* m : {&a, &b, &c}) m->client.clear();
    b.client.send(proto::Mls{server::kLobby, b_join.commit, 1});
    co_await settle();
    CO_ASSERT_TRUE(c.client.got<proto::Mls>().size() == 1);
    // The server now counts epoch 2 but holds only the info of epoch 1, and the one member who was
    // due to upload the new info is gone.
    b.client.link->end_control();
    co_await settle();

    auto c_group = c_join.group;
    // C has to take in B's join before it can remove B: only then is its copy at epoch 2, with B's
    // leaf in the tree.
    CO_ASSERT_TRUE(mls::receive(c_group, b_join.commit));
    const auto removal = *mls::remove_members(c_group, {b_join.group.own_leaf()});
    for (auto* m : {&a, &c}) m->client.clear();
    c.client.send(proto::Mls{server::kLobby, removal, 2});
    co_await settle();
    CO_ASSERT_TRUE(c.client.errors().size() == 1);
    EXPECT_EQ(c.client.errors()[0].code, 769u);
    // The refused commit itself sets off the request. It goes to A and not to C, although C sent
    // the commit.
    EXPECT_EQ(a.client.got<proto::GroupInfoRequest>().size(), 1u);
    EXPECT_TRUE(c.client.got<proto::GroupInfoRequest>().empty());

    // A answers as a member does, and the retried commit goes through.
    CO_ASSERT_TRUE(mls::receive(a_group, c_join.commit));
    // Commits apply one epoch at a time, so C's join has to come before B's. A's copy goes from 0
    // to 1 to 2, and only then can it give the info of epoch 2.
    CO_ASSERT_TRUE(mls::receive(a_group, b_join.commit));
    a.client.send(proto::GroupInfoUpload{server::kLobby, 2, *mls::group_info(a_group), false});
    co_await settle();
    for (auto* m : {&a, &c}) m->client.clear();
    c.client.send(proto::Mls{server::kLobby, removal, 2});
    co_await settle();
    EXPECT_TRUE(c.client.errors().empty());
    for (auto* m : {&a, &c}) EXPECT_EQ(m->client.got<proto::Mls>().size(), 1u);
  });
}

// Commits are checked against the group info the server holds and newcomers
// join by it: an upload that is not the members' own is refused, and the
// held one stays.
TEST(SessionGroups, AnUploadThatIsNotTheMembersGroupInfoIsRefusedAndTheHeldOneKept) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const auto fa = fields("A", "10.0.0.1"), fb = fields("B", "10.0.0.2"), fc = fields("C", "10.0.0.3");
    auto ca = co_await h.connect(fa);
    auto cb = co_await h.connect(fb);
    auto cc = co_await h.connect(fc);
    Member a(ca), b(cb), c(cc);
    // Exactly one error since the client was last cleared, so a second refusal or a different one
    // also fails the check.
    const auto rejected = [](const Client& who) {
      auto e = who.errors();
      return e.size() == 1 && e[0].code == 770u && e[0].message == "MLS message rejected";
    };
    // A group made under another channel's id is not the lobby's.
    const auto server_key = *identity::parse_public_key(h.server->identity.public_key());
    auto stray = *mls::create_group(a.mls, e2e::channel_group_id(server_key, 2));
    a.client.send(proto::GroupInfoUpload{server::kLobby, 0, *mls::group_info(stray), true});
    co_await settle();
    EXPECT_TRUE(rejected(a.client));
    // A refused create must leave no group behind, or the proper create that follows would be told
    // that the group already exists.
    EXPECT_FALSE(h.server->with_state([](server::State& s) { return group::of(s, server::kLobby)->exists(); }));

    auto group = *mls::create_group(a.mls, lobby_group(h));
    a.client.send(proto::GroupInfoUpload{server::kLobby, 0, *mls::group_info(group), true});
    auto joined = *mls::join_external(b.mls, *mls::group_info(group));
    b.client.send(proto::Mls{server::kLobby, joined.commit, 0});
    const Bytes held = *mls::group_info(joined.group);
    // Commit and upload leave back to back; the server takes them in order, so epoch 1 has begun
    // when its info arrives. These are the bytes that must outlast all the refusals below.
    b.client.send(proto::GroupInfoUpload{server::kLobby, 1, held, false});
    CO_ASSERT_TRUE(mls::receive(group, joined.commit));
    co_await settle();

    const ByteSpan b_signs = b.mls.signer.signature_private;
    // Each row is wrong in one way. The first cannot be parsed; the second has a good signature by
    // B over a tree that lacks a member; the third is A's own info of the right epoch but comes
    // from B; the last is the held info itself, labelled epoch 0 instead of 1.
    const struct Case {
      const char* name;
      Bytes info;
      std::uint64_t epoch;
    } cases[] = {
        {"four garbage bytes", Bytes{1, 2, 3, 4}, 1},
        {"a tree without A, signed by B",
         mls::testing::info_with_tree(held, b_signs, [](mls::RatchetTree& t) { t.remove_leaf(0); }), 1},
        {"A's group info sent by B", *mls::group_info(group), 1},
        {"a group info said to be of another epoch", held, 0},
    };
    for (const auto& k : cases) {
      b.client.clear();
      b.client.send(proto::GroupInfoUpload{server::kLobby, k.epoch, k.info, false});
      co_await settle();
      EXPECT_TRUE(rejected(b.client)) << k.name;
    }
    c.client.clear();
    // C's answer shows which info the server holds after the four refusals.
    c.client.send(proto::GroupInfoRequest{server::kLobby});
    co_await settle();
    auto handed = c.client.got<proto::GroupInfoUpload>();
    CO_ASSERT_TRUE(handed.size() == 1);
    EXPECT_EQ(handed[0].group_info, held);

    // A's commit passes against the held one; its upload of the next epoch is
    // the tree the commit leads to, and is taken.
    const Bytes commit = *mls::remove_members(group, {});
    for (auto* m : {&a, &b}) m->client.clear();
    // The commit removes nobody, its list being empty, but it still moves the group from epoch 1
    // to 2.
    a.client.send(proto::Mls{server::kLobby, commit, 1});
    co_await settle();
    EXPECT_TRUE(a.client.errors().empty());
    EXPECT_EQ(b.client.got<proto::Mls>().size(), 1u);
    // A takes in its own commit the way the others do; the group info read after that is the one
    // for epoch 2.
    CO_ASSERT_TRUE(mls::receive(group, commit));
    const Bytes next = *mls::group_info(group);
    a.client.send(proto::GroupInfoUpload{server::kLobby, 2, next, false});
    c.client.clear();
    c.client.send(proto::GroupInfoRequest{server::kLobby});
    co_await settle();
    EXPECT_TRUE(a.client.errors().empty());
    handed = c.client.got<proto::GroupInfoUpload>();
    CO_ASSERT_TRUE(handed.size() == 1);
    EXPECT_EQ(handed[0].group_info, next);
  });
}

TEST(SessionGroups, ChatOffAndMessagesThatAreNoGroupTraffic) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const auto fa = fields("A", "10.0.0.1"), fb = fields("B", "10.0.0.2");
    auto ca = co_await h.connect(fa);
    auto cb = co_await h.connect(fb);
    Member a(ca), b(cb);
    auto group = *mls::create_group(a.mls, lobby_group(h));
    auto info = *mls::group_info(group);
    a.client.send(proto::GroupInfoUpload{server::kLobby, 0, info, true});
    // Encrypted for a group whose only member is A. B receives it all the same, as delivery goes
    // by who is in the channel and not by who can read the message.
    auto chat = *mls::encrypt(group, as_bytes(std::string_view("hello")));
    co_await settle();
    for (auto* m : {&a, &b}) m->client.clear();
    a.client.send(proto::Mls{server::kLobby, chat, 0});
    co_await settle();
    auto to_b = b.client.got<proto::Mls>();
    CO_ASSERT_TRUE(to_b.size() == 1);
    EXPECT_TRUE(a.client.got<proto::Mls>().empty());  // chat is not echoed

    h.server->with_state([](server::State& s) {
      server::ChannelOptionsView off;
      off.chat_off = true;
      state::set_channel_options(s, server::kLobby, off);
    });
    for (auto* m : {&a, &b}) m->client.clear();
    a.client.send(proto::Mls{server::kLobby, chat, 0});
    // Group info is proper MLS but neither chat nor a commit. It gets 770 and not the chat-off
    // message, so the kind of message is told apart even while chat is off.
    a.client.send(proto::Mls{server::kLobby, info, 0});
    a.client.send(proto::Mls{server::kLobby, Bytes{1, 2, 3}, 0});
    // A is not in channel 5, and this is what the answer says; the chat-off option belongs to the
    // lobby alone.
    a.client.send(proto::Mls{5, chat, 0});
    co_await settle();
    auto e = a.client.errors();
    // One error for each of the four messages, in the order they were sent, which is what lets the
    // checks below go by index.
    CO_ASSERT_TRUE(e.size() == 4);
    EXPECT_EQ(e[0].message, "chat is off in this channel");
    EXPECT_EQ(e[1].code, 770u);
    EXPECT_EQ(e[1].message, "MLS message rejected");
    EXPECT_EQ(e[2].code, 770u);
    EXPECT_EQ(e[3].message, "not in this group");
    EXPECT_TRUE(b.client.got<proto::Mls>().empty());
  });
}

}  // namespace
}  // namespace korvan::test
