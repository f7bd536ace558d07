// The administration of a real server on loopback with two real clients:
// what an admin command changes, the clients learn of at once.
#include <gtest/gtest.h>

#include "korvan/server/admin/execute.hpp"
#include "korvan/testing/live_server.hpp"
#include "korvan/testing/temp_dir.hpp"

using namespace korvan;
using namespace korvan::client;
using korvan::test::LoopbackServer;
using korvan::test::Recorder;

namespace {

// Runs the command directly on the server object, in the test's own thread. The parse result is
// dereferenced unchecked, so `text` must be a valid command.
admin::Result run(LoopbackServer& server, std::string_view text) {
  return admin::execute(*server.handle->server, *admin::Command::from_json_str(text));
}

// Bob is the control: he must see the new channel as Ann does, but must not be affected by her
// kick.
TEST(AdminLive, ANewChannelAppearsAndAKickClosesOneClient) {
  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  LoopbackServer server;
  ASSERT_TRUE(server.handle);
  Recorder ann_events, bob_events;
  // Each client gets a folder of its own, so the two share no files.
  auto ann = SessionHandle::spawn(test::config_for(server.address(), dir.path() / "ann", "Ann"), {}, ann_events.sink());
  ASSERT_TRUE(test::log_in(ann, ann_events));
  auto bob = SessionHandle::spawn(test::config_for(server.address(), dir.path() / "bob", "Bob"), {}, bob_events.sink());
  ASSERT_TRUE(test::log_in(bob, bob_events));

  ASSERT_TRUE(run(server, R"({"cmd":"channel.create","name":"Raid night"})"));
  auto has_raid = [](const SessionView& v) {
    return std::any_of(v.channels.begin(), v.channels.end(), [](auto& c) { return c.name == "Raid night"; });
  };
  // The view arrives on another thread, so the test waits for one that holds the channel instead
  // of looking once.
  EXPECT_TRUE(ann_events.wait_until<SessionView>(has_raid));
  EXPECT_TRUE(bob_events.wait_until<SessionView>(has_raid));

  auto users = run(server, R"({"cmd":"users.list"})");
  ASSERT_TRUE(users);
  // 0 means not found; the check after the loop stops the test before it kicks a session that is
  // not Ann's.
  std::uint32_t ann_session = 0;
  for (auto& p : users->as_array())
    if (p.find("name")->as_string() == "Ann") ann_session = static_cast<std::uint32_t>(p.find("session")->as_u64());
  ASSERT_NE(ann_session, 0u);
  ASSERT_TRUE(run(server, R"({"cmd":"user.kick","reason":"spam","session":)" + std::to_string(ann_session) + "}"));
  ASSERT_TRUE(ann_events.wait_until<ev::Ended>([](auto&) { return true; }));
  // The client must learn both that it was kicked and the reason text given in the command.
  EXPECT_EQ(ann_events.all<ev::Ended>()[0].reason, EndReason::kicked);
  EXPECT_EQ(ann_events.all<ev::Ended>()[0].detail, "spam");
  EXPECT_TRUE(bob_events.all<ev::Ended>().empty());
  bob.disconnect();
  ann.disconnect();
}

}  // namespace
