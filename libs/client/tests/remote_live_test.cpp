// Remote administration of a real server on loopback with the blocking
// client: a Final Boss's command reaches a connected client, and once the
// identity is demoted the next command is refused and the connection ends.
#include <gtest/gtest.h>

#include "korvan/client/remote.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/live_server.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/testing/eventually.hpp"

using namespace korvan;
using namespace korvan::client;
using korvan::test::LoopbackServer;
using korvan::test::Recorder;
using namespace std::chrono_literals;

namespace {

// Writes the rank straight into the running server's store, adding the member or changing the one
// with this key. The ASSERT leaves only the lambda: a failed write marks the test as failed, but
// the caller carries on.
void set_rank(LoopbackServer& server, const identity::Identity& id, std::uint32_t rank) {
  Bytes key(id.public_key().begin(), id.public_key().end());
  server.handle->server->with_store([&](store::Store& st) { ASSERT_TRUE(store::upsert_member(st, key, "Anna", rank)); });
}

TEST(RemoteLive, AFinalBossAdministersARunningServer) {
  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  // Started after XDG_DATA_HOME is set, so whatever reads it from here on lands in the temporary
  // directory.
  LoopbackServer server;
  ASSERT_TRUE(server.handle);
  // Declared before the session that writes to it, so it is destroyed later.
  Recorder ann_events;
  auto ann = SessionHandle::spawn(test::config_for(server.address(), dir.path() / "ann", "Ann"), {}, ann_events.sink());
  ASSERT_TRUE(test::log_in(ann, ann_events));

  auto boss = identity::Identity::generate();
  // The rank has to be in place before the login.
  set_rank(server, boss, 3);
  auto c = remote::connect_blocking(server.handle->endpoint->local_endpoint(), std::nullopt, boss, "Anna");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->server_name(), "Loopback party");
  EXPECT_EQ(c->fingerprint(), identity::fingerprint(server.id.public_key()));

  auto created = remote::send_blocking(*c, *json::parse(R"({"cmd":"channel.create","name":"Raid night","parent":0})"));
  ASSERT_TRUE(created) << created.error().text();
  // Two separate checks: the result says that an answer came, its "ok" field that the server
  // carried the command out.
  EXPECT_TRUE(created->find("ok")->as_bool()) << json::compact(*created);
  auto has_raid = [](const SessionView& v) {
    return std::any_of(v.channels.begin(), v.channels.end(), [](auto& ch) { return ch.name == "Raid night"; });
  };
  EXPECT_TRUE(ann_events.wait_until<SessionView>(has_raid));
  auto box = server.handle->server->with_blackbox([](server::BlackBox& b) { return b.list(0, 5000); });
  // The entry names the member as stored by set_rank, with the remote origin marked.
  EXPECT_TRUE(std::any_of(box.begin(), box.end(),
                          [](auto& e) { return e.action == "channel.create" && e.who == "Anna (remote)"; }));

  // The demotion happens under an open connection, and only the next command runs into it.
  set_rank(server, boss, 2);
  auto refused = remote::send_blocking(*c, *json::parse(R"({"cmd":"status"})"));
  // The refusal is a regular answer and not a client error, so the call itself succeeds.
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(json::compact(*refused),
            R"({"error":"refused","message":"you are no longer the Final Boss of this server","ok":false})");
  // The close follows the answer, so it may not be visible yet when the call returns.
  EXPECT_TRUE(test::eventually([&] { return c->closed(); }, 5s));
  EXPECT_EQ(remote::send_blocking(*c, *json::parse(R"({"cmd":"status"})")).error().text(), "connection closed");
  ann.disconnect();
}

}  // namespace
