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
#include <future>
#include <thread>

#include "korvan/base/bytes.hpp"
#include "korvan/crypto/mls/messages.hpp"
#include "korvan/server/core/channels.hpp"
#include "korvan/testing/loop.hpp"
#include "hand_login.hpp"
#include "threaded_server.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

constexpr int kStalledClients = 20;
constexpr int kChatMembers = 4;
constexpr int kChatRounds = 60;  // lines per member: within the request budget's burst, many windows' worth
constexpr std::size_t kChatLine = 3600;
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

// A chat line as the server sees one: an MLS application message it cannot
// read, carrying who sent it and its round.
Bytes chat_line(int member, int round) {
  mls::PrivateMessage pm;
  pm.group_id = Bytes(16, 7);
  pm.epoch = 1;
  pm.encrypted_sender_data = Bytes(8, 1);
  pm.ciphertext = Bytes(kChatLine, 0x5A);
  ByteWriter w(pm.authenticated_data);
  w.u32(static_cast<std::uint32_t>(member));
  w.u32(static_cast<std::uint32_t>(round));
  Bytes out;
  ByteWriter ow(out);
  mls::encode(ow, mls::MlsMessage{pm});
  return out;
}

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

// Twenty clients log in from addresses of their own on a stack of their own
// with small receive windows and never read again; four members then chat
// in rounds, each waiting for the others' lines of a round before its next.
TEST(SessionStalledReaders, TwentyClientsThatNeverReadCostTheChatNothing) {
  server::StartConfig cfg;
  cfg.name = "Stalled";
  ThreadedServer srv(std::move(cfg), identity::Identity::generate());
  ASSERT_TRUE(srv.started());

  // The stalled clients' own stack: its endpoints keep reading packets, and
  // nothing above them reads the control streams.
  asio::io_context stalled_io;
  auto work = asio::make_work_guard(stalled_io);
  std::thread stalled_thread([&] { stalled_io.run(); });
  std::vector<std::shared_ptr<HandLogin>> stalled;
  {
    std::promise<int> in;
    asio::co_spawn(stalled_io, [&]() -> asio::awaitable<void> {
      int ok = 0;
      for (int i = 0; i < kStalledClients; ++i) {
        auto c = std::make_shared<HandLogin>();
        HandOptions o;
        o.from = asio::ip::make_address("127.0.0." + std::to_string(20 + i));
        o.client.transport.stream_window = kStalledWindow;
        o.client.transport.connection_window = kStalledWindow;
        const auto id = identity::Identity::generate();
        auto op = log_in_by_hand(*c, srv.at, srv.fingerprint, id, "still " + std::to_string(i), "test", o);
        if (co_await std::move(op)) ++ok;
        stalled.push_back(std::move(c));
      }
      in.set_value(ok);
    }, asio::detached);
    ASSERT_EQ(in.get_future().get(), kStalledClients);
  }

  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<ChatMember>> members;
    for (int i = 0; i < kChatMembers; ++i) {
      auto m = std::make_shared<ChatMember>();
      m->index = i;
      m->next.assign(kChatMembers, 0);
      HandOptions o;
      o.from = asio::ip::make_address("127.0.0." + std::to_string(60 + i));
      auto op = log_in_by_hand(*m, srv.at, srv.fingerprint, m->id, "member " + std::to_string(i), "test", o);
      CO_ASSERT_TRUE(co_await std::move(op));
      members.push_back(m);
    }
    for (auto& m : members) asio::co_spawn(ex, read_chat(m), asio::detached);
    auto round_seen = [&](int round) {
      for (auto& m : members)
        for (int o = 0; o < kChatMembers; ++o)
          if (o != m->index && m->next[o] <= round) return false;
      return true;
    };
    std::uint32_t rid = 100;
    for (int round = 0; round < kChatRounds; ++round) {
      for (auto& m : members) {
        auto env = proto::Envelope::of(proto::Mls{server::kLobby, chat_line(m->index, round), 1}, rid++);
        CO_ASSERT_TRUE(co_await control::send(m->stream.send, env));
        (void)link::send_datagram(m->conn.link, talk_frame(round));
      }
      // A stall shows here as a round that never completes.
      const bool completed = co_await until([&] { return round_seen(round); }, 10000ms);
      if (!completed) ADD_FAILURE() << "round " << round << " never completed";
      CO_ASSERT_TRUE(completed);
    }
    for (auto& m : members) {
      EXPECT_EQ(m->refused, 0) << "member " << m->index;
      EXPECT_EQ(m->out_of_order, 0) << "member " << m->index;
    }
    for (auto& m : members) link::close(m->conn.link, 0, "done");
  }, 120s);

  // The stalled clients took all their windows allowed and read none of it.
  std::promise<int> full;
  asio::post(stalled_io, [&] {
    int n = 0;
    for (auto& c : stalled)
      if (link::transport_stats(c->conn.link).bytes_received >= kStalledWindow) ++n;
    full.set_value(n);
  });
  EXPECT_EQ(full.get_future().get(), kStalledClients);

  std::promise<void> closed;
  asio::post(stalled_io, [&] {
    for (auto& c : stalled) link::close(c->conn.link, 0, "done");
    stalled.clear();
    closed.set_value();
  });
  closed.get_future().wait();
  work.reset();
  stalled_thread.join();
}

}  // namespace
}  // namespace korvan::test
