/*
 * Builds a whole server object on a manual clock, so that a plan can be made against state the
 * test knows exactly. The constructor opens the stores and hands them to the server; the helpers
 * then run admin commands or write people, sessions and medals straight into those stores. A
 * helper that fails to put something in place records a test failure itself, so callers need not
 * check.
 */
#pragma once
// A server for import tests: no connections, stores in memory or in a
// folder, people and medals put in place directly.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin_fixture.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/setup/plan.hpp"
#include "korvan/server/store/floor.hpp"
#include "korvan/server/store/invites.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/server/store/store.hpp"

namespace korvan::test {

struct Person {
  identity::Identity id = identity::Identity::generate();
  Bytes key() const { return Bytes(id.public_key().begin(), id.public_key().end()); }
  std::string fp() const { return identity::fingerprint(id.public_key()); }
};

class SetupServer {
 public:
  // The black box is opened while the identity is still whole; only afterwards is the identity
  // moved into the server. The other way round it would open with a moved-from identity.
  explicit SetupServer(std::vector<std::string> channels = {}, std::optional<std::filesystem::path> folder = std::nullopt)
      : clock(std::make_shared<korvan::ManualClock>()) {
    auto id = identity::Identity::generate();
    auto box = server::BlackBox::open(id, folder, clock);
    server = std::make_shared<server::Server>(clock, std::move(id), "Setup test", channels, *store::open(folder, clock),
                                              std::move(box), folder);
    server->adopt_stores(*invites::open(folder, clock), *medals::open(folder, clock), *floor::open(folder));
  }

  server::Server& s() { return *server; }

  // A command that must succeed.
  json::Value must(std::string_view text) {
    auto r = run(*server, text);
    EXPECT_TRUE(r) << text << ": " << answer(r);
    return r ? *r : json::Value();
  }
  // Gives 0 when no channel has this path, without failing the test.
  std::uint32_t channel(std::string_view path) {
    return server->with_state([&](server::State& st) { return state::find_by_path(st, std::string(path)).value_or(0); });
  }
  void member(const Person& p, std::string name, std::uint32_t rank) {
    server->with_store([&](store::Store& st) { ASSERT_TRUE(store::upsert_member(st, p.key(), name, rank)); });
  }
  void hold(const Person& p, std::uint32_t role, std::string name = "x") {
    server->with_store([&](store::Store& st) { ASSERT_TRUE(store::set_member_role(st, p.key(), role, name, true)); });
  }
  // Connected without a link: what the state tells it goes nowhere.
  void connect(const Person& p, std::string name) {
    // The id is taken and the session inserted under one with_state call. A failing ASSERT_TRUE
    // leaves only the lambda, not the test.
    server->with_state([&](server::State& st) {
      server::SessionEntry e;
      e.id = state::next_session_id(st);
      e.user.session = e.id;
      e.user.display_name = std::move(name);
      e.user.identity_key = p.key();
      ASSERT_TRUE(state::insert_session(st, std::move(e)));
    });
  }
  // Returns the medal's id, or 0 after a recorded failure. The name is stored with the medal, and
  // a planned delete shows it: "delete medal Holder | Gone".
  std::uint32_t give(const Person& p, std::string title, std::string icon = "trophy", std::string event = "",
                     std::string name = "Holder") {
    return server->with_medals([&](medals::MedalStore& m) {
      auto r = medals::give(m, p.fp(), name, medals::NewMedal{title, icon, event, "giver", 0});
      EXPECT_TRUE(r);
      return r ? r->id : 0u;
    });
  }

  std::shared_ptr<korvan::ManualClock> clock;
  std::shared_ptr<server::Server> server;
};

}  // namespace korvan::test
