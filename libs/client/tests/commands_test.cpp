/*
 * Runs a client session against a scripted server, sends it commands as a front end would, and
 * compares the messages the server got with the events the session reported. Except for the test
 * that has to act before the login is answered, the tests go through logged_in, which waits for a
 * secured group in channel 2, runs the test's body and then disconnects. The harness records both
 * sides, so most checks stand after the loop has ended and read the whole history, the disconnect
 * included.
 */
#include <gtest/gtest.h>

#include "korvan/base/encoding.hpp"
#include "session_harness.hpp"

using namespace korvan;
using namespace korvan::client;
using korvan::test::Harness;

namespace {

// A logged-in session in channel 2 with its group secured; then `body` runs.
template <class Body>
void logged_in(Harness& h, Body body) {
  // The session is given the scripted server's own key beforehand, so no test here has to answer a
  // question of trust on the way in.
  h.config.server_key = to_base64url(h.server().id.public_key());
  h.config.join_channel = 2;
  test::run_loop([&]() -> asio::awaitable<void> {
    co_await h.start();
    // The newest view decides, and there may be none yet, so the emptiness check has to come
    // before back().
    CO_ASSERT_TRUE(co_await test::until([&] {
      auto views = h.all<SessionView>();
      return !views.empty() && views.back().secured;
    }));
    co_await body();
    h.send(cmd::Disconnect{});
    CO_ASSERT_TRUE(co_await h.wait_done());
  });
  EXPECT_TRUE(h.ended_last_and_once());
}

// Gives 1 to n in order, and an empty list for 0. A list that was cut from the end therefore
// equals count_up of the shorter length, while one cut at the front or reordered does not.
std::vector<std::uint32_t> count_up(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = i + 1;
  return v;
}

TEST(ClientCommands, WhisperListsAreCut) {
  struct Case {
    std::uint32_t channels, sessions, want_channels, want_sessions;
  };
  // The first case is over both limits: 40 channels become 32 and 100 sessions become 64. The
  // second shows that empty lists are still sent as one message, the third that short lists pass
  // unchanged.
  for (const Case c : {Case{40, 100, 32, 64}, Case{0, 0, 0, 0}, Case{2, 3, 2, 3}}) {
    Harness h;
    logged_in(h, [&]() -> asio::awaitable<void> {
      h.send(cmd::SetWhisper{count_up(c.channels), count_up(c.sessions)});
      // The session gets time to handle the command before logged_in sends the disconnect.
      co_await test::settle();
    });
    auto sent = h.server().got<proto::WhisperTarget>();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (proto::WhisperTarget{1, count_up(c.want_channels), count_up(c.want_sessions)}));
    // The view has to show the sessions that were really sent, 64 in the first case, not the 100
    // that were asked for.
    EXPECT_EQ(h.all<SessionView>().back().whisper_sessions, count_up(c.want_sessions));
  }
}

TEST(ClientCommands, ChatEchoesQuotesCleanedAndRefusalsAreNotices) {
  Harness h;
  std::size_t mls_before = 0;
  logged_in(h, [&]() -> asio::awaitable<void> {
    // Securing the group may already have sent Mls messages, so the count starts here and only the
    // difference is checked below.
    mls_before = h.server().got<proto::Mls>().size();
    h.send(cmd::Chat{"plain", std::nullopt});
    h.send(cmd::Chat{"blank quote", e2e::Quote{"Bob", "   "}});
    h.send(cmd::Chat{"long name", e2e::Quote{std::string(100, 'a'), "said\x01 this"}});
    // Unfit text in the message itself, here 4001 characters or a control character, refuses the
    // whole message. In a quote it is only tidied: the name of 100 letters is cut to 64 and the
    // control character is taken out of the text.
    h.send(cmd::Chat{std::string(4001, 'x'), std::nullopt});
    h.send(cmd::Chat{"bad\x07", std::nullopt});
    co_await test::settle();
  });
  const auto chats = h.all<ev::Chat>();
  ASSERT_EQ(chats.size(), 3u);
  // The short fingerprint depends on the session's identity, so it is compared with itself here
  // and only its length is checked on the next line.
  EXPECT_EQ(chats[0], (ev::Chat{2, "Ann", chats[0].short_, "plain", std::nullopt, true, 1000}));
  EXPECT_EQ(chats[0].short_.size(), 10u);
  EXPECT_FALSE(chats[1].quote) << "a quote of white space is dropped";
  ASSERT_TRUE(chats[2].quote);
  EXPECT_EQ(chats[2].quote->name, std::string(64, 'a'));
  EXPECT_EQ(chats[2].quote->text, "said this");
  // One Mls message for each of the three chats shown; the two refused ones must not reach the
  // server.
  EXPECT_EQ(h.server().got<proto::Mls>().size() - mls_before, 3u);
  auto notices = h.all<ev::Notice>();
  ASSERT_EQ(notices.size(), 2u);
  for (const auto& n : notices) EXPECT_EQ(n, (ev::Notice{NoticeKind::not_sent, "", "", "invalid text"}));
}

TEST(ClientCommands, RequestsCarryTheirFieldsAndLocalStateChanges) {
  Harness h;
  logged_in(h, [&]() -> asio::awaitable<void> {
    h.send(cmd::Trust{false});  // nothing once the loop runs
    h.send(cmd::Kick{5, "bye"});
    h.send(cmd::Ban{5, "cheat", 99, true});
    h.send(cmd::CreateChannel{1, "  Temp  "});
    // The values are all different and the command lists them in another order than the
    // InviteCreate message does, so two swapped fields would show in the comparison below.
    h.send(cmd::CreateInvite{2, {4}, 1, 77, 3, "note"});
    h.send(cmd::SetMute{true});
    h.send(cmd::SetDeaf{true});
    h.send(cmd::SetDeaf{false});
    h.send(cmd::SetVolume{identity::fingerprint(h.server().id.public_key()), 5.0f});
    co_await test::settle();
  });
  EXPECT_EQ(h.server().got<proto::Kick>(), (std::vector<proto::Kick>{{5, "bye", false}}));
  EXPECT_EQ(h.server().got<proto::Ban>(), (std::vector<proto::Ban>{{5, "cheat", 99, true}}));
  auto up = h.server().got<proto::ChannelUpsert>();
  ASSERT_EQ(up.size(), 1u);
  // The spaces around the name are taken off before it is sent.
  EXPECT_EQ(up[0].channel->name, "Temp");
  EXPECT_TRUE(up[0].channel->temporary);
  EXPECT_EQ(up[0].channel->parent, 1u);
  EXPECT_EQ(h.server().got<proto::InviteCreate>(), (std::vector<proto::InviteCreate>{{2, 77, 3, 1, {4}, "note"}}));
  std::vector<std::pair<bool, bool>> states;
  for (const auto& u : h.server().got<proto::UserState>()) states.emplace_back(u.self_mute, u.self_deaf);
  // Each change sends the full state, not just the part that changed. Mute was set first, so it
  // stays on when deaf goes on and off again: (true, false), (true, true), (true, false). Setting
  // a volume adds no fourth entry.
  EXPECT_EQ(states, (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}, {true, false}}));
  EXPECT_EQ(h.ended()->reason, EndReason::disconnected) << "trust during the loop changed nothing";
  const auto v = h.all<SessionView>().back();
  EXPECT_TRUE(v.mute);
  EXPECT_FALSE(v.deaf);
}

TEST(ClientCommands, NothingIsQueuedBeforeTheLogin) {
  Harness h;
  h.config.server_key = to_base64url(h.server().id.public_key());
  proto::Envelope held_auth;
  // Returning true keeps the scripted server from answering by itself. The login request is
  // stored, which holds the session between asking and being logged in; everything else takes the
  // usual path.
  h.server().on_client = [&](test::ScriptedServer&, const proto::Envelope& e) {
    if (!e.get<proto::Auth>()) return false;
    held_auth = e;
    return true;  // the answer waits
  };
  test::run_loop([&]() -> asio::awaitable<void> {
    co_await h.start();
    // The commands below must fall after the login request and before its answer, so the test
    // waits until the request has been caught.
    CO_ASSERT_TRUE(co_await test::until([&] { return held_auth.get<proto::Auth>() != nullptr; }));
    h.send(cmd::Kick{5, "early"});
    h.send(cmd::Join{2, std::nullopt});
    co_await test::settle();
    h.server().on_client = nullptr;
    h.server().answer(held_auth);
    CO_ASSERT_TRUE(co_await h.wait_for<ev::LoggedIn>());
    // A command that had been queued would go out after the login. Without this pause the empty
    // lists below would prove little.
    co_await test::settle();
    h.send(cmd::Disconnect{});
    CO_ASSERT_TRUE(co_await h.wait_done());
  });
  EXPECT_TRUE(h.server().got<proto::Kick>().empty());
  EXPECT_TRUE(h.server().got<proto::Join>().empty());
}

// A picture counts as sent only once the server has taken its blob; it is
// shown with its own size.
TEST(ClientCommands, ImageSendIsShownOnlyWhenItWent) {
  const std::string png =  // 3 x 2
      "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGP4z8AAQQxwFgBB0gX7h/C5SAAAAABJRU5ErkJggg==";
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken);
    Harness h;
    h.server().take_blobs = taken;
    logged_in(h, [&]() -> asio::awaitable<void> {
      h.send(cmd::SendImage{"not an image", std::nullopt});
      h.send(cmd::SendImage{png, std::nullopt});
      // Each of the two sends ends in either a notice or a picture, so two in total means both are
      // settled: one of each when the blob is taken, two notices when it is not.
      CO_ASSERT_TRUE(co_await test::until([&] { return h.count<ev::Notice>() + h.count<ev::Image>() >= 2; }));
    });
    auto notices = h.all<ev::Notice>();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices[0], (ev::Notice{NoticeKind::not_sent, "", "", "image cannot be read"}));
    if (taken) {
      ASSERT_EQ(h.count<ev::Image>(), 1u);
      const auto img = h.all<ev::Image>()[0];
      EXPECT_TRUE(img.me);
      EXPECT_EQ(img.channel, 2u);
      EXPECT_EQ(img.mime, "image/png");
      EXPECT_EQ(std::pair(img.width, img.height), std::pair(3u, 2u));
      EXPECT_EQ(h.server().blobs.size(), 1u);
    } else {
      EXPECT_EQ(h.count<ev::Image>(), 0u);
      ASSERT_EQ(notices.size(), 2u);
      EXPECT_EQ(notices[1].kind, NoticeKind::not_sent);
      EXPECT_EQ(notices[1].detail, "image not sent: connection: stream limit reached");
    }
  }
}

// Everything one server message changes comes to the front end as one view.
TEST(ClientCommands, OneViewPerPass) {
  Harness h;
  std::size_t before = 0;
  logged_in(h, [&]() -> asio::awaitable<void> {
    // Views still due from the login have to be out before the count is taken, or they would be
    // added to the one expected below.
    co_await test::settle();
    before = h.count<SessionView>();
    proto::ChannelTree tree;
    tree.channels = h.server().channels;
    for (std::uint32_t i = 0; i < 10; ++i) {
      proto::UserState u;
      u.session = 100 + i;
      u.channel = 1;
      u.display_name = "p" + std::to_string(i);
      tree.users.push_back(u);
    }
    h.server().send(tree);
    co_await test::settle();
  });
  // The count is read after the loop, so it also shows that the disconnect brings no further view.
  EXPECT_EQ(h.count<SessionView>(), before + 1);
  EXPECT_EQ(h.all<SessionView>().back().channels[0].users.size(), 10u);
  EXPECT_EQ(h.count<ev::Notice>(), 0u) << "people already there when the tree comes are not announced";
}

}  // namespace
