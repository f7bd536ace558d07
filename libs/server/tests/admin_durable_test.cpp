// What the administration changes outlives a restart, and many commands at
// once from many threads leave one unbroken black box and the newest tree
// in server.json.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <set>
#include <thread>

#include "admin_fixture.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/crypto/e2e/session.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/host/start.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

// Starts a server on its folder the way the program does.
// `channels`: the run's own, as --channel gives them.
std::optional<server::ServerHandle> start_on(const asio::any_io_executor& ex, const std::filesystem::path& folder,
                                             const std::vector<std::string>& channels = {}) {
  // Both loads run before the check, so a failure of either one ends in a failed test and an empty
  // optional. Callers have to test the result before they touch the handle.
  auto id = identity::load_or_create_server_key(folder);
  auto settings = server::Settings::load(folder);
  if (!id || !settings) {
    ADD_FAILURE() << "the folder does not load";
    return std::nullopt;
  }
  server::StartConfig c;
  c.name = settings->name;
  // The run's own channels replace just the paths handed to the start; the line below still passes
  // the saved ids. A list that is empty means the run has none of its own, so the saved channels
  // apply.
  c.channels = channels.empty() ? settings->channels : channels;
  c.channel_ids = settings->channel_ids;
  c.data_dir = folder;
  c.newcomer_role = settings->newcomer_role;
  // Port 0 lets the system pick a free port, so servers of tests running side by side do not
  // collide. A client asks the handle's endpoint for the real one, as landing() does.
  c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  c.lan = false;
  auto h = server::bind_and_start(ex, c, *id);
  if (!h) {
    ADD_FAILURE() << h.error().text();
    return std::nullopt;
  }
  // This ties the server to its folder: without the settings slot the changes made by commands
  // would not reach server.json, and the next start would find nothing of them.
  h->server->apply_settings(*settings, folder);
  return std::move(*h);
}

// Starts a server on its folder, runs f, stops it.
void with_server(const std::filesystem::path& folder, const std::function<void(server::Server&)>& f,
                 const std::vector<std::string>& channels = {}) {
  // The loop is declared before the handle, so it is destroyed after it. The assertion below
  // returns from this helper alone: a test goes on after a failed start, with whatever its
  // captured variables held before.
  asio::io_context io;
  auto h = start_on(io.get_executor(), folder, channels);
  ASSERT_TRUE(h);
  // f runs on this thread while the loop is not yet running, so it suits commands that finish by
  // themselves. A test that needs a connected client uses run_loop instead.
  f(*h->server);
  h->stop();
  // The loop gets its first run here, after stop(): run() carries the draining to its end and
  // returns once no work is left, so the folder is free for the next start.
  asio::co_spawn(io, h->drained(), asio::detached);
  io.run();
}

TEST(AdminDurable, ARestartedServerKeepsEveryChange) {
  TempDir dir;
  ScopedDataHome home(dir.path());
  // This person never connects. The rank is given with the full key and a name, and the later
  // commands refer to the same person by fingerprint alone, which is why member.role comes before
  // them.
  auto offline = identity::Identity::generate();
  auto key = to_hex(Bytes(offline.public_key().begin(), offline.public_key().end()));
  auto fp = identity::fingerprint(offline.public_key());
  const char* reads[] = {R"({"cmd":"channels.list"})", R"({"cmd":"roles.list"})", R"({"cmd":"medals.list"})",
                         R"({"cmd":"floor.get"})", R"({"cmd":"invites.list"})"};
  std::vector<std::string> before, after;
  server::Settings settings_before;
  with_server(dir.path(), [&](server::Server& s) {
    // The order matters, because later commands use ids that earlier ones hand out. On a new
    // folder the first created channel gets 3 and the next 4, so Raid is 3 and Deep, made under
    // it, is 4. DJ becomes custom role 1, which channel.roles, role.edit and member.custom_role
    // then name. The plan must likewise exist before seat 1 can be given away.
    const std::vector<std::string> changes = {
        R"({"cmd":"channel.create","name":"Raid"})",
        R"({"cmd":"channel.create","name":"Deep","parent":3})",
        R"({"cmd":"channel.password","id":3,"password":"pw"})",
        R"({"cmd":"channel.min_role","id":4,"role":2})",
        R"({"cmd":"channel.chat","id":1,"on":false})",
        R"({"cmd":"role.create","name":"DJ","rights":["speak"]})",
        R"({"cmd":"channel.roles","id":3,"roles":[1]})",
        R"({"cmd":"role.edit","role":1,"name":"Gamer","color":"#123456","rights":["speak","kick"]})",
        R"({"cmd":"member.role","role":2,"name":"Offline","key":")" + key + R"("})",
        R"({"cmd":"member.custom_role","role":1,"on":true,"fingerprint":")" + fp + R"("})",
        R"({"cmd":"medal.give","title":"MVP","icon":"star","fingerprint":")" + fp + R"("})",
        R"({"cmd":"floor.set","plan":{"width":8,"height":8,"seats":[{"id":1,"label":"A1","x":1,"y":1}],"tables":[]}})",
        R"({"cmd":"floor.seat","seat":1,"fingerprint":")" + fp + R"("})",
        R"({"cmd":"invite.create","rank":2,"note":"friends"})",
        R"({"cmd":"server.rename","name":"Kept"})",
        R"({"cmd":"server.max_users","max":12})",
        R"({"cmd":"server.admit_required","on":true})",
        R"({"cmd":"server.newcomer_role","role":0})",
        R"({"cmd":"server.public_host","host":"lan.party"})",
        R"({"cmd":"server.relay_limits","connections_per_minute":9,"entree_guests":4})",
        R"({"cmd":"password.set","password":"door"})",
    };
    // Every change has to be accepted here. A refused one would be missing both before and after
    // the restart, and the comparison at the end would still pass.
    for (auto& t : changes) EXPECT_TRUE(run(s, t)) << t;
    for (auto r : reads) before.push_back(answer(run(s, r)));
    settings_before = s.config()->settings->second;
  });
  with_server(dir.path(), [&](server::Server& s) {
    for (auto r : reads) after.push_back(answer(run(s, r)));
    auto c = s.config();
    // Equal settings show that the file was read back whole. The checks after it look at the
    // running configuration, to show that the loaded values also took effect.
    EXPECT_EQ(c->settings->second, settings_before);
    EXPECT_EQ(c->max_users, 12u);
    EXPECT_TRUE(c->admit_required);
    EXPECT_EQ(c->public_host, "lan.party");
    EXPECT_EQ(c->relay_limits.connections_per_minute, 9u);
    EXPECT_TRUE(c->password_hash.has_value());
    EXPECT_EQ(s.with_state([](server::State& st) { return st.name(); }), "Kept");
  });
  EXPECT_EQ(after, before);
}

// A newcomer who comes in over QUIC with an invite code: the id and name of
// the channel the server puts them in.
asio::awaitable<std::optional<std::pair<std::uint32_t, std::string>>> landing(const server::ServerHandle& h,
                                                                              std::string code) {
  // The client expects the server's own key fingerprint, so it connects to this server and no
  // other. A failure up to the creation of the session gives an empty optional, which is unequal
  // to every expected pair and so fails the caller's check.
  auto c = co_await quic::connect(h.endpoint->local_endpoint(), identity::fingerprint(h.server->identity.public_key()));
  if (!c) co_return std::nullopt;
  auto stream = co_await control::open(c->link);
  auto binding = tls::auth_exporter(c->link);
  if (!stream || !binding) co_return std::nullopt;
  e2e::SessionConfig config{"Newcomer", "test", "1", {}, code};
  // A new identity for every call keeps the guest a newcomer: the invite code decides the channel,
  // not something the server remembers from an earlier visit.
  auto s = e2e::Session::create(identity::Identity::generate(), config, c->server_key, *binding);
  if (!s) co_return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::string>> landed;
  // Each round sends what the session has queued before it waits for a frame. The other order
  // could hang, with the client waiting for an answer to something it never sent. A closed or
  // failed stream ends the loop with nothing landed.
  while (!landed) {
    while (auto out = s->pop_outgoing())
      if (!co_await control::send(stream->send, *out)) co_return std::nullopt;
    auto in = co_await control::recv(stream->reader);
    if (!in || !*in) break;
    (void)s->dispatch(**in);
    auto me = s->users().find(s->own_session());
    // Being admitted and appearing in the user list are separate facts, so both are tested after
    // each frame. A channel id the client has no entry for gives an empty name, which a caller's
    // comparison then rejects.
    if (s->login_state() == e2e::LoginState::Admitted && me != s->users().end()) {
      auto where = s->channels().find(me->second.channel);
      landed.emplace(me->second.channel, where == s->channels().end() ? "" : where->second.name);
    }
  }
  link::close(c->link, 0, "bye");
  co_return landed;
}

// A deletion shifts no channel at the next start: an invite made for one
// channel still leads into it (not into a neighbour past its password and
// rank), and an export taken before the restart still matches the server.
TEST(AdminDurable, ChannelIdsStayPutAcrossARestart) {
  TempDir dir;
  ScopedDataHome home(dir.path());
  std::string code, listed;
  json::Value exported;
  with_server(dir.path(), [&](server::Server& s) {
    for (auto [name, id] : {std::pair{"Delta", 3}, {"Echo", 4}, {"Fox", 5}})
      EXPECT_EQ(answer(run(s, R"({"cmd":"channel.create","name":")" + std::string(name) + R"("})")),
                R"({"data":{"id":)" + std::to_string(id) + R"(},"ok":true})");
    // Fox, the neighbour after Echo, is closed by a password and a rank, so an invite that slipped
    // by one place would visibly let a newcomer past both.
    EXPECT_TRUE(run(s, R"({"cmd":"channel.password","id":5,"password":"fox only"})"));
    EXPECT_TRUE(run(s, R"({"cmd":"channel.min_role","id":5,"role":2})"));
    auto invite = run(s, R"({"cmd":"invite.create","channel":4})");
    ASSERT_TRUE(invite);
    code = invite->find("code")->as_string();
    // Deleting 3 leaves a gap before 4 and 5. If a restart numbered channels by position, Echo
    // would become 3 and Fox 4, and the invite made for 4 would open Fox.
    EXPECT_TRUE(run(s, R"({"cmd":"channel.delete","id":3})"));
    auto doc = run(s, R"({"cmd":"setup.export"})");
    ASSERT_TRUE(doc);
    exported = *doc;
    listed = answer(run(s, R"({"cmd":"channels.list"})"));
  });
  // A real client needs the loop to turn while it talks to the server, so this start runs inside a
  // coroutine and not through with_server.
  run_loop([&]() -> asio::awaitable<void> {
    auto h = start_on(co_await asio::this_coro::executor, dir.path());
    CO_ASSERT_TRUE(h);
    auto& s = *h->server;
    EXPECT_EQ(answer(run(s, R"({"cmd":"channels.list"})")), listed);
    EXPECT_EQ(co_await landing(*h, code), (std::pair<std::uint32_t, std::string>{4, "Echo"}));
    auto import = json::Value::object();
    import.set("cmd", "setup.import");
    import.set("setup", exported);
    import.set("dry_run", true);
    // A dry run reports what an import would change without applying it. The empty list of changes
    // is the proof that the old document still describes this server.
    EXPECT_EQ(answer(run(s, json::compact(import))), R"({"data":{"applied":false,"changes":[]},"ok":true})");
    h->stop();
    co_await h->drained();
  });
}

// A run with channels of its own (--channel) that changes nothing leaves
// every invite leading where it led; one that changes the channels saves
// them over the saved ones, and an invite into a channel so gone leads into
// the Lobby, never into a later channel that got the same id.
TEST(AdminDurable, ARunWithChannelsOfItsOwnLeavesInvitesWhereTheyLead) {
  TempDir dir;
  ScopedDataHome home(dir.path());
  std::string code;
  std::uint32_t raid = 0;
  auto invite_channel = [](server::Server& s) {
    // Reads the channel stored in the record itself. Index 0 is enough, as the test creates a
    // single invite.
    return s.with_invites([](invites::InviteStore& st) { return st.records.at(0).channel; });
  };
  auto lands = [&](std::pair<std::uint32_t, std::string> where) {
    run_loop([&]() -> asio::awaitable<void> {
      // No channels are passed, so this start uses the saved ones and shows what the earlier runs
      // left in the folder.
      auto h = start_on(co_await asio::this_coro::executor, dir.path());
      CO_ASSERT_TRUE(h);
      EXPECT_EQ(co_await landing(*h, code), where);
      h->stop();
      co_await h->drained();
    });
  };
  with_server(dir.path(), [&](server::Server& s) {
    auto made = run(s, R"({"cmd":"channel.create","name":"Raid"})");
    ASSERT_TRUE(made);
    raid = static_cast<std::uint32_t>(made->find("id")->as_u64());
    auto invite = run(s, R"({"cmd":"invite.create","channel":)" + std::to_string(raid) + "}");
    ASSERT_TRUE(invite);
    code = invite->find("code")->as_string();
  });
  // The run has Foo in place of Raid, yet the invite must keep Raid's id. The landing after it
  // shows that the saved channels were not overwritten either.
  with_server(dir.path(), [&](server::Server& s) { EXPECT_EQ(invite_channel(s), raid); }, {"Foo"});
  lands({raid, "Raid"});

  std::uint32_t made_in_run = 0;
  with_server(
      dir.path(),
      [&](server::Server& s) {
        // Creating a channel saves this run's tree, and Raid is gone from then on. The new channel
        // must not take Raid's id, and the invite has to point to the Lobby at once, within the
        // same run.
        auto made = run(s, R"({"cmd":"channel.create","name":"New"})");
        ASSERT_TRUE(made);
        made_in_run = static_cast<std::uint32_t>(made->find("id")->as_u64());
        EXPECT_NE(made_in_run, raid);
        EXPECT_EQ(invite_channel(s), server::kLobby);
      },
      {"Foo"});
  with_server(dir.path(), [&](server::Server& s) {
    // Raid's id is free again and goes to one of the next new channels.
    std::set<std::uint64_t> ids;
    // Two channels are created because either may be the one that gets the free id; the set
    // accepts both outcomes.
    for (const char* name : {"Later", "Later still"})
      if (auto made = run(s, R"({"cmd":"channel.create","name":")" + std::string(name) + R"("})"))
        ids.insert(made->find("id")->as_u64());
    EXPECT_TRUE(ids.contains(raid));
    EXPECT_EQ(invite_channel(s), server::kLobby);
  });
  lands({server::kLobby, "Lobby"});
}

TEST(AdminDurable, EightThreadsOfMixedCommandsOverLiveSessions) {
  TempDir dir;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    keep_settings(*h.server, dir.path());
    std::vector<Client> people;
    // The six people get an address and a name of their own and stay connected, so moves and role
    // changes hit live sessions. The session ids are turned into text before the threads start,
    // which afterwards just read them.
    for (int i = 0; i < 6; ++i) {
      const auto f = fields("P" + std::to_string(i), "10.0.0." + std::to_string(i + 1));
      people.push_back(co_await h.connect(f));
    }
    std::vector<std::string> sessions;
    for (auto& p : people) sessions.push_back(std::to_string(p.session));
    auto from = box_size(*h.server);
    std::atomic<int> running{8};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          const auto name = "c" + std::to_string(t) + "_" + std::to_string(i);
          const auto& who = sessions[(t + i) % sessions.size()];
          std::string commands[] = {
              R"({"cmd":"channel.create","name":")" + name + R"("})",
              R"({"cmd":"user.move","channel":1,"session":)" + who + "}",
              R"({"cmd":"server.max_users","max":)" + std::to_string(i) + "}",
              R"({"cmd":"role.create","name":"r)" + name + R"("})",
              R"({"cmd":"user.role","role":1,"session":)" + who + "}",
              R"({"cmd":"announce","text":"hi"})",
              R"({"cmd":"channel.chat","id":1,"on":true})",
              R"({"cmd":"users.list"})",
          };
          (void)admin::execute_as("T" + std::to_string(t), *h.server, command(commands[(t + i) % 8]));
          // Every fifth round also deletes a channel with an id from 2 to 8, so the Lobby, 1, is
          // never the target. Thread 3 in round 4 gets 2 + 7 % 7 = 2.
          if (i % 5 == 4) (void)run(*h.server, R"({"cmd":"channel.delete","id":)" + std::to_string(2 + (t + i) % 7) + "}");
        }
        --running;
      });
    // Waiting through the loop keeps the sessions served while the threads work; joining first
    // would block it. The counter drops as the last step of a thread, so the joins afterwards are
    // short.
    EXPECT_TRUE(co_await until([&] { return running == 0; }, std::chrono::seconds(60)));
    for (auto& th : threads) th.join();
    co_await settle();
    auto all = entries(*h.server);
    // Numbers that rise by exactly one rule out a lost, doubled or misplaced entry. The threads
    // issue 200 mixed commands and 40 deletions, so asking for more than 100 new entries leaves
    // room for reads and refusals.
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].n, all[i - 1].n + 1);
    EXPECT_GT(all.size(), from + 100);
    auto tree = h.server->with_state([](server::State& s) { return state::permanent_paths(s); });
    // The file must hold the newest tree, not merely a valid one: a thread that saved an older
    // state after a newer one would leave the two different. The next line asks the same of the
    // settings as a whole.
    EXPECT_EQ(saved_settings(dir.path()).channels, tree);
    EXPECT_EQ(saved_settings(dir.path()), h.server->config()->settings->second);
  });
}

}  // namespace
}  // namespace korvan::test
