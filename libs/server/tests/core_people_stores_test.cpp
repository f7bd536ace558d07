/*
 * Runs invites, medals and the floor plan against a Server in two ways. The People fixture builds
 * a Server by hand, adopts disk stores from a temporary folder and connects fake sessions, so
 * tests can change State and then look at both the stores and the messages each session was sent.
 * StartStores goes through bind_and_start instead and checks where the stores live, with and
 * without a data folder. Stores and State sit behind separate locks, so helpers reach each through
 * its own with_ call.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <latch>
#include <thread>

#include "korvan/server/store/db.hpp"
#include "korvan/server/core/people.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/host/start.hpp"
#include "korvan/server/store/floor.hpp"
#include "korvan/server/store/invites.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/fake_link.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::server {
namespace {

// The key is what a session connects with, while the fingerprint derived from it is what seats and
// medals are stored under. Both must come from one identity, or a session would not be matched to
// its seat or medals.
struct Person {
  Bytes key;
  std::string fingerprint;
};

Person person() {
  auto id = identity::Identity::generate();
  Bytes key(id.public_key().begin(), id.public_key().end());
  return {key, store::key_fingerprint(key)};
}

// The one manual clock goes to the server and to every store opened on the folder, so a reopened
// store sees the same time as the running server.
struct People : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::TempDir dir;
  std::shared_ptr<Server> server;
  Person ann = person(), bob = person();

  explicit People(std::vector<std::string> channels = {"Games"}) {
    auto id = identity::Identity::generate();
    server = std::make_shared<Server>(clock, id, "t", channels, *store::open(std::nullopt, clock),
                                      BlackBox::open(id, std::nullopt, clock), std::nullopt);
    // These stores are files under dir, so a test can open the same folder again and read what was
    // really saved. The results are dereferenced unchecked, which presumes that opening succeeds.
    server->adopt_stores(*invites::open(dir.path(), clock), *medals::open(dir.path(), clock),
                         *floor::open(dir.path()));
  }
  void connect(std::uint32_t session, const Person& p, std::uint32_t channel = kLobby) {
    server->with_state([&](State& s) { test::connect(s, session, channel, p.key); });
  }
  template <class M>
  std::vector<M> sent(std::uint32_t session) {
    // Each call hands back only what came since the call before. The medal test relies on this:
    // one message after the gift, none after the refused gift, one after the removal.
    return server->with_state([&](State& s) { return test::sent<M>(s, session); });
  }
  std::uint32_t invite_to(std::uint32_t channel) {
    return server->with_invites([&](invites::InviteStore& s) {
      return static_cast<std::uint32_t>(invites::create(s, {.channel = channel})->record.id);
    });
  }
  // The index is the position in the record list, in order of creation, and not the id that
  // invite_to returns. A position past the end throws.
  std::uint32_t channel_of_invite(std::size_t index) {
    return server->with_invites([&](invites::InviteStore& s) { return s.records.at(index).channel; });
  }
  void set_plan(std::vector<floor::Seat> seats) {
    server->with_floor([&](floor::FloorStore& f) {
      // A failing ASSERT leaves only this lambda, so the test body would still run on without a
      // plan.
      ASSERT_TRUE(floor::set_plan(f, *floor::validate_plan(floor::Plan{10, 10, true, std::move(seats), {}})));
    });
  }
};

TEST_F(People, AnEmptiedTemporaryChannelTakesItsInvitesToTheLobby) {
  connect(1, ann);
  auto temp = server->with_state([&](State& s) { return state::create_temp_channel(s, 1, 0, "Tmp")->id; });
  invite_to(temp);
  invite_to(2);  // Games stays
  // Ann has to enter the channel first, because it is her leaving that empties it and makes it go
  // away.
  server->with_state([&](State& s) { state::move_person(s, 1, temp); });
  EXPECT_EQ(channel_of_invite(0), temp);
  server->with_state([&](State& s) { state::move_person(s, 1, kLobby); });
  // The invite has already moved when with_state returns; nothing else is called in between to
  // bring the two in line.
  EXPECT_EQ(channel_of_invite(0), kLobby);
  EXPECT_EQ(channel_of_invite(1), 2u);

  // A new channel with the reused id inherits nothing, also after a restart.
  auto reused = server->with_state([&](State& s) { return state::create_temp_channel(s, 1, 0, "New")->id; });
  // The equal id is the point of the check: an invite still holding the old number would now lead
  // into the new channel.
  EXPECT_EQ(reused, temp);
  auto reopened = *invites::open(dir.path(), clock);
  EXPECT_EQ(reopened.records[0].channel, kLobby);
}

TEST_F(People, RemovedPermanentChannelsTakeTheirInvitesToTheLobby) {
  // Sub lies under channel 2, so the subtree removed below holds both, and an invite to either
  // must move.
  auto sub = server->with_state([&](State& s) { return *state::create_channel(s, 2, "Sub"); }).id;
  invite_to(sub);
  invite_to(2);
  invite_to(0);
  server->with_state([&](State& s) { state::remove_channels(s, state::subtree(s, 2)); });
  EXPECT_EQ(channel_of_invite(0), kLobby);
  EXPECT_EQ(channel_of_invite(1), kLobby);
  // Channel 0 is not in the removed subtree, so its invite keeps the number it had.
  EXPECT_EQ(channel_of_invite(2), 0u);
}

TEST_F(People, InvitesToAChannelThisRunLacksLandInTheLobbyAtStart) {
  invite_to(2);
  invite_to(9);
  // Adopting the stores again from the same folder plays the restart. The server has channel 2 but
  // no channel 9, so only the second invite is moved.
  server->adopt_stores(*invites::open(dir.path(), clock), *medals::open(dir.path(), clock), *floor::open(dir.path()));
  EXPECT_EQ(channel_of_invite(0), 2u);
  EXPECT_EQ(channel_of_invite(1), kLobby);
}

TEST_F(People, ASeatOfAConnectedHolderIsTakenOnlyByTheAdministration) {
  set_plan({{5, "A5", 0, 0}, {6, "A6", 1, 0}});
  connect(1, ann);
  connect(2, bob);
  // The last argument tells whether the administration is acting. With false, a seat whose holder
  // is connected is refused; with true, it changes hands.
  ASSERT_TRUE(take_seat(*server, ann.fingerprint, "Ann", 5, false));
  auto seen = sent<proto::UserState>(2);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].seat, 5u);
  EXPECT_EQ(take_seat(*server, bob.fingerprint, "Bob", 5, false).error().text(), "seat_taken");
  EXPECT_EQ(take_seat(*server, bob.fingerprint, "Bob", 9, false).error().text(), "no such seat");

  ASSERT_TRUE(take_seat(*server, bob.fingerprint, "Bob", 5, true));
  // Both seats are read under one hold of the state lock, so the pair shows a single moment.
  auto seats = server->with_state([](State& s) {
    return std::make_pair(test::user_of(s, 1).seat, test::user_of(s, 2).seat);
  });
  // Seat 0 means no seat: Ann lost 5 when Bob was put there.
  EXPECT_EQ(seats, std::make_pair(0u, 5u));
}

TEST_F(People, ASeatOfAnAbsentHolderCanBeTakenOver) {
  set_plan({{5, "A5", 0, 0}});
  // Ann has no session here, so her hold on the seat does not stop Bob, although he asks without
  // the administration flag.
  ASSERT_TRUE(take_seat(*server, ann.fingerprint, "Ann", 5, false));
  connect(2, bob);
  ASSERT_TRUE(take_seat(*server, bob.fingerprint, "Bob", 5, false));
  server->with_floor([&](floor::FloorStore& f) { EXPECT_EQ(floor::holder_of(f, 5), bob.fingerprint); });
}

TEST_F(People, PeopleTakingOneFreeSeatAtOnceNeverBothGetIt) {
  // Swaps in a floor store without a file. It has to come before set_plan, since the swap would
  // throw the plan away.
  server->with_floor([](floor::FloorStore& f) { f = *floor::open(std::nullopt); });
  set_plan({{5, "A5", 0, 0}});
  std::vector<Person> takers(4);
  for (std::uint32_t i = 0; i < takers.size(); ++i) {
    takers[i] = person();
    // The takers must be connected: the seat of an absent holder may be taken over, and then more
    // than one could win a round.
    connect(i + 1, takers[i]);
  }
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> won{0}, refused{0};
    std::vector<std::thread> threads;
    std::latch ready(static_cast<std::ptrdiff_t>(takers.size()));
    // Every taker comes up to the floor lock, then all go at once.
    server->with_floor([&](floor::FloorStore& f) {
      // Frees the seat the last round's winner holds, so every round starts alike.
      f.seats.clear();
      for (auto& p : takers)
        threads.emplace_back([&, fp = p.fingerprint] {
          // Counting down must come before take_seat. The main thread waits for the latch while
          // holding the floor lock, so a taker that first went for the seat would block, and
          // neither side could go on.
          ready.count_down();
          auto r = take_seat(*server, fp, "x", 5, false);
          if (r)
            ++won;
          else if (r.error().kind == Error::Kind::seat_taken)
            ++refused;
        });
      ready.wait();
    });
    for (auto& t : threads) t.join();
    // With four takers a round must end with one winner and three refusals; a taker failing for
    // another reason is counted in neither and shows up as a shortfall.
    ASSERT_EQ(won.load(), 1) << "round " << round;
    ASSERT_EQ(refused.load(), static_cast<int>(takers.size()) - 1) << "round " << round;
  }
}

TEST_F(People, MedalsReachTheHoldersSessionsAndEverybody) {
  connect(1, ann);
  connect(2, bob);
  auto given = give_medal(*server, ann.fingerprint, "Ann", {"Winner", "trophy", "", "", std::nullopt});
  ASSERT_TRUE(given) << given.error().text();
  auto seen = sent<proto::UserState>(2);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].session, 1u);
  ASSERT_EQ(seen[0].medals.size(), 1u);
  EXPECT_EQ(seen[0].medals[0].title, "Winner");

  EXPECT_EQ(give_medal(*server, ann.fingerprint, "Ann", {"", "trophy", "", "", {}}).error().text(),
            "a medal needs a title");
  // The refused gift must not reach the other sessions either.
  EXPECT_TRUE(sent<proto::UserState>(2).empty());

  auto taken = take_medal(*server, given->id);
  // The outer result tells whether the call worked, the inner one whether a medal was there to
  // remove. Removing the same id again is therefore no error but false.
  ASSERT_TRUE(taken && *taken);
  seen = sent<proto::UserState>(2);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].medals.empty());
  EXPECT_FALSE(*take_medal(*server, given->id));
}

// Ann never connects, so there is no session whose state could be announced to Bob, yet the medal
// must be waiting under her fingerprint.
TEST_F(People, AMedalForSomebodyAwayIsStoredAndSendsNothing) {
  connect(2, bob);
  ASSERT_TRUE(give_medal(*server, ann.fingerprint, "Ann", {"Winner", "trophy", "", "", std::nullopt}));
  EXPECT_TRUE(sent<proto::UserState>(2).empty());
  EXPECT_EQ(server->with_medals([&](medals::MedalStore& m) { return medals::of(m, ann.fingerprint).size(); }), 1u);
}

struct StartStores : ::testing::Test {
  asio::io_context io;
  test::TempDir dir;

  expected<ServerHandle, StartFailure> start_with(std::optional<std::filesystem::path> data) {
    StartConfig c;
    c.name = "t";
    c.data_dir = std::move(data);
    c.lan = false;
    // Port 0 lets the system pick a free one, so tests running side by side do not collide.
    c.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    return bind_and_start(io.get_executor(), std::move(c), identity::Identity::generate());
  }
  // The context runs nowhere else in this fixture, so the server's pending tasks finish here.
  // run() returns once no work is left and leaves the context stopped, so a test can use this only
  // once.
  void stop(ServerHandle& h) {
    h.stop();
    asio::co_spawn(io, h.drained(), asio::detached);
    io.run();
  }
};

TEST_F(StartStores, WithoutADataFolderTheStoresLiveInMemory) {
  auto h = start_with(std::nullopt);
  ASSERT_TRUE(h) << h.error().text();
  auto& s = *h->server;
  EXPECT_FALSE(s.with_invites([](invites::InviteStore& st) { return bool(st.db); }));
  EXPECT_FALSE(s.with_medals([](medals::MedalStore& st) { return bool(st.db); }));
  EXPECT_FALSE(s.with_floor([](floor::FloorStore& st) { return bool(st.db); }));
  auto made = s.with_invites([](invites::InviteStore& st) { return invites::create(st, {}); });
  ASSERT_TRUE(made);
  EXPECT_EQ(made->record.id, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "server.db"));
  stop(*h);
}

TEST_F(StartStores, OpensEveryStoreInServerDbAndFailsOnABadRow) {
  {
    auto h = start_with(dir.path());
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_TRUE(h->server->with_medals([](medals::MedalStore& st) { return bool(st.db); }));
    auto tables = *(*db::Connection::open(dir.path() / "server.db"))
                       ->query("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                               "('invites', 'medals', 'floor_plan', 'floor_seats') ORDER BY name");
    EXPECT_EQ(tables.size(), 4u);
    auto st = std::filesystem::status(dir.path() / "server.db").permissions();
    // The database must be readable and writable by its owner alone, mode 0600.
    EXPECT_EQ(st & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    stop(*h);
  }
  auto raw = *db::Connection::open(dir.path() / "server.db");
  // SQLite takes the text 'soon' into the date column, so the bad value only shows when the medals
  // are read at the next start. That start must fail and name the column, not skip the row.
  ASSERT_TRUE(raw->exec("INSERT INTO medals (fingerprint, name, title, icon, event, date_ms, given_by) "
                        "VALUES ('F', 'n', 't', 'star', '', 'soon', 'x')"));
  auto failed = start_with(dir.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "server.db: date_ms: not an integer");
}

}  // namespace
}  // namespace korvan::server
