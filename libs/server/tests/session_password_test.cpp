// Password logins and channel passwords against a real server on loopback
// with io threads of its own: guesses side by side get no more checks than
// the limit allows, and the checks run a few at a time off the threads that
// carry the call.
#include <argon2.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>

#include "korvan/server/core/password.hpp"
#include "korvan/server/core/state.hpp"
#include "korvan/testing/loop.hpp"
#include "hand_login.hpp"
#include "threaded_server.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

// Holds every password check on its thread until let go, and counts how
// many are held at once.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(m_);
    ++held_;
    most_ = std::max(most_, held_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --held_;
  }
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int held() {
    std::lock_guard lock(m_);
    return held_;
  }
  // The checks held once the first has arrived: the pool may reach the gate
  // after the answers to the other requests are already out.
  int held_once_one_arrived() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ > 0; });
    return held_;
  }
  int most() {
    std::lock_guard lock(m_);
    return most_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int held_ = 0, most_ = 0;
};

struct Guess : HandLogin {
  identity::Identity id = identity::Identity::generate();
  std::optional<std::uint32_t> code;  // the Error's, or 0 for an AuthResult
};

asio::awaitable<void> try_login(std::shared_ptr<Guess> g, const ThreadedServer& srv, HandOptions options) {
  auto op = answer_by_hand(*g, srv.at, srv.fingerprint, g->id, "guess", "test", std::move(options));
  auto answer = co_await std::move(op);
  if (!answer) co_return;
  if (const auto* e = answer->get<proto::Error>()) g->code = e->code;
  else if (answer->get<proto::AuthResult>()) g->code = 0;
}

std::size_t count(const std::vector<std::shared_ptr<Guess>>& gs, std::uint32_t code) {
  return std::count_if(gs.begin(), gs.end(), [&](auto& g) { return g->code == code; });
}

// The server's hash of "open sesame" swapped for one of a few milliseconds:
// these tests count and hold checks, and the real cost in the idle class on
// a machine whose cores are all busy can outlast the login's deadline.
void cheap_password(ThreadedServer& srv) {
  const std::string_view pwd = "open sesame", salt = "0123456789abcdef";
  std::array<char, 128> phc{};
  ASSERT_EQ(argon2id_hash_encoded(1, 64, 1, pwd.data(), pwd.size(), salt.data(), salt.size(), 32, phc.data(), phc.size()),
            ARGON2_OK);
  srv.server().update_config([&](server::Config& c) { c.password_hash = std::string(phc.data()); });
}

server::StartConfig with_password() {
  server::StartConfig cfg;
  cfg.name = "Locked";
  cfg.password = "open sesame";
  return cfg;
}

// Twelve wrong passwords from one fresh address at once, each check held
// until every login is either refused or waiting for its check: five are
// checked and answered 514, the others 259 without a check.
TEST(SessionPassword, ParallelGuessesFromOneAddressGetOnlyTheLimitsChecks) {
  constexpr int kGuesses = 12;
  ThreadedServer srv(with_password(), identity::Identity::generate());
  ASSERT_TRUE(srv.started());
  cheap_password(srv);
  Gate gate;
  srv.server().password_checks.set_before_check([&] { gate.pass(); });
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<Guess>> guesses;
    for (int i = 0; i < kGuesses; ++i) {
      guesses.push_back(std::make_shared<Guess>());
      asio::co_spawn(ex, try_login(guesses.back(), srv, HandOptions{"abracadabra", {}, {}}), asio::detached);
    }
    const bool all_in = co_await until(
        [&] { return count(guesses, 259) + srv.server().password_checks.pending() == kGuesses; }, 15000ms);
    gate.open();
    CO_ASSERT_TRUE(all_in);
    CO_ASSERT_TRUE(co_await until([&] { return count(guesses, 259) + count(guesses, 514) == kGuesses; }, 15000ms));
    EXPECT_EQ(count(guesses, 514), 5u);
    EXPECT_EQ(count(guesses, 259), std::size_t(kGuesses - 5));
    // The address stays blocked, the right password included.
    auto late = std::make_shared<Guess>();
    auto op = try_login(late, srv, HandOptions{"open sesame", {}, {}});
    co_await std::move(op);
    EXPECT_EQ(late->code, 259u);
  }, 40s);
}

// Six right passwords from six addresses while a member talks: two checks
// run at a time, the others wait their turn, and the member's Ping is
// answered while both checking threads are held.
TEST(SessionPassword, ChecksRunTwoAtATimeWhileTheCallGoesOn) {
  constexpr int kLogins = 6;
  ThreadedServer srv(with_password(), identity::Identity::generate());
  ASSERT_TRUE(srv.started());
  cheap_password(srv);
  Gate gate;
  std::atomic<bool> holding{false};
  srv.server().password_checks.set_before_check([&] {
    if (holding) gate.pass();
  });
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto member = std::make_shared<Guess>();
    auto in = log_in_by_hand(*member, srv.at, srv.fingerprint, member->id, "member", "test",
                             HandOptions{"open sesame", {}, {}});
    CO_ASSERT_TRUE(co_await std::move(in));
    holding = true;
    std::vector<std::shared_ptr<Guess>> logins;
    for (int i = 0; i < kLogins; ++i) {
      logins.push_back(std::make_shared<Guess>());
      HandOptions o{"open sesame", {}, asio::ip::make_address("127.0.0." + std::to_string(10 + i))};
      asio::co_spawn(ex, try_login(logins.back(), srv, std::move(o)), asio::detached);
    }
    const bool queued = co_await until(
        [&] { return gate.held() == 2 && srv.server().password_checks.pending() == kLogins; }, 15000ms);
    bool ponged = false;
    if (queued) {
      CO_ASSERT_TRUE(co_await control::send(member->stream.send, proto::Envelope::of(proto::Ping{7, 0}, 9)));
      // Whatever the login sent first, then the answer.
      for (;;) {
        auto e = co_await control::recv(member->stream.reader);
        if (!e || !*e) break;
        if ((*e)->get<proto::Pong>()) {
          ponged = true;
          break;
        }
      }
    }
    gate.open();
    CO_ASSERT_TRUE(queued);
    EXPECT_TRUE(ponged);
    CO_ASSERT_TRUE(co_await until([&] { return count(logins, 0) == kLogins; }, 15000ms));
    EXPECT_EQ(gate.most(), 2);
  }, 40s);
}

// The newcomers' proofs of their keys are checked one at a time off the io
// threads, as the passwords are: while the check is held with three
// newcomers waiting for theirs, a member's Ping is answered, and once let go
// all three are let in.
TEST(SessionPassword, ProofsAreCheckedOffTheIoThreadsWhileTheCallGoesOn) {
  constexpr int kLogins = 3;
  server::StartConfig cfg;
  cfg.name = "Open";
  ThreadedServer srv(std::move(cfg), identity::Identity::generate());
  ASSERT_TRUE(srv.started());
  Gate gate;
  std::atomic<bool> holding{false};
  srv.server().proof_checks.set_before_check([&] {
    if (holding) gate.pass();
  });
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto member = std::make_shared<Guess>();
    auto in = log_in_by_hand(*member, srv.at, srv.fingerprint, member->id, "member", "test", HandOptions{});
    CO_ASSERT_TRUE(co_await std::move(in));
    holding = true;
    std::vector<std::shared_ptr<Guess>> logins;
    for (int i = 0; i < kLogins; ++i) {
      logins.push_back(std::make_shared<Guess>());
      HandOptions o{{}, {}, asio::ip::make_address("127.0.0." + std::to_string(30 + i))};
      asio::co_spawn(ex, try_login(logins.back(), srv, std::move(o)), asio::detached);
    }
    const bool queued = co_await until(
        [&] { return gate.held() == 1 && srv.server().proof_checks.pending() == kLogins; }, 15000ms);
    bool ponged = false;
    if (queued) {
      CO_ASSERT_TRUE(co_await control::send(member->stream.send, proto::Envelope::of(proto::Ping{7, 0}, 9)));
      for (;;) {
        auto e = co_await control::recv(member->stream.reader);
        if (!e || !*e) break;
        if ((*e)->get<proto::Pong>()) {
          ponged = true;
          break;
        }
      }
    }
    gate.open();
    CO_ASSERT_TRUE(queued);
    EXPECT_TRUE(ponged);
    CO_ASSERT_TRUE(co_await until([&] { return count(logins, 0) == kLogins; }, 15000ms));
    EXPECT_EQ(gate.most(), 1);
  }, 40s);
}

// A check's thread gives the CPU up to any io thread at once: a voice
// datagram arriving while checks run on the same CPU is not kept waiting for
// the check's time slice.
TEST(SessionPassword, ChecksRunInTheIdleClass) {
  std::atomic<int> policy{-1};
  const auto phc = *password::hash("open sesame");
  run_loop([&]() -> asio::awaitable<void> {
    // Gone, its thread joined, before the loop its answers go to.
    password::Checks checks;
    checks.set_before_check([&] { policy = ::sched_getscheduler(0); });
    auto op = checks.verify(phc, "open sesame");
    EXPECT_TRUE(co_await std::move(op));
  });
  EXPECT_EQ(policy.load(), SCHED_IDLE);
}

// Where this process's writable anonymous mappings of at least `kib` KiB
// with less than a MiB resident start: address space kept for memory
// handed back.
std::set<std::string> held_back(std::size_t kib) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line, start;
  std::set<std::string> found;
  bool candidate = false, big = false;
  while (std::getline(smaps, line)) {
    std::istringstream in(line);
    std::string key, perms, offset, dev, inode, path;
    in >> key;
    std::size_t n = 0;
    if (key.back() != ':') {
      in >> perms >> offset >> dev >> inode >> path;
      candidate = perms == "rw-p" && inode == "0" && path.empty();
      start = key.substr(0, key.find('-'));
      big = false;
    } else if (key == "Size:" && in >> n) {
      big = n >= kib;
    } else if (key == "Rss:" && in >> n && candidate && big && n < 1024) {
      found.insert(start);
    }
  }
  return found;
}

// A check thread's checks share one mapping and hand its pages back after
// each: neither the address space is rewritten per check (the io threads'
// own mappings would wait behind it) nor the memory kept resident.
TEST(SessionPassword, ChecksOfAThreadShareOneMappingAndGiveItsPagesBack) {
  constexpr std::size_t kCheckKib = 19456;  // what the stored hash asks for
  const auto phc = *password::hash("open sesame");
  const auto before = held_back(kCheckKib);
  std::vector<std::set<std::string>> after;
  run_loop([&]() -> asio::awaitable<void> {
    password::Checks checks(1);
    for (const char* candidate : {"open sesame", "wrong", "open sesame"}) {
      auto op = checks.verify(phc, candidate);
      EXPECT_EQ(co_await std::move(op), std::string_view(candidate) == "open sesame");
      after.push_back(held_back(kCheckKib));
    }
  });
  std::vector<std::string> kept;
  std::set_difference(after[0].begin(), after[0].end(), before.begin(), before.end(), std::back_inserter(kept));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(after[1].contains(kept[0]));
  EXPECT_TRUE(after[2].contains(kept[0]));
  // The thread's mapping goes with the pool.
  EXPECT_FALSE(held_back(kCheckKib).contains(kept[0]));
}

// The next Error on the stream, passing over everything else; nothing when the stream ends.
asio::awaitable<std::optional<proto::Envelope>> next_error(HandLogin& c) {
  for (;;) {
    auto e = co_await control::recv(c.stream.reader);
    if (!e || !*e) co_return std::nullopt;
    if ((*e)->get<proto::Error>()) co_return std::move(**e);
  }
}

// A member floods Joins of a password channel while its first check is
// held: each further Join is refused with 259 without a check, another
// member's Ping is answered meanwhile, and once let go the held Join is
// answered 518 and the right password lets the member in for all to see.
TEST(SessionPassword, ChannelPasswordFloodKeepsOneCheckAndTheCallGoesOn) {
  constexpr std::uint32_t kJoins = 20;
  server::StartConfig cfg;
  cfg.name = "Open";
  cfg.newcomer_role = 1;  // a Player, who may switch channels
  ThreadedServer srv(std::move(cfg), identity::Identity::generate());
  ASSERT_TRUE(srv.started());
  const auto hash = *password::hash("vault key");
  const auto vault = srv.server().with_state([&](server::State& s) {
    const auto id = state::add_channel(s, server::kLobby, "Vault", false);
    server::ChannelOptionsView o;
    o.password_hash = hash;
    state::set_channel_options(s, id, o);
    return id;
  });
  Gate gate;
  std::atomic<std::size_t> most_pending{0};
  srv.server().password_checks.set_before_check([&] { gate.pass(); });
  run_loop([&]() -> asio::awaitable<void> {
    auto hostile = std::make_shared<Guess>();
    auto member = std::make_shared<Guess>();
    auto in = log_in_by_hand(*hostile, srv.at, srv.fingerprint, hostile->id, "hostile", "test");
    CO_ASSERT_TRUE(co_await std::move(in));
    in = log_in_by_hand(*member, srv.at, srv.fingerprint, member->id, "member", "test");
    CO_ASSERT_TRUE(co_await std::move(in));
    for (std::uint32_t i = 0; i < kJoins; ++i) {
      const auto join = proto::Envelope::of(proto::Join{vault, "guess " + std::to_string(i)}, 100 + i);
      CO_ASSERT_TRUE(co_await control::send(hostile->stream.send, join));
    }
    // Every Join but the held one is answered while the first check waits.
    std::vector<std::uint32_t> codes, ids;
    for (std::uint32_t i = 0; i + 1 < kJoins; ++i) {
      auto e = co_await next_error(*hostile);
      if (!e) break;
      codes.push_back(e->get<proto::Error>()->code);
      ids.push_back(e->request_id);
      most_pending = std::max(most_pending.load(), srv.server().password_checks.pending());
    }
    bool ponged = false;
    if (codes.size() + 1 == kJoins) {
      CO_ASSERT_TRUE(co_await control::send(member->stream.send, proto::Envelope::of(proto::Ping{7, 0}, 9)));
      for (;;) {
        auto e = co_await control::recv(member->stream.reader);
        if (!e || !*e) break;
        if ((*e)->get<proto::Pong>()) {
          ponged = (*e)->request_id == 9;
          break;
        }
      }
    }
    const int held = gate.held_once_one_arrived();
    gate.open();
    CO_ASSERT_TRUE(codes.size() + 1 == kJoins);
    EXPECT_EQ(codes, std::vector<std::uint32_t>(kJoins - 1, 259));
    std::vector<std::uint32_t> later(kJoins - 1);
    std::iota(later.begin(), later.end(), 101);
    EXPECT_EQ(ids, later);
    EXPECT_EQ(most_pending.load(), 1u);
    EXPECT_EQ(held, 1);
    EXPECT_TRUE(ponged);
    auto first = co_await next_error(*hostile);
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->request_id, 100u);
    EXPECT_EQ(first->get<proto::Error>()->code, 518u);
    EXPECT_EQ(first->get<proto::Error>()->message, "wrong channel password");
    // The check is over: the right password gets in, and the member sees the move.
    const auto right = proto::Envelope::of(proto::Join{vault, "vault key"}, 200);
    CO_ASSERT_TRUE(co_await control::send(hostile->stream.send, right));
    bool seen = false;
    for (;;) {
      auto e = co_await control::recv(member->stream.reader);
      if (!e || !*e) break;
      const auto* u = (*e)->get<proto::UserState>();
      if (u && u->session == hostile->result.session && u->channel == vault) {
        seen = true;
        break;
      }
    }
    EXPECT_TRUE(seen);
  }, 40s);
}

}  // namespace
}  // namespace korvan::test
