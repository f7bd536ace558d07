// How long the admin reading commands hold the State lock on a busy server
// (1000 people on fake links, 200 channels), each against the floor of one
// UserState broadcast to everybody, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "korvan/server/admin/command_args.hpp"
#include "korvan/server/admin/context.hpp"
#include "korvan/server/admin/execute.hpp"
#include "korvan/server/admin/export.hpp"
#include "korvan/server/admin/lists.hpp"
#include "korvan/server/admin/status.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/store/floor.hpp"
#include "korvan/server/store/invites.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/fake_link.hpp"
#include "ratio.hpp"

namespace {

using namespace korvan;

constexpr std::uint32_t kPeople = 1000;
// The total the fill loop stops at, counting whatever channels the State holds before it.
constexpr std::uint32_t kChannels = 200;

std::optional<std::string> no_lan() { return std::nullopt; }

// The one populated server that all benchmarks here share. The measured reads leave it as built;
// the broadcast benchmark fills the sessions' queues and has to empty them again through drain().
struct World {
  std::shared_ptr<server::Server> server;
  std::vector<std::shared_ptr<test::FakeLink>> links;
  std::shared_ptr<server::AdminContext> admin;

  World() {
    auto clock = korvan::system_clock();
    auto id = identity::Identity::generate();
    // Has to come before the Server is built, because id is moved into it there.
    auto box = server::BlackBox::open(id, std::nullopt, clock);
    server = std::make_shared<server::Server>(clock, std::move(id), "Bench", std::vector<std::string>{},
                                              *store::open(std::nullopt, clock), std::move(box), std::nullopt);
    server->adopt_stores(*invites::open(std::nullopt, clock), *medals::open(std::nullopt, clock),
                         *floor::open(std::nullopt));
    admin = std::make_shared<server::AdminContext>();
    admin->server = server;
    admin->started = clock->now();
    admin->quic_port = 33700;
    // The server gets only a weak reference, while the context holds the server strongly. World's
    // own admin member is what keeps the context alive after this constructor.
    server->admin.with([&](std::weak_ptr<server::AdminContext>& w) { w = admin; });
    server->with_store([](store::Store& st) {
      for (int i = 0; i < 8; ++i) (void)store::create_custom_role(st, {0, "Role " + std::to_string(i), "#123456", 0x20});
    });
    // Made before any lock is taken and shared by both fills below: member i and session i + 1 use
    // the same key, so each session belongs to a stored member.
    std::vector<Bytes> keys;
    for (std::uint32_t i = 0; i < kPeople; ++i) {
      auto person = identity::Identity::generate();
      keys.emplace_back(person.public_key().begin(), person.public_key().end());
    }
    server->with_store([&](store::Store& st) {
      for (std::uint32_t i = 0; i < kPeople; ++i) (void)store::upsert_member(st, keys[i], "Member " + std::to_string(i), 1);
    });
    server->with_state([&](server::State& s) {
      // Twenty top-level channels with up to nine sub-channels each, some closed.
      std::vector<std::uint32_t> ids{server::kLobby};
      // The size is tested before every sub-channel too, so the last team can end short: starting
      // its round at 191, its top channel makes 192 and eight rooms reach 200.
      for (int t = 0; s.channels().size() < kChannels; ++t) {
        auto top = state::add_channel(s, 0, "Team " + std::to_string(t), false);
        ids.push_back(top);
        for (int c = 0; c < 9 && s.channels().size() < kChannels; ++c) {
          auto id = state::add_channel(s, top, "Room " + std::to_string(c), false);
          // c % 3 gives rooms 0, 3 and 6 the value 0, rooms 1, 4 and 7 the value 1, and the rest
          // 2.
          state::set_channel_options(s, id, {std::nullopt, static_cast<std::uint32_t>(c % 3), {1, 3}, false});
          ids.push_back(id);
        }
      }
      // Sessions count from 1 and keys from 0. The modulus spreads people evenly: with 200 entries
      // in ids, session 200 wraps round to the Lobby and each channel gets five.
      for (std::uint32_t i = 1; i <= kPeople; ++i)
        links.push_back(test::connect(s, i, ids[i % ids.size()], keys[i - 1]));
    });
  }

  // Empties every session's queue, so that broadcasts do not pile up from one iteration to the
  // next.
  void drain() {
    server->with_state([](server::State& s) {
      for (auto id : s.sessions().ids()) (void)test::queue_of(s, id).take_all();
    });
  }
};

World& world() {
  static World w;
  return w;
}

void broadcast_floor(benchmark::State& state) {
  auto& w = world();
  // Taken once before the loop, so that the floor times the broadcast and not the building of its
  // message.
  auto user = w.server->with_state([](server::State& s) { return test::user_of(s, 1); });
  for (auto _ : state) {
    w.server->with_state([&](server::State& s) { state::broadcast(s, user); });
    state.PauseTiming();
    w.drain();
    state.ResumeTiming();
  }
}

// The lists' one State hold each: the copies their answers are written from.
void users_hold(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    // The rows are freed after the lock is released but still inside the timing, so the figure
    // lies slightly above the hold itself.
    auto rows = w.server->with_state([](server::State& s) { return admin::person_rows(s); });
    benchmark::DoNotOptimize(rows);
  }
}

void channels_hold(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto rows = w.server->with_state([](server::State& s) { return admin::channel_counts(s); });
    benchmark::DoNotOptimize(rows);
  }
}

// Whole commands, for scale.
void command(benchmark::State& state, const char* text) {
  auto& w = world();
  // Parsed once, so the loop times execute() without the reading of the JSON text.
  auto c = *admin::Command::from_json_str(text);
  for (auto _ : state) {
    auto r = admin::execute(*w.server, c);
    benchmark::DoNotOptimize(r);
  }
}

void status(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    // Times the whole call, so whatever it does outside the lock counts towards this hold as well.
    auto r = admin::status_json(*w.server, no_lan);
    benchmark::DoNotOptimize(r);
  }
}

// The export's one State hold: the channel rows, with the names copied first.
void export_hold(benchmark::State& state) {
  auto& w = world();
  // Holds just the ranks and custom roles, copied before timing, so the measured hold reads them
  // without entering the store. The permanent paths are computed inside the hold and do count.
  store::Store names;
  w.server->with_store([&](store::Store& st) {
    names.ranks = st.ranks;
    names.custom_roles = st.custom_roles;
  });
  for (auto _ : state) {
    auto rows = w.server->with_state(
        [&](server::State& s) { return admin::channel_rows(s, names, state::permanent_paths(s)); });
    benchmark::DoNotOptimize(rows);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Builds the world up front; otherwise the first benchmark to run would include the set-up in
  // its time.
  world();
  // These names are looked up again below, and a name that does not match reads as 0 there.
  benchmark::RegisterBenchmark("floor/broadcast_user_state", broadcast_floor);
  benchmark::RegisterBenchmark("hold/users.list", users_hold);
  benchmark::RegisterBenchmark("hold/status", status);
  benchmark::RegisterBenchmark("hold/channels.list", channels_hold);
  benchmark::RegisterBenchmark("hold/setup.export", export_hold);
  benchmark::RegisterBenchmark("command/users.list", command, R"({"cmd":"users.list"})");
  benchmark::RegisterBenchmark("command/channels.list", command, R"({"cmd":"channels.list"})");
  benchmark::RegisterBenchmark("command/setup.export", command, R"({"cmd":"setup.export"})");

  const auto reporter = korvan::bench::run_benchmarks(argc, argv, 5);
  const double floor = reporter.time("floor/broadcast_user_state");
  // The floor is 0 when a command-line filter left it out, and every ratio below divides by it.
  if (floor <= 0) return 0;
  // Times are in nanoseconds, the library's default unit: 250000 prints as 250.0 us.
  std::printf("\nState lock hold, against one UserState broadcast to %u sessions (%.1f us); target at most 2.00\n",
              kPeople, floor / 1000.0);
  double longest = 0;
  for (const char* name : {"hold/users.list", "hold/status", "hold/channels.list", "hold/setup.export"}) {
    // A hold of 300000 ns over a floor of 200000 ns gives 1.50. One that did not run gives 0.00
    // and cannot become the longest.
    const double r = reporter.time(name) / floor;
    if (r > longest) longest = r;
    std::printf("  %-20s %.2f\n", name, r);
  }
  // The verdict is only printed; the exit status is 0 whether or not the target is met.
  std::printf("  %-20s %.2f (%s)\n", "longest", longest, longest <= 2.0 ? "met" : "not met");
  std::printf("whole commands, for scale:\n");
  for (const char* name : {"command/users.list", "command/channels.list", "command/setup.export"})
    std::printf("  %-20s %.2f\n", name, reporter.time(name) / floor);
  return 0;
}
