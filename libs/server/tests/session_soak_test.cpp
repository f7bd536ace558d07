// Many QUIC clients on loopback come, talk, switch channels and go, round
// after round: nothing of them stays behind in the server.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fstream>

#include "korvan/crypto/e2e/session.hpp"
#include "korvan/crypto/mls/channel.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/server/host/start.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/sanitizers.hpp"
#include "hand_login.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 64;
constexpr int kRounds = 4;

std::size_t resident_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

struct Raw : HandLogin {
  identity::Identity id = identity::Identity::generate();
  std::size_t heard = 0;
};

asio::awaitable<std::shared_ptr<Raw>> log_in(asio::ip::udp::endpoint at, std::string fp, int n) {
  auto r = std::make_shared<Raw>();
  if (!co_await log_in_by_hand(*r, at, std::move(fp), r->id, "soak " + std::to_string(n), "soak")) co_return nullptr;
  co_return r;
}

// Reads and drops what the server says, counts what it forwards.
asio::awaitable<void> drain(std::shared_ptr<Raw> r) {
  for (;;) {
    auto e = co_await control::recv(r->stream.reader);
    if (!e || !*e) break;
  }
}
asio::awaitable<void> listen(std::shared_ptr<Raw> r) {
  for (;;) {
    auto d = co_await link::read_datagram(r->conn.link);
    if (!d) break;
    ++r->heard;
  }
}

TEST(SessionSoak, RoundsOfArrivalsTalkSwitchesAndDeparturesLeaveNothingBehind) {
  auto id = identity::Identity::generate();
  const auto fp = identity::fingerprint(id.public_key());
  run_loop(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        server::StartConfig cfg;
        cfg.name = "Soak";
        cfg.channels = {"Red", "Blue"};
        cfg.newcomer_role = 1;  // Players may switch channels
        cfg.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        cfg.lan = false;
        auto started = server::bind_and_start(ex, cfg, id);
        CO_ASSERT_TRUE(started);
        auto& h = *started;
        auto server = h.server;
        const auto at = h.endpoint->local_endpoint();
        const auto server_key = *identity::parse_public_key(id.public_key());
        [[maybe_unused]] std::size_t after_first = 0;
        for (int round = 0; round < kRounds; ++round) {
          std::vector<std::shared_ptr<Raw>> clients;
          for (int i = 0; i < kClients; ++i) {
            auto c = co_await log_in(at, fp, i);
            CO_ASSERT_TRUE(c);
            asio::co_spawn(ex, drain(c), asio::detached);
            asio::co_spawn(ex, listen(c), asio::detached);
            clients.push_back(c);
          }
          // Half go to Red, half to Blue; the first of each makes its group
          // as a client does, so that there are group records to leave behind.
          for (int i = 0; i < kClients; ++i) {
            const std::uint32_t channel = 2 + i % 2;
            const auto join = proto::Envelope::of(proto::Join{channel, ""}, 10);
            CO_ASSERT_TRUE(co_await control::send(clients[i]->stream.send, join));
            if (i < 2) {
              auto group = mls::create_group(*mls::new_client(clients[i]->id), e2e::channel_group_id(server_key, channel));
              CO_ASSERT_TRUE(group);
              const auto make = proto::Envelope::of(proto::GroupInfoUpload{channel, 0, *mls::group_info(*group), true}, 11);
              CO_ASSERT_TRUE(co_await control::send(clients[i]->stream.send, make));
            }
          }
          CO_ASSERT_TRUE(co_await until([&] {
            return server->with_state([&](server::State& s) {
              for (auto& [sid, e] : s.sessions().all())
                if (e.user.channel == server::kLobby) return false;
              for (std::uint32_t channel : {2u, 3u})
                if (const auto* g = group::of(s, channel); !g || !g->group_info()) return false;
              return true;
            });
          }, 10000ms));
          // Everybody speaks once; each hears the others of its channel.
          for (auto& c : clients) {
            Bytes d(60, 0);
            d[0] = 0x04;
            EXPECT_TRUE(link::send_datagram(c->conn.link, d));
          }
          CO_ASSERT_TRUE(co_await until([&] {
            for (auto& c : clients)
              if (c->heard < kClients / 2 - 1) return false;
            return true;
          }, 10000ms));
          // Everybody switches, then leaves.
          for (int i = 0; i < kClients; ++i) {
            const auto join = proto::Envelope::of(proto::Join{std::uint32_t(2 + (i + 1) % 2), ""}, 12);
            CO_ASSERT_TRUE(co_await control::send(clients[i]->stream.send, join));
          }
          co_await settle();
          for (auto& c : clients) link::close(c->conn.link, 0, "bye");
          clients.clear();
          CO_ASSERT_TRUE(co_await until([&] {
            return server->with_state([&](server::State& s) {
              if (s.sessions().size() != 0 || !s.whispers().empty()) return false;
              for (auto& [cid, ch] : s.channels().all())
                if (ch.group.exists() || !ch.group.waiting().empty()) return false;
              return server->logins_in_progress.load() == 0;
            });
          }, 10000ms));
          co_await settle(512);
          if (round == 0) after_first = resident_kib();
        }
// AddressSanitizer keeps freed memory in its quarantine, so that the resident
// size tells nothing there.
#if !KORVAN_TESTING_ASAN
        // Memory is back where the first round left it (allocator slack aside).
        EXPECT_LT(resident_kib(), after_first + 16 * 1024);
#endif
        h.stop();
        co_await h.drained();
      },
      120s);
}

}  // namespace
}  // namespace korvan::test
