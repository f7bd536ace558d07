// A real server on loopback and real clients: QUIC links with end-to-end
// sessions log in, share one channel's group, chat and hear each other.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "korvan/crypto/e2e/session.hpp"
#include "korvan/crypto/mls/messages.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/server/host/start.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/mls_forgery.hpp"
#include "live_peer.hpp"

namespace korvan::mls {
// The key a member's own leaf signs with, which a member that breaks the
// rules signs its forgeries with.
struct GroupTestAccess {
  static Bytes signing_key(const Group& g) { return g.signer_.signature_private; }
};
}  // namespace korvan::mls

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

using Peer = LivePeer;
using PeerPtr = LivePeerPtr;

// Lets the peers arrive one at a time, so that each joins the group the
// others hold; false when one does not get there.
asio::awaitable<bool> arrive_all(asio::ip::udp::endpoint at, std::string fp, std::vector<PeerPtr>& peers,
                                 std::vector<std::string> names) {
  for (auto& name : names) {
    auto p = co_await arrive(at, fp, name);
    if (!p) co_return false;
    peers.push_back(p);
    const auto n = peers.size();
    const bool joined = co_await until([&] {
      for (auto& q : peers)
        if (q->members() != n) return false;
      return true;
    }, 10000ms);
    if (!joined) co_return false;
  }
  co_return true;
}

server::StartConfig loopback() {
  server::StartConfig c;
  c.name = "Live";
  c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  c.lan = false;
  return c;
}

TEST(SessionLive, ClientsMeetChatHearEachOtherAndSurviveForgedCommits) {
  auto id = identity::Identity::generate();
  const auto fp = identity::fingerprint(id.public_key());
  run_loop(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto started = server::bind_and_start(ex, loopback(), id);
        CO_ASSERT_TRUE(started);
        auto& h = *started;
        const auto at = h.endpoint->local_endpoint();
        std::vector<PeerPtr> peers;
        for (const char* name : {"Ann", "Bob", "Cy"}) {
          auto p = co_await arrive(at, fp, name);
          CO_ASSERT_TRUE(p);
          peers.push_back(p);
          // One at a time, so that each joins the group the others hold.
          const auto n = peers.size();
          CO_ASSERT_TRUE(co_await until([&] {
            for (auto& q : peers)
              if (q->members() != n) return false;
            return true;
          }, 10000ms));
        }
        for (auto& p : peers) EXPECT_EQ(p->s->login_state(), e2e::LoginState::Admitted);

        CO_ASSERT_TRUE(peers[0]->s->chat_text("hello from Ann"));
        co_await pump(peers[0]);
        CO_ASSERT_TRUE(co_await until([&] {
          return peers[1]->chats().size() == 1 && peers[2]->chats().size() == 1;
        }, 10000ms));
        EXPECT_EQ(peers[1]->chats()[0], "hello from Ann");
        EXPECT_TRUE(peers[0]->chats().empty());

        for (std::size_t i = 0; i < peers.size(); ++i) {
          const std::string payload = "voice of " + peers[i]->name;
          auto d = peers[i]->s->seal_voice(0, as_bytes(std::string_view(payload)), 0);
          CO_ASSERT_TRUE(d);
          EXPECT_TRUE(link::send_datagram(peers[i]->conn.link, *d));
        }
        CO_ASSERT_TRUE(co_await until([&] {
          for (auto& p : peers)
            if (p->heard.size() < 2) return false;
          return true;
        }, 10000ms));
        for (std::size_t i = 0; i < peers.size(); ++i) {
          std::set<std::string> from;
          for (auto& f : peers[i]->heard) {
            from.insert(std::string(f.payload.begin(), f.payload.end()));
            EXPECT_NE(f.sender, peers[i]->s->own_session());
          }
          std::set<std::string> want;
          for (std::size_t j = 0; j < peers.size(); ++j)
            if (j != i) want.insert("voice of " + peers[j]->name);
          EXPECT_EQ(from, want) << peers[i]->name;
        }

        // A fourth member's commits that no member could take are refused
        // and reach nobody: one with a broken signature, one that claims to
        // come from another member's leaf.
        auto dee = co_await arrive(at, fp, "Dee");
        CO_ASSERT_TRUE(dee);
        peers.push_back(dee);
        CO_ASSERT_TRUE(co_await until([&] {
          for (auto& q : peers)
            if (q->members() != 4) return false;
          return true;
        }, 10000ms));
        const auto epoch = dee->epoch();
        mls::Group copy = dee->s->channel_group()->active()->secured.group;
        auto real = mls::remove_members(copy, {0});
        CO_ASSERT_TRUE(real);
        auto forged = [&](auto change) {
          auto m = *mls::decode_all<mls::MlsMessage>(*real);
          change(std::get<mls::PublicMessage>(m.body));
          Bytes out;
          ByteWriter w(out);
          mls::encode(w, m);
          return out;
        };
        const Bytes garbage = forged([](mls::PublicMessage& pm) { pm.auth.signature[5] ^= 1; });
        const Bytes other_leaf = forged([](mls::PublicMessage& pm) { pm.content.sender.leaf_index = 0; });
        for (auto* p : {&peers[0], &peers[1], &peers[2]}) (*p)->seen.clear();
        dee->seen.clear();
        const std::uint32_t lobby = server::kLobby;
        dee->s->queue(proto::Mls{lobby, garbage, epoch});
        dee->s->queue(proto::Mls{lobby, other_leaf, epoch});
        co_await pump(dee);
        auto refused = [&] {
          int n = 0;
          for (auto& e : dee->seen)
            if (auto* err = e.get<proto::Error>(); err && err->code == 770 && err->message == "MLS message rejected") ++n;
          return n;
        };
        CO_ASSERT_TRUE(co_await until([&] { return refused() == 2; }, 10000ms));
        co_await settle();
        for (std::size_t i = 0; i < 3; ++i)
          for (auto& e : peers[i]->seen) EXPECT_FALSE(e.get<proto::Mls>()) << peers[i]->name;

        // The group is not wedged: once Dee is gone the others commit her
        // removal and chat on in the next epoch.
        link::close(dee->conn.link, 0, "bye");
        peers.pop_back();
        std::uint64_t now = 1'000'000;
        CO_ASSERT_TRUE(co_await until([&] {
          now += 1000;
          for (auto& q : peers) {
            q->s->tick(now);
            asio::co_spawn(ex, pump(q), asio::detached);
          }
          for (auto& q : peers)
            if (q->members() != 3 || q->epoch() <= epoch) return false;
          return true;
        }, 20000ms));
        CO_ASSERT_TRUE(peers[1]->s->chat_text("still here"));
        co_await pump(peers[1]);
        CO_ASSERT_TRUE(co_await until([&] {
          return peers[0]->chats().size() == 1 && peers[2]->chats().size() == 2;
        }, 10000ms));
        EXPECT_EQ(peers[0]->chats()[0], "still here");

        h.stop();
        co_await h.drained();
      },
      90s);
}

// Voice is forwarded where the server reads it: a member who floods the
// server with voice gets no more than its budget through (60 at once, 60 a
// second), and another member's voice sent after the flood reaches everyone.
// The runtime goes with a person logged in and connected, and no stop: the
// session, which the session table holds and which holds the server, goes
// with the runtime, and the server with it (under LeakSanitizer nothing
// leaks, under AddressSanitizer nothing touches the freed runtime).
TEST(SessionLive, ARuntimeThatGoesWithAPersonLoggedInLetsGoOfTheServer) {
  auto id = identity::Identity::generate();
  const auto fp = identity::fingerprint(id.public_key());
  auto io = std::make_unique<asio::io_context>();
  std::optional<server::ServerHandle> handle;
  PeerPtr peer;
  std::optional<bool> in;
  // Named: the coroutine reaches its captures through it.
  auto log_in = [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto started = server::bind_and_start(ex, loopback(), id);
    if (!started) co_return false;
    handle.emplace(std::move(*started));
    peer = co_await arrive(handle->endpoint->local_endpoint(), fp, "Ann");
    if (!peer) co_return false;
    co_return co_await until([&] { return peer->members() == 1; }, 10000ms);
  };
  asio::co_spawn(*io, log_in(), [&](std::exception_ptr e, bool ok) { in = !e && ok; });
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!in && std::chrono::steady_clock::now() < end) io->run_one_for(100ms);
  ASSERT_TRUE(in.value_or(false));
  io->stop();
  std::weak_ptr<server::Server> server = handle->server;
  handle.reset();
  peer.reset();
  EXPECT_FALSE(server.expired());
  io.reset();
  EXPECT_TRUE(server.expired()) << "the session and its server outlived their runtime";
}

TEST(SessionLive, AMembersVoiceFloodLeavesTheOthersHeard) {
  constexpr int kFlood = 2000, kSpoken = 5;
  static constexpr std::string_view kFloodText = "flood", kAnn = "Ann ";
  auto id = identity::Identity::generate();
  const auto fp = identity::fingerprint(id.public_key());
  run_loop(
      [&]() -> asio::awaitable<void> {
        auto started = server::bind_and_start(co_await asio::this_coro::executor, loopback(), id);
        CO_ASSERT_TRUE(started);
        std::vector<PeerPtr> peers;
        const std::vector<std::string> names{"Ann", "Bob", "Cy"};
        auto arriving = arrive_all(started->endpoint->local_endpoint(), fp, peers, names);
        CO_ASSERT_TRUE(co_await std::move(arriving));
        auto& ann = peers[0];
        auto& bob = peers[1];
        auto& cy = peers[2];
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < kFlood; ++i) {
          auto d = cy->s->seal_voice(0, as_bytes(kFloodText), 0);
          CO_ASSERT_TRUE(d);
          (void)link::send_datagram(cy->conn.link, *d);
        }
        auto from = [&](const PeerPtr& p, std::string_view prefix) {
          return std::count_if(p->heard.begin(), p->heard.end(), [&](const e2e::VoiceFrame& f) {
            return std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size())
                .starts_with(prefix);
          });
        };
        // The flood's first burst is through before Ann speaks.
        auto burst = until([&] { return from(bob, kFloodText) >= 60; }, 10000ms);
        CO_ASSERT_TRUE(co_await std::move(burst));
        for (int i = 0; i < kSpoken; ++i) {
          const std::string payload = std::string(kAnn) + std::to_string(i);
          auto d = ann->s->seal_voice(0, as_bytes(std::string_view(payload)), 0);
          CO_ASSERT_TRUE(d);
          EXPECT_TRUE(link::send_datagram(ann->conn.link, *d));
        }
        auto heard = until([&] { return from(bob, kAnn) == kSpoken && from(cy, kAnn) == kSpoken; }, 10000ms);
        CO_ASSERT_TRUE(co_await std::move(heard));
        const auto seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        EXPECT_LE(from(bob, kFloodText), 60 + static_cast<long>(60 * seconds) + 1);
        EXPECT_LE(from(ann, kFloodText), 60 + static_cast<long>(60 * seconds) + 1);
        started->stop();
        co_await started->drained();
      },
      60s);
}

// A member sends, for the epoch all four share, a group info of four garbage
// bytes, one that leaves Ann out of the tree but is signed with the member's
// own leaf, and a Remove proposal signed as a commit would be. Each is
// refused and reaches nobody; the others chat on, commit the next epoch
// without her, and a newcomer joins them.
TEST(SessionLive, AMembersForgedGroupInfoAndProposalWedgeNothing) {
  auto id = identity::Identity::generate();
  const auto fp = identity::fingerprint(id.public_key());
  run_loop(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto started = server::bind_and_start(ex, loopback(), id);
        CO_ASSERT_TRUE(started);
        auto& h = *started;
        const auto at = h.endpoint->local_endpoint();
        std::vector<PeerPtr> peers;
        const std::vector<std::string> names = {"Ann", "Bob", "Cy", "Dee"};
        CO_ASSERT_TRUE(co_await arrive_all(at, fp, peers, names));
        auto dee = peers.back();
        const auto epoch = dee->epoch();
        const mls::Group& group = dee->s->channel_group()->active()->secured.group;
        const Bytes signs = mls::GroupTestAccess::signing_key(group);
        const Bytes without_ann =
            mls::testing::info_with_tree(*mls::group_info(group), signs, [](mls::RatchetTree& t) { t.remove_leaf(0); });
        const Bytes proposal = mls::testing::signed_proposal(signs, group, 0);

        for (auto& p : peers) p->seen.clear();
        const std::uint32_t lobby = server::kLobby;
        const std::vector<std::uint32_t> sent = {
            dee->s->queue(proto::GroupInfoUpload{lobby, epoch, Bytes{1, 2, 3, 4}, false}),
            dee->s->queue(proto::GroupInfoUpload{lobby, epoch, without_ann, false}),
            dee->s->queue(proto::Mls{lobby, proposal, epoch}),
        };
        co_await pump(dee);
        auto refused = [&](std::uint32_t request) {
          for (auto& e : dee->seen)
            if (auto* err = e.get<proto::Error>(); err && e.request_id == request)
              return err->code == 770 && err->message == "MLS message rejected";
          return false;
        };
        CO_ASSERT_TRUE(co_await until([&] {
          return std::all_of(sent.begin(), sent.end(), refused);
        }, 10000ms));
        co_await settle();
        for (std::size_t i = 0; i < 3; ++i)
          for (auto& e : peers[i]->seen) EXPECT_FALSE(e.get<proto::Mls>()) << peers[i]->name;

        CO_ASSERT_TRUE(peers[1]->s->chat_text("still here"));
        co_await pump(peers[1]);
        CO_ASSERT_TRUE(co_await until([&] {
          return peers[0]->chats().size() == 1 && peers[2]->chats().size() == 1;
        }, 10000ms));

        // Dee goes; the others commit her removal, and Eve joins the epoch after.
        link::close(dee->conn.link, 0, "bye");
        peers.pop_back();
        std::uint64_t now = 1'000'000;
        auto ticked_until = [&](std::size_t members, std::uint64_t past) {
          return until([&, members, past] {
            now += 1000;
            for (auto& q : peers) {
              q->s->tick(now);
              asio::co_spawn(ex, pump(q), asio::detached);
            }
            for (auto& q : peers)
              if (q->members() != members || q->epoch() <= past || q->epoch() != peers[0]->epoch()) return false;
            return true;
          }, 20000ms);
        };
        CO_ASSERT_TRUE(co_await ticked_until(3, epoch));
        const auto without_dee = peers[0]->epoch();
        const std::string newcomer = "Eve";
        auto eve = co_await arrive(at, fp, newcomer);
        CO_ASSERT_TRUE(eve);
        peers.push_back(eve);
        CO_ASSERT_TRUE(co_await ticked_until(4, without_dee));
        CO_ASSERT_TRUE(eve->s->chat_text("hello all"));
        co_await pump(eve);
        CO_ASSERT_TRUE(co_await until([&] {
          for (std::size_t i = 0; i < 3; ++i)
            if (peers[i]->chats().empty() || peers[i]->chats().back() != "hello all") return false;
          return true;
        }, 10000ms));

        h.stop();
        co_await h.drained();
      },
      90s);
}

// A newcomer whose commit the server took, and who is gone before the group
// info of its epoch is uploaded, leaves everyone after it waiting for that
// info, and every commit refused. Rows: the member asked for it hangs, and is
// gone when the idle timeout ends its link; then another member is asked, or,
// with none left who holds the group, those waiting start it anew; with
// nobody waiting, the member whose removal commit is refused is asked itself.
TEST(SessionLive, PeopleWaitingForGroupInfoGetInWhenTheMembersWhoOweItGo) {
  auto id = identity::Identity::generate();
  const auto fp = identity::fingerprint(id.public_key());
  struct Row {
    const char* name;
    bool bob_hangs;  // Bob holds the group too
    std::vector<std::string> newcomers;
    std::uint64_t members;  // in the end, for Bob unless he hung and the newcomers
  };
  const Row rows[] = {
      {"a live member is asked next", false, {"Dee", "Eve"}, 3},
      {"nobody holds the group", true, {"Dee", "Eve"}, 2},
      {"nobody waits", false, {}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    run_loop(
        [&]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          auto started = server::bind_and_start(ex, loopback(), id);
          CO_ASSERT_TRUE(started);
          auto& h = *started;
          const auto at = h.endpoint->local_endpoint();
          std::vector<PeerPtr> peers;
          const std::vector<std::string> first = {"Ann", "Bob"};
          CO_ASSERT_TRUE(co_await arrive_all(at, fp, peers, first));
          auto ann = peers[0];
          auto bob = peers[1];
          ann->frozen = true;
          bob->frozen = row.bob_hangs;
          // Cy's commit goes out, and Cy hangs before it comes back.
          auto cy = co_await arrive(at, fp, "Cy");
          CO_ASSERT_TRUE(cy);
          peers.push_back(cy);
          CO_ASSERT_TRUE(co_await until([&] {
            const auto& g = cy->s->channel_group();
            return g && std::holds_alternative<e2e::GroupJoining>(g->state);
          }, 10000ms));
          cy->frozen = true;
          if (!row.bob_hangs) {
            CO_ASSERT_TRUE(co_await until([&] { return bob->members() == 3; }, 10000ms));
          }

          std::vector<PeerPtr> late;
          for (const auto& name : row.newcomers) {
            auto p = co_await arrive(at, fp, name);
            CO_ASSERT_TRUE(p);
            late.push_back(p);
            peers.push_back(p);
          }
          std::uint64_t now = 1'000'000;
          auto all_in = [&](std::chrono::milliseconds limit) {
            return until([&] {
              now += 50;
              for (auto& q : peers)
                if (!q->frozen && !q->closed) {
                  q->s->tick(now);
                  asio::co_spawn(ex, pump(q), asio::detached);
                }
              if (!row.bob_hangs && bob->members() != row.members) return false;
              for (auto& q : late)
                if (q->members() != row.members) return false;
              return true;
            }, limit);
          };
          EXPECT_FALSE(co_await all_in(2000ms)) << "got there before the hung ones went";

          // The idle timeout ends the hung links.
          link::close(ann->conn.link, 0, "gone");
          if (row.bob_hangs) link::close(bob->conn.link, 0, "gone");
          link::close(cy->conn.link, 0, "gone");
          EXPECT_TRUE(co_await all_in(10000ms));
          if (!late.empty()) {
            CO_ASSERT_TRUE(late[0]->s->chat_text("made it"));
            co_await pump(late[0]);
            CO_ASSERT_TRUE(co_await until([&] {
              return !late[1]->chats().empty() && (row.bob_hangs || !bob->chats().empty());
            }, 10000ms));
          }
          h.stop();
          co_await h.drained();
        },
        60s);
  }
}

}  // namespace
}  // namespace korvan::test
