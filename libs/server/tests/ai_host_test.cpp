// The server as its AI sees it, over scripted clients.
#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "korvan/server/ai/host.hpp"
#include "korvan/testing/loop.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

// "Team A" sits below "Games", which gives the lookups a nested path and a blank inside a name.
const std::vector<std::string> kChannels = {"Games", "Games/Team A"};

// What the host tells of four people: the owner, a player, the AI and a
// newcomer waiting to be let in.
void check_host(Harness& h, const Client& owner, const Client& ann, const Client& bot) {
  server::Server& s = *h.server;
  ai::AiHost host(h.server);
  // Never connects; only its key is used, as one that belongs to no session.
  const Client stranger;

  // Read from the live state so that the table follows whatever rank the login gave. The result of
  // find() is used unchecked, so Ann must be logged in before this runs.
  const auto ann_rank = s.with_state([&](server::State& st) { return st.sessions().find(ann.session)->user.role; });
  struct Row {
    std::string what;
    std::uint32_t session;
    Bytes key;
    bool person;                         // person() finds them with that key
    std::optional<ai::RankOf> rank;      // rank_of(), by session alone
  };
  // The third row pairs Ann's session with a foreign key: person() must refuse it while rank_of()
  // still answers. Session 999 belongs to nobody, so there both come back empty.
  const std::vector<Row> rows = {
      {"owner", owner.session, owner.key(), true, ai::RankOf{3, true}},
      {"player", ann.session, ann.key(), true, ai::RankOf{ann_rank, false}},
      {"another identity on the session", ann.session, stranger.key(), false, ai::RankOf{ann_rank, false}},
      {"bot", bot.session, bot.key(), true, ai::RankOf{1, false}},
      {"gone", 999, ann.key(), false, std::nullopt},
  };
  for (const auto& r : rows) {
    auto p = host.person(r.session, r.key);
    EXPECT_EQ(p.has_value(), r.person) << r.what;
    if (p) {
      EXPECT_EQ(p->session, r.session) << r.what;
    }
    auto rank = host.rank_of(r.session);
    EXPECT_EQ(rank.has_value(), r.rank.has_value()) << r.what;
    // Reads the values only when both are there; a mismatch has already been reported by the check
    // above.
    if (rank && r.rank) {
      EXPECT_EQ(rank->rank, r.rank->rank) << r.what;
      EXPECT_EQ(rank->owner, r.rank->owner) << r.what;
    }
  }

  auto people = host.people();
  ASSERT_EQ(people.size(), 4u);
  // Keyed by name so that the checks do not depend on the order people() returns.
  std::map<std::string, ai::PersonView> by_name;
  for (auto& p : people) by_name[p.name] = p;
  EXPECT_TRUE(by_name["K-AI"].bot);
  EXPECT_FALSE(by_name["Ann"].bot);
  EXPECT_TRUE(by_name["New"].waiting);
  EXPECT_FALSE(by_name["Ann"].waiting);
  EXPECT_EQ(by_name["Ann"].identity_key, ann.key());
  h.clock->advance(90s);
  // At least 90, not exactly, because time since the person's last activity may already have been
  // running before this advance.
  EXPECT_GE(host.people().front().idle_s, 90u);

  // A kick counts for less than a day: 86,399 s later yes, 86,400 s no.
  s.with_state([&](server::State& st) { state::note_kicked(st, ann.session); });
  struct Later {
    std::chrono::seconds after;
    bool recent;
  };
  // Each step is added to the ones before: 0, then 86,399, then one more second makes 86,400.
  const std::vector<Later> kicks = {{0s, true}, {86399s, true}, {1s, false}};
  for (const auto& k : kicks) {
    h.clock->advance(k.after);
    EXPECT_EQ(host.kicked_recently(ann.session), k.recent) << k.after.count();
  }
  EXPECT_FALSE(host.kicked_recently(999));

  // Blanks around the path and letter case do not matter. The expected id comes from the state's
  // own path lookup, so no number is fixed here.
  EXPECT_EQ(host.channel_by_name("  games/TEAM a "), s.with_state([](server::State& st) {
    return state::find_by_path(st, "Games/Team A");
  }));
  // The start of a channel's name is not enough to find it.
  EXPECT_EQ(host.channel_by_name("Games/Team"), std::nullopt);

  // Commands run as the named actor and land in the black box under it.
  const auto from = box_size(s);
  auto done = host.run_command("AI K-AI for Ann", *json::parse(R"({"cmd":"channel.create","name":"Chess","parent":0})"));
  EXPECT_TRUE(done) << (done ? "" : done.error().text());
  host.record("AI K-AI (automatic: doorman)", "ai.note", json::Value("x"));
  // Only lines after `from` count, which keeps what the logins wrote out of the comparison.
  auto lines = lines_since(s, from);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("AI K-AI for Ann channel.create ")) << lines[0];
  // The detail is written as JSON, so the text x appears in quotes.
  EXPECT_EQ(lines[1], R"(AI K-AI (automatic: doorman) ai.note "x")");
}

TEST(AiHost, PeopleRanksKicksAndCommands) {
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, kChannels);
    server::Server& s = *h.server;
    Client owner_pre;
    // Set before the login so that the session is the owner's from its start; the bot's key is
    // likewise entered before the bot connects.
    s.owner_key = owner_pre.key();
    const auto f_owner = fields("Boss"), f_ann = fields("Ann", "10.0.0.2"), f_bot = fields("K-AI", "10.0.0.3"),
               f_new = fields("New", "10.0.0.4");
    auto owner = co_await h.login(owner_pre, f_owner);
    auto ann = co_await h.connect(f_ann);
    Client bot_pre;
    s.bot_keys.with([&](std::set<Bytes>& k) { k.insert(bot_pre.key()); });
    auto bot = co_await h.login(bot_pre, f_bot);
    // Switched on only after three people are in, so the newcomer alone has to wait.
    s.update_config([](server::Config& c) { c.admit_required = true; });
    auto newcomer = co_await h.connect(f_new);
    // A failed login leaves session 0. This must pass first, because check_host() looks up Ann's
    // session without a check.
    CO_ASSERT_TRUE(owner.session && ann.session && bot.session && newcomer.session);
    check_host(h, owner, ann, bot);
  });
}

TEST(AiHost, AGoneServerKnowsNobody) {
  // An empty weak pointer stands for a server that has already gone. Lookups then give empty
  // answers, while run_command() fails with a text.
  ai::AiHost host{std::weak_ptr<server::Server>()};
  EXPECT_FALSE(host.person(1, Bytes(32, 1)));
  EXPECT_FALSE(host.rank_of(1));
  EXPECT_FALSE(host.kicked_recently(1));
  EXPECT_TRUE(host.people().empty());
  EXPECT_FALSE(host.channel_by_name("Lobby"));
  auto r = host.run_command("AI x", *json::parse(R"({"cmd":"status"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the server is stopping");
  // Nothing to compare: the call only has to return without a server to write to.
  host.record("AI x", "ai.note", json::Value("nothing"));
}

}  // namespace
}  // namespace korvan::test
