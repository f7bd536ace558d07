/*
 * Checks three promises of the Server: its locks are taken only in allowed orders, its config is
 * read as one whole snapshot while settings change, and the addresses it gives out for links come
 * from the right source. Tests get their servers from make_server, which keeps everything in
 * memory. The lock tests run forbidden orders in child processes, since a violation aborts. The
 * config tests push Settings in through apply_settings and compare what config() then returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "korvan/server/admin/context.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/session/addresses.hpp"
#include "korvan/server/store/floor.hpp"
#include "korvan/server/store/invites.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/fake_link.hpp"

namespace korvan::server {
namespace {

// No store or black box gets a folder here, so servers made one after another share nothing. The
// black box must be opened before the identity is moved into the server, because it needs the same
// one.
std::shared_ptr<Server> make_server(std::vector<std::string> channels = {},
                                    identity::Identity id = identity::Identity::generate()) {
  auto clock = std::make_shared<ManualClock>();
  auto box = BlackBox::open(id, std::nullopt, clock);
  return std::make_shared<Server>(clock, std::move(id), "t", channels, *store::open(std::nullopt, clock),
                                  std::move(box), std::nullopt);
}

// ---- lock order ----

struct Order {
  const char* name;
  // A plain function pointer, so the outer lambdas in the table can capture nothing and get their
  // server as the argument.
  void (*take)(Server&);
  const char* message;  // empty: allowed
};

// Stands in for the work done under a lock; the rows are only about taking it. The explicit
// template arguments, as in nothing<State>, pick the signature each with_ call expects.
void nothing(auto&...) {}

// A row with a message nests two locks in a forbidden order, and the message names the inner lock
// first, then the one already held. Order matters, not the pair: store may be taken together with
// State, but State under store aborts.
const Order kOrders[] = {
    {"state then store", [](Server& s) { s.with_state_and_store(nothing<State, store::Store>); }, ""},
    {"one after the other",
     [](Server& s) {
       // Each call releases its lock before the next one starts, so nothing is nested and the
       // sequence is free.
       s.with_state(nothing<State>);
       s.with_medals(nothing<medals::MedalStore>);
       s.with_floor(nothing<floor::FloorStore>);
       s.with_blackbox(nothing<BlackBox>);
     },
     ""},
    {"medals under state",
     [](Server& s) { s.with_state([&](State&) { s.with_medals(nothing<medals::MedalStore>); }); },
     "\"medals\" taken while \"State\" is held"},
    {"state under floor",
     [](Server& s) { s.with_floor([&](floor::FloorStore&) { s.with_state(nothing<State>); }); },
     "\"State\" taken while \"floor\" is held"},
    {"state under store",
     [](Server& s) { s.with_store([&](store::Store&) { s.with_state(nothing<State>); }); },
     "\"State\" taken while \"store\" is held"},
    {"invites under state",
     [](Server& s) { s.with_state([&](State&) { s.with_invites(nothing<invites::InviteStore>); }); },
     "\"invites\" taken while \"State\" is held"},
    {"floor under medals",
     [](Server& s) { s.with_medals([&](medals::MedalStore&) { s.with_floor(nothing<floor::FloorStore>); }); },
     "\"floor\" taken while \"medals\" is held"},
    {"black box under state",
     [](Server& s) { s.with_state([&](State&) { s.with_blackbox(nothing<BlackBox>); }); },
     "\"black box\" taken while \"State\" is held"},
    {"guard under state",
     [](Server& s) { s.with_state([&](State&) { s.login_guard.with(nothing<limits::FailureTable>); }); },
     "\"login guard\" taken while \"State\" is held"},
};

TEST(LockOrderDeathTest, AForbiddenOrderAbortsNamingBothLocks) {
  // Without the checks a forbidden order would simply go through, and the expected death would
  // never come.
  if (!lock_order_checked()) GTEST_SKIP() << "lock order is checked in builds with KORVAN_LOCK_CHECKS";
  // This style starts the test program afresh for each death instead of only forking, which holds
  // up when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto& order : kOrders) {
    auto server = make_server();
    // An allowed row runs in the test process itself, so a wrong abort there would bring down the
    // whole program.
    if (*order.message)
      EXPECT_DEATH(order.take(*server), order.message) << order.name;
    else
      order.take(*server);
  }
}

// A program built with the checks tells of a forbidden order and goes on.
TEST(LockOrderDeathTest, AProgramReportsAForbiddenOrderAndGoesOn) {
  if (!lock_order_checked()) GTEST_SKIP() << "lock order is checked in builds with KORVAN_LOCK_CHECKS";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The switch to reporting happens in the child process only, so the other tests still abort.
  // Exit code 7 is reached only if both forbidden rounds were passed without stopping.
  EXPECT_EXIT(
      {
        report_lock_order_only();
        auto server = make_server();
        for (int i = 0; i < 2; ++i)
          server->with_state([&](State&) { server->with_floor(nothing<floor::FloorStore>); });
        std::exit(7);
      },
      testing::ExitedWithCode(7), "lock order: \"floor\" taken while \"State\" is held");
}

// ---- settings snapshot ----

Settings settings_a() {
  // Each field set here has another value in settings_b, so a config put together from both
  // matches neither. The relay limits lie within the accepted range, or they would be changed on
  // the way in and never match.
  Settings s;
  s.max_users = 10;
  s.admit_required = true;
  s.public_host = "a.example";
  s.newcomer_role = 0;
  s.relay = {5, 6};
  s.password_hash = "hash-a";
  return s;
}

Settings settings_b() {
  Settings s;
  s.max_users = 20;
  s.admit_required = false;
  s.public_host = "b.example";
  s.newcomer_role = 1;
  s.relay = {7, 8};
  s.password_hash = "hash-b";
  return s;
}

// Compares the live values as well as the copy of the Settings kept in the config. That copy is
// optional and is tested before it is read, so a config without one is a mismatch.
bool matches(const Config& c, const Settings& s) {
  return c.max_users == s.max_users && c.admit_required == s.admit_required && c.public_host == s.public_host &&
         c.newcomer_role == s.newcomer_role && c.relay_limits == s.relay && c.password_hash == s.password_hash &&
         c.settings && c.settings->second == s;
}

TEST(ConfigSnapshot, AReaderRacingApplySettingsNeverSeesAMix) {
  auto server = make_server();
  const auto a = settings_a(), b = settings_b();
  // Must happen before the readers start; they would count the config of a fresh server as a mix.
  server->apply_settings(a, "/srv/a");
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done) {
        // The snapshot is fetched once per round and used for all comparisons. Calling config()
        // for each field could span two updates and report a mix that never existed.
        auto c = server->config();
        // The folder has to fit the values too: settings a with folder /srv/b would count as
        // mixed.
        if (!(matches(*c, a) && c->settings->first == "/srv/a") && !(matches(*c, b) && c->settings->first == "/srv/b"))
          ++mixed;
        ++reads;
      }
    });
  // Odd rounds apply a, even ones b. The last round is 19999, so a is what must remain at the end.
  for (int i = 0; i < 20000; ++i) {
    if (i % 2)
      server->apply_settings(a, "/srv/a");
    else
      server->apply_settings(b, "/srv/b");
  }
  // Some reads happened before the readers stop.
  while (reads < 3) std::this_thread::yield();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_TRUE(matches(*server->config(), a));
}

TEST(ConfigSnapshot, ApplySettingsBringsValuesIntoRangeAndSetsChannelOptions) {
  auto server = make_server({"Games", "Quiet"});
  struct Case {
    // Limits are held between 1 and 1000: {0, 0} becomes {1, 1}, {5000, 1001} becomes {1000,
    // 1000}, and {20, 50} stays.
    records::RelayLimits given, live;
  } relay_cases[] = {{{0, 0}, {1, 1}}, {{5000, 1001}, {1000, 1000}}, {{20, 50}, {20, 50}}};
  for (auto& c : relay_cases) {
    auto s = Settings::defaults();
    s.relay = c.given;
    server->apply_settings(s);
    EXPECT_EQ(server->config()->relay_limits, c.live);
    EXPECT_FALSE(server->config()->settings);  // no data folder
  }

  auto s = Settings::defaults();
  // The minimum role 7 is brought down to 3, while the allowed role 4 is kept as given.
  s.channel_options["Games"] = {"$argon2id$x", 7, {4}, true};
  // No channel has this name, so the entry is dropped without an error.
  s.channel_options["Nowhere"] = {"$argon2id$y", 1, {}, false};
  server->apply_settings(s);
  auto games = server->with_state([](State& st) { return st.channels().find(*state::find_by_path(st, "Games"))->info; });
  EXPECT_TRUE(games.has_password);
  EXPECT_EQ(games.min_role, 3u);
  EXPECT_EQ(games.allowed_roles, std::vector<std::uint32_t>{4});
  EXPECT_TRUE(games.chat_off);
  auto options = server->with_state([](State& st) { return state::channel_options(st); });
  // Only Games is left: Nowhere does not exist, and Quiet has no options to report.
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options.at("Games").password_hash, "$argon2id$x");
}

TEST(ConfigSnapshot, APasswordGivenAtStartOutlastsTheSettings) {
  struct Case {
    bool given_at_start;
    // The flag decides, not the value. In the last row the server was started explicitly without a
    // password, and hash-a from the settings must not bring one in.
    std::optional<std::string> start, live;
  } cases[] = {{false, std::nullopt, "hash-a"}, {true, "hash-start", "hash-start"}, {true, std::nullopt, std::nullopt}};
  for (auto& c : cases) {
    auto server = make_server();
    // Has to come before apply_settings, which looks at the flag to decide whether the password
    // may be replaced.
    server->update_config([&](Config& cfg) {
      cfg.password_hash = c.start;
      cfg.password_given_at_start = c.given_at_start;
    });
    server->apply_settings(settings_a());
    EXPECT_EQ(server->config()->password_hash, c.live);
  }
}

// ---- addresses for links ----

TEST(ServerAddresses, HostFromTheSettingsElseTheRouter) {
  // A configured host wins over the router's address, and with neither the host stays empty. The
  // port comes from the admin context, so the rows without one expect 0 even where a host is
  // known.
  struct Case {
    const char* configured;
    std::optional<std::string> router;
    bool admin;
    std::optional<std::string> host;
    std::uint16_t port;
  } cases[] = {
      {"play.example.org", "203.0.113.7", true, "play.example.org", 33700},
      {"", "203.0.113.7", true, "203.0.113.7", 33700},
      {"", std::nullopt, true, std::nullopt, 33700},
      {"play.example.org", std::nullopt, false, "play.example.org", 0},
      {"", std::nullopt, false, std::nullopt, 0},
  };
  for (auto& c : cases) {
    auto server = make_server();
    auto s = Settings::defaults();
    s.public_host = c.configured;
    server->apply_settings(s);
    auto admin = std::make_shared<AdminContext>();
    admin->quic_port = 33700;
    admin->public_address.with([&](auto& a) { a = c.router; });
    if (c.admin) server->admin.with([&](auto& w) { w = admin; });
    auto a = links::server_addresses(*server);
    EXPECT_EQ(a.host, c.host) << c.configured;
    EXPECT_EQ(a.port, c.port) << c.configured;
    EXPECT_EQ(a.lan, net::lan_address());
  }
}

TEST(ServerAddresses, KeyIsUrlSafeBase64WithoutPadding) {
  bool url_letters = false;
  // Keys are random, and about one in four contains neither - nor _. Up to 32 fresh servers are
  // tried until one shows such a letter, which proves the URL alphabet is used.
  for (int i = 0; i < 32 && !url_letters; ++i) {
    auto a = links::server_addresses(*make_server());
    // A key of 32 bytes is 256 bits, and at 6 bits a letter that takes 43 letters; ordinary base64
    // would add one = as padding.
    ASSERT_EQ(a.key.size(), 43u);
    EXPECT_EQ(a.key.find_first_of("+/="), std::string::npos) << a.key;
    url_letters = a.key.find_first_of("-_") != std::string::npos;
  }
  EXPECT_TRUE(url_letters);
}

}  // namespace
}  // namespace korvan::server
