// Clients that log in and then never read their control stream, against a
// real server on io threads of its own: the stalled ones sit on a client
// stack and thread of their own, from addresses of their own, and keep
// taking packets while their application reads nothing, so that their
// stream windows fill and the server's side of each backs up. The members
// chatting meanwhile must see every line, in order, and none refused.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include "korvan/base/bytes.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/crypto/mls/messages.hpp"
#include "korvan/server/core/channels.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/loop.hpp"
#include "chat_line.hpp"
#include "hand_login.hpp"
#include "threaded_server.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

constexpr int kStalledClients = 20;
constexpr int kChatMembers = 4;
constexpr int kChatRounds = 60;  // lines per member: within the request budget's burst, many windows' worth
// What a stalled client lets the server send before it reads: far less than
// the members' chat, so that the server's side of each backs up.
constexpr std::uint64_t kStalledWindow = 65536;

struct ChatMember : HandLogin {
  identity::Identity id = identity::Identity::generate();
  int index = 0;
  // The next round expected from each other member, and lines that came out of order.
  std::vector<int> next;
  int out_of_order = 0;
  int refused = 0;
};

// A voice frame to the channel: the members talk while they chat.
Bytes talk_frame(int round) {
  Bytes d(120, 0x33);
  d[0] = 0;
  d[1] = 0;
  d[6] = static_cast<std::uint8_t>(round >> 8);
  d[7] = static_cast<std::uint8_t>(round);
  return d;
}

struct SeenLine {
  int member;
  int round;
};

std::optional<SeenLine> seen_line(const proto::Mls& m) {
  auto decoded = mls::decode_all<mls::MlsMessage>(m.message);
  if (!decoded) return std::nullopt;
  const auto* pm = std::get_if<mls::PrivateMessage>(&decoded->body);
  if (!pm) return std::nullopt;
  ByteReader r(pm->authenticated_data);
  std::uint32_t member = 0, round = 0;
  if (!r.read_u32(member) || !r.read_u32(round)) return std::nullopt;
  return SeenLine{static_cast<int>(member), static_cast<int>(round)};
}

asio::awaitable<void> read_chat(std::shared_ptr<ChatMember> m) {
  for (;;) {
    auto e = co_await control::recv(m->stream.reader);
    if (!e || !*e) co_return;
    if (const auto* err = (*e)->get<proto::Error>()) {
      if (err->code == 259) ++m->refused;
      continue;
    }
    const auto* mls = (*e)->get<proto::Mls>();
    if (!mls) continue;
    auto s = seen_line(*mls);
    if (!s || s->member < 0 || s->member >= kChatMembers) continue;
    if (s->round != m->next[s->member]) ++m->out_of_order;
    m->next[s->member] = s->round + 1;
  }
}

// Clients that log in and then never read, on a client stack and thread of
// their own: their endpoints keep taking packets, nothing above them reads
// the control streams. The i-th logs in from `from(i)` with receive windows
// of `window(i)`.
class NonReaders {
 public:
  NonReaders(const ThreadedServer& srv, int n, const std::function<std::string(int)>& from,
             const std::function<std::uint64_t(int)>& window) {
    std::promise<int> in;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      int ok = 0;
      for (int i = 0; i < n; ++i) {
        auto c = std::make_shared<HandLogin>();
        HandOptions o;
        o.from = asio::ip::make_address(from(i));
        o.client.transport.stream_window = window(i);
        o.client.transport.connection_window = window(i);
        const auto id = identity::Identity::generate();
        auto op = log_in_by_hand(*c, srv.at, srv.fingerprint, id, "still " + std::to_string(i), "test", o);
        if (co_await std::move(op)) ++ok;
        clients_.push_back(std::move(c));
      }
      in.set_value(ok);
    }, asio::detached);
    logged_in = in.get_future().get();
  }
  ~NonReaders() {
    on_stack([&] {
      for (auto& c : clients_) link::close(c->conn.link, 0, "done");
      clients_.clear();
      return 0;
    });
    work_.reset();
    thread_.join();
  }
  NonReaders(const NonReaders&) = delete;
  NonReaders& operator=(const NonReaders&) = delete;

  // `f` over the clients, on their stack.
  template <class F>
  std::invoke_result_t<F> on_stack(F f) {
    std::promise<std::invoke_result_t<F>> done;
    asio::post(io_, [&] { done.set_value(f()); });
    return done.get_future().get();
  }
  // The reason the server closed each with, empty while open.
  std::vector<std::string> cut() {
    return on_stack([&] {
      std::vector<std::string> reasons;
      for (auto& c : clients_) {
        auto info = link::close_info(c->conn.link);
        reasons.push_back(info ? std::string(info->reason.begin(), info->reason.end()) : std::string());
      }
      return reasons;
    });
  }
  // The clients that took at least `bytes`.
  int took(std::uint64_t bytes) {
    return on_stack([&] {
      int n = 0;
      for (auto& c : clients_)
        if (link::transport_stats(c->conn.link).bytes_received >= bytes) ++n;
      return n;
    });
  }

  int logged_in = 0;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_{[this] { io_.run(); }};
  std::vector<std::shared_ptr<HandLogin>> clients_;  // on the stack's thread
};

long count_cut(const std::vector<std::string>& reasons) {
  return std::count_if(reasons.begin(), reasons.end(), [](const std::string& r) { return !r.empty(); });
}

// Members who chat in the lobby in rounds, each waiting for the others' lines
// of a round before its next, and talk while they do.
class LobbyChat {
 public:
  explicit LobbyChat(std::size_t line = 3600) : line_(line) {}
  asio::awaitable<bool> join(const ThreadedServer& srv) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kChatMembers; ++i) {
      auto m = std::make_shared<ChatMember>();
      m->index = i;
      m->next.assign(kChatMembers, 0);
      HandOptions o;
      o.from = asio::ip::make_address("127.0.100." + std::to_string(1 + i));
      auto op = log_in_by_hand(*m, srv.at, srv.fingerprint, m->id, "member " + std::to_string(i), "test", o);
      if (!co_await std::move(op)) co_return false;
      members_.push_back(m);
    }
    for (auto& m : members_) asio::co_spawn(ex, read_chat(m), asio::detached);
    co_return true;
  }
  // The rounds up to `end`; false at the first that never completes.
  asio::awaitable<bool> until_round(int end) {
    for (; round_ < end; ++round_) {
      for (auto& m : members_) {
        auto env = proto::Envelope::of(proto::Mls{server::kLobby, chat_line(m->index, round_, line_), 1}, rid_++);
        if (!co_await control::send(m->stream.send, env)) co_return false;
        (void)link::send_datagram(m->conn.link, talk_frame(round_));
      }
      // A stall shows here as a round that never completes.
      if (!co_await until([&] { return seen(round_); }, 10000ms)) {
        ADD_FAILURE() << "round " << round_ << " never completed";
        co_return false;
      }
    }
    co_return true;
  }
  // Every line came, in order, none refused and no member cut; then they leave.
  void check_and_leave() {
    for (auto& m : members_) {
      EXPECT_EQ(m->refused, 0) << "member " << m->index;
      EXPECT_EQ(m->out_of_order, 0) << "member " << m->index;
      EXPECT_FALSE(link::close_info(m->conn.link)) << "member " << m->index;
      link::close(m->conn.link, 0, "done");
    }
  }

 private:
  bool seen(int round) const {
    for (auto& m : members_)
      for (int o = 0; o < kChatMembers; ++o)
        if (o != m->index && m->next[o] <= round) return false;
    return true;
  }
  std::size_t line_;
  std::vector<std::shared_ptr<ChatMember>> members_;
  std::uint32_t rid_ = 100;
  int round_ = 0;
};

// Twenty clients log in from addresses of their own with small receive
// windows and never read again; four members then chat.
TEST(SessionStalledReaders, TwentyClientsThatNeverReadCostTheChatNothing) {
  server::StartConfig cfg;
  cfg.name = "Stalled";
  ThreadedServer srv(std::move(cfg), identity::Identity::generate());
  ASSERT_TRUE(srv.started());
  NonReaders stalled(
      srv, kStalledClients, [](int i) { return "127.0.0." + std::to_string(20 + i); },
      [](int) { return kStalledWindow; });
  ASSERT_EQ(stalled.logged_in, kStalledClients);

  run_loop([&]() -> asio::awaitable<void> {
    LobbyChat chat;
    CO_ASSERT_TRUE(co_await chat.join(srv));
    CO_ASSERT_TRUE(co_await chat.until_round(kChatRounds));
    chat.check_and_leave();
  }, 120s);

  // The stalled clients took all their windows allowed and read none of it.
  EXPECT_EQ(stalled.took(kStalledWindow), kStalledClients);
}

// Sixty clients log in and never read, one of them well before the others,
// so that it holds the most. Past the server-wide budget (kept small here,
// on a clock of the test's own) and once they have taken nothing for the
// shorter while of a peer whose receive window is full, every one of them
// goes, with "queue full or connection gone", the small ones as well as the
// largest: one spared would hold on until it alone passed the budget. The
// members chatting meanwhile keep every line, and none of them is cut.
TEST(SessionStalledReaders, PastTheSendBudgetEveryNonReaderGoes) {
  constexpr int kNonReaders = 60;
  constexpr std::size_t kBudget = 1024 * 1024;
  // A round brings each non-reader about 15 KB: each holds about 300 KB
  // at the end, the first one 150 KB more.
  constexpr int kFirstAlone = 10, kAll = 30;
  static_assert(kAll < kChatRounds);
  auto clock = std::make_shared<ManualClock>();
  auto budget = std::make_shared<quic::SendBudget>(kBudget, clock);
  server::StartConfig cfg;
  cfg.name = "Budget";
  cfg.send_budget = budget;
  ThreadedServer srv(std::move(cfg), identity::Identity::generate());
  ASSERT_TRUE(srv.started());
  auto from = [](int i) { return "127.0." + std::to_string(1 + i / 16) + "." + std::to_string(1 + i % 16); };
  auto window = [](int) { return kStalledWindow; };
  NonReaders first(srv, 1, from, window);
  ASSERT_EQ(first.logged_in, 1);
  std::optional<NonReaders> others;

  run_loop([&]() -> asio::awaitable<void> {
    LobbyChat chat;
    CO_ASSERT_TRUE(co_await chat.join(srv));
    CO_ASSERT_TRUE(co_await chat.until_round(kFirstAlone));
    others.emplace(srv, kNonReaders - 1, [&](int i) { return from(i + 1); }, window);
    CO_ASSERT_TRUE(others->logged_in == kNonReaders - 1);
    CO_ASSERT_TRUE(co_await chat.until_round(kAll));
    // Far past the budget, but nobody has taken nothing for long yet.
    CO_ASSERT_TRUE(co_await until([&] { return budget->held() > 8 * kBudget; }, 10000ms));
    EXPECT_EQ(count_cut(first.cut()) + count_cut(others->cut()), 0);

    clock->advance(quic::budget::kWindowFullStalled);
    CO_ASSERT_TRUE(co_await chat.until_round(kAll + 1));
    CO_ASSERT_TRUE(co_await until([&] { return count_cut(first.cut()) == 1; }, 10000ms));
    EXPECT_EQ(first.cut()[0], "queue full or connection gone");
    EXPECT_TRUE(co_await until([&] { return count_cut(others->cut()) == kNonReaders - 1; }, 10000ms))
        << count_cut(others->cut()) << " of " << kNonReaders - 1;
    for (const auto& reason : others->cut()) EXPECT_EQ(reason, "queue full or connection gone");
    // Once the members' own lines are acknowledged, what is left fits.
    EXPECT_TRUE(co_await until([&] { return budget->held() <= kBudget; }, 10000ms)) << budget->held();
    chat.check_and_leave();
  }, 120s);
}

// One client logs in and never reads while the members chat in lines near
// the largest a frame takes: the server's side of its connection fills up
// to its send window (10 MB) and the lines after that wait in its session's
// queue. Those count against the budget too (kept between the window and
// what the queue adds): its receive window is full, so once it has taken
// nothing for the shorter while of such a peer it goes,
// with "queue full or connection gone", and what is held returns under the
// limit.
TEST(SessionStalledReaders, WhatWaitsInTheSessionsQueueCountsAgainstTheSendBudget) {
  // A round brings the non-reader 240 KB: about 42 fill its window, the
  // rest wait in the queue.
  constexpr std::size_t kLargeLine = 60000;
  constexpr std::size_t kBudget = std::size_t{12} << 20;
  auto clock = std::make_shared<ManualClock>();
  auto budget = std::make_shared<quic::SendBudget>(kBudget, clock);
  server::StartConfig cfg;
  cfg.name = "Queued";
  cfg.send_budget = budget;
  ThreadedServer srv(std::move(cfg), identity::Identity::generate());
  ASSERT_TRUE(srv.started());
  NonReaders stalled(
      srv, 1, [](int) { return std::string("127.0.0.20"); }, [](int) { return kStalledWindow; });
  ASSERT_EQ(stalled.logged_in, 1);

  run_loop([&]() -> asio::awaitable<void> {
    LobbyChat chat(kLargeLine);
    CO_ASSERT_TRUE(co_await chat.join(srv));
    CO_ASSERT_TRUE(co_await chat.until_round(kChatRounds));
    const bool past = co_await until([&] { return budget->held() > kBudget; }, 10000ms);
    CO_ASSERT_TRUE(past);
    EXPECT_EQ(count_cut(stalled.cut()), 0) << "nobody has taken nothing for long yet";

    clock->advance(quic::budget::kWindowFullStalled);
    CO_ASSERT_TRUE(co_await chat.until_round(kChatRounds + 1));
    CO_ASSERT_TRUE(co_await until([&] { return count_cut(stalled.cut()) == 1; }, 10000ms));
    EXPECT_EQ(stalled.cut()[0], "queue full or connection gone");
    EXPECT_TRUE(co_await until([&] { return budget->held() <= kBudget; }, 10000ms)) << budget->held();
    chat.check_and_leave();
  }, 120s);
}


// One client on a stack and thread of its own, as a program of its own
// would be: what another client does never delays it.
class OwnClient {
 public:
  explicit OwnClient(int index) : c_(std::make_shared<ChatMember>()) {
    c_->index = index;
    c_->next.assign(kChatMembers, 0);
  }
  ~OwnClient() {
    on_stack([&] {
      stop_ = true;
      if (c_->conn.link) link::close(c_->conn.link, 0, "done");
      return 0;
    });
    // Its tasks end on the closed link; then its endpoint goes, and the stack is idle.
    eventually([&] { return on_stack([&] { return tasks_; }) == 0; }, 60s, 5ms);
    on_stack([&] {
      c_.reset();
      return 0;
    });
    work_.reset();
    thread_.join();
  }
  OwnClient(const OwnClient&) = delete;
  OwnClient& operator=(const OwnClient&) = delete;

  template <class F>
  std::invoke_result_t<F> on_stack(F f) {
    std::promise<std::invoke_result_t<F>> done;
    asio::post(io_, [&] { done.set_value(f()); });
    return done.get_future().get();
  }
  // Logs in from `from`; a reader then reads everything, a non-reader nothing.
  bool log_in(const ThreadedServer& srv, const std::string& from, bool reads, std::uint64_t window = 0) {
    std::promise<bool> in;
    asio::co_spawn(io_, [&, reads, window]() -> asio::awaitable<void> {
      HandOptions o;
      o.from = asio::ip::make_address(from);
      if (window) o.client.transport.stream_window = o.client.transport.connection_window = window;
      auto op = log_in_by_hand(*c_, srv.at, srv.fingerprint, c_->id, from, "test", o);
      const bool ok = co_await std::move(op);
      if (ok && reads) {
        ++tasks_;
        asio::co_spawn(io_, read_chat(c_), [this](std::exception_ptr) { --tasks_; });
      }
      in.set_value(ok);
    }, asio::detached);
    return in.get_future().get();
  }
  // A member's line every `every`, and a voice frame with it, until told to stop.
  void chat(std::size_t line, std::chrono::milliseconds every) {
    on_stack([&] { return ++tasks_; });
    asio::co_spawn(io_, [this, line, every]() -> asio::awaitable<void> {
      asio::steady_timer t(io_);
      for (std::uint32_t rid = 100; !stop_; ++rid) {
        auto env = proto::Envelope::of(proto::Mls{server::kLobby, chat_line(c_->index, sent_, line), 1}, rid);
        if (!co_await control::send(c_->stream.send, env)) co_return;
        (void)link::send_datagram(c_->conn.link, talk_frame(sent_));
        ++sent_;
        t.expires_after(every);
        co_await t.async_wait(asio::use_awaitable);
      }
    }, [this](std::exception_ptr) { --tasks_; });
  }
  int stop_chat() {
    return on_stack([&] {
      stop_ = true;
      return sent_;
    });
  }
  // The rounds seen from each member so far.
  std::vector<int> seen() {
    return on_stack([&] { return c_->next; });
  }
  struct Outcome {
    int refused, out_of_order;
    std::string cut;  // the reason the server closed it with, empty while open
  };
  Outcome outcome() {
    return on_stack([&] {
      auto info = link::close_info(c_->conn.link);
      return Outcome{c_->refused, c_->out_of_order,
                     info ? std::string(info->reason.begin(), info->reason.end()) : std::string()};
    });
  }

 private:
  std::shared_ptr<ChatMember> c_;
  bool stop_ = false;  // on the stack
  int sent_ = 0;       // on the stack
  int tasks_ = 0;      // on the stack: its reading and chatting
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_{[this] { io_.run(); }};
};

// Four members chat a 3.5 KB line every 25 ms each while six others read,
// every one on a stack and thread of its own; twenty clients then log in
// and stop reading, and forty more after them. Past the budget (kept small
// here, on the real clock) every non-reader goes, with "queue full or
// connection gone"; no member or reader is cut, refused or misses a line.
TEST(SessionStalledReaders, LiveChatBesideTwentyThenSixtyNonReaders) {
  constexpr int kReaders = 6;
  constexpr std::size_t kLine = 3500;
  constexpr auto kEvery = 25ms;
  server::StartConfig cfg;
  cfg.name = "Live";
  cfg.send_budget = std::make_shared<quic::SendBudget>(std::size_t{2} << 20);
  ThreadedServer srv(std::move(cfg), identity::Identity::generate(), 4);
  ASSERT_TRUE(srv.started());
  std::vector<std::unique_ptr<OwnClient>> members, readers, stalled;
  for (int i = 0; i < kChatMembers; ++i) {
    members.push_back(std::make_unique<OwnClient>(i));
    ASSERT_TRUE(members.back()->log_in(srv, "127.0.100." + std::to_string(1 + i), true));
  }
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<OwnClient>(-1));
    ASSERT_TRUE(readers.back()->log_in(srv, "127.0.101." + std::to_string(1 + i), true));
  }
  for (auto& m : members) m->chat(kLine, kEvery);
  auto stall = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const int k = static_cast<int>(stalled.size());
      stalled.push_back(std::make_unique<OwnClient>(-1));
      ASSERT_TRUE(stalled.back()->log_in(srv, "127.0." + std::to_string(1 + k / 16) + "." + std::to_string(1 + k % 16),
                                         false, kStalledWindow));
    }
  };
  auto all_cut = [&] {
    return eventually(
        [&] { return std::all_of(stalled.begin(), stalled.end(), [](auto& c) { return !c->outcome().cut.empty(); }); },
        20s, 20ms);
  };
  stall(20);
  EXPECT_TRUE(all_cut()) << "the first twenty";
  stall(40);
  EXPECT_TRUE(all_cut()) << "all sixty";

  std::vector<int> sent;
  for (auto& m : members) sent.push_back(m->stop_chat());
  auto has_all = [&](OwnClient& c, int self) {
    return eventually(
        [&] {
          const auto seen = c.seen();
          for (int o = 0; o < kChatMembers; ++o)
            if (o != self && seen[o] < sent[o]) return false;
          return true;
        },
        10s, 20ms);
  };
  for (int i = 0; i < kChatMembers; ++i) {
    EXPECT_TRUE(has_all(*members[i], i)) << "member " << i;
    const auto o = members[i]->outcome();
    EXPECT_EQ(o.refused, 0) << "member " << i;
    EXPECT_EQ(o.out_of_order, 0) << "member " << i;
    EXPECT_EQ(o.cut, "") << "member " << i;
  }
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_TRUE(has_all(*readers[i], -1)) << "reader " << i;
    const auto o = readers[i]->outcome();
    EXPECT_EQ(o.out_of_order, 0) << "reader " << i;
    EXPECT_EQ(o.cut, "") << "reader " << i;
  }
  for (std::size_t i = 0; i < stalled.size(); ++i)
    EXPECT_EQ(stalled[i]->outcome().cut, "queue full or connection gone") << "non-reader " << i;
}

}  // namespace
}  // namespace korvan::test
