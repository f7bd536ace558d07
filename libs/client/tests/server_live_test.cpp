// Client sessions, each on its own thread, against a real korvan-server on
// loopback: trust on first contact, both meet in the Lobby and chat, and a
// restarted client keeps its pin and connects without asking; a damaged pin
// file makes every run ask and pins nothing.
#include <gtest/gtest.h>

#include "korvan/testing/live_server.hpp"
#include "korvan/testing/temp_dir.hpp"

using namespace korvan;
using namespace korvan::client;
using namespace std::chrono_literals;
using korvan::test::config_for;
using korvan::test::log_in;
using korvan::test::LoopbackServer;
using korvan::test::Recorder;

namespace {

TEST(ClientServerLive, TwoClientsTrustMeetAndChatAndARestartKeepsThePin) {
  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  LoopbackServer server;
  ASSERT_TRUE(server.handle);
  const std::string fp = identity::fingerprint(server.id.public_key());

  Recorder ann_events, bob_events;
  auto ann = SessionHandle::spawn(config_for(server.address(), dir.path() / "ann", "Ann"), {}, ann_events.sink());
  ASSERT_TRUE(log_in(ann, ann_events));
  auto bob = SessionHandle::spawn(config_for(server.address(), dir.path() / "bob", "Bob"), {}, bob_events.sink());
  ASSERT_TRUE(log_in(bob, bob_events));
  ASSERT_EQ(ann_events.all<ev::Trust>().size(), 1u);
  EXPECT_EQ(ann_events.all<ev::LoggedIn>()[0].server, fp);
  EXPECT_EQ(ann_events.all<ev::LoggedIn>()[0].server_name, "Loopback party");

  // Bob joins the Lobby's group a moment after his login; until then Ann's
  // words cannot reach him, so she says it again until they do.
  bool heard = false;
  for (int i = 0; i < 40 && !heard; ++i) {
    ann.send(cmd::Chat{"hello, Bob", std::nullopt});
    heard = bob_events.wait_for<ev::Chat>(1, 500ms);
  }
  ASSERT_TRUE(heard);
  const auto got = bob_events.all<ev::Chat>()[0];
  EXPECT_EQ(got.text, "hello, Bob");
  EXPECT_EQ(got.from, "Ann");
  EXPECT_FALSE(got.me);
  ASSERT_FALSE(ann_events.all<ev::Chat>().empty());
  EXPECT_TRUE(ann_events.all<ev::Chat>()[0].me);

  ann.disconnect();
  ASSERT_EQ(ann_events.all<ev::Ended>().size(), 1u);
  EXPECT_EQ(ann_events.all<ev::Ended>()[0].reason, EndReason::disconnected);

  // The second run finds the pin and asks nothing.
  Recorder again;
  auto ann2 = SessionHandle::spawn(config_for(server.address(), dir.path() / "ann", "Ann"), {}, again.sink());
  ASSERT_TRUE(again.wait_for<ev::LoggedIn>(1));
  EXPECT_TRUE(again.all<ev::Trust>().empty());
  ann2.disconnect();
  bob.disconnect();
  EXPECT_EQ(again.all<ev::Ended>().size(), 1u);
  EXPECT_EQ(bob_events.all<ev::Ended>().size(), 1u);
}

// What is left of a damaged known_servers.txt (its ".bad" copy) keeps every
// run from meeting the server as new: each asks, naming the copy, and the
// copy is not replaced by a file that holds only this server.
TEST(ClientServerLive, ADamagedPinFileIsNamedInEveryRunAndNothingIsPinned) {
  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  LoopbackServer server;
  ASSERT_TRUE(server.handle);
  const auto folder = dir.path() / "ann";
  const auto copy = folder / "known_servers.txt.bad";
  std::filesystem::create_directories(folder);
  test::write(copy, "friends.example:33700 PINNED\n\xFF\n");
  const ev::Trust asked{server.address(), identity::fingerprint(server.id.public_key()), copy.string()};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Recorder events;
    auto ann = SessionHandle::spawn(config_for(server.address(), folder, "Ann"), {}, events.sink());
    ASSERT_TRUE(log_in(ann, events));
    EXPECT_EQ(events.all<ev::Trust>(), std::vector<ev::Trust>{asked});
    ann.disconnect();
    EXPECT_FALSE(std::filesystem::exists(folder / "known_servers.txt"));
    EXPECT_EQ(test::read(copy), "friends.example:33700 PINNED\n\xFF\n");
  }
}

}  // namespace
