// Every body a client can put in an Envelope, sent to a real server on
// loopback by a newcomer and by the Final Boss, each aimed where it reaches
// furthest: whatever the server answers, it answers, and it stays up.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <functional>

#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/server/host/start.hpp"
#include "korvan/testing/loop.hpp"
#include "hand_login.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

// Held by shared_ptr, because the test and the detached reader both use it and either may finish
// first.
struct Raw : HandLogin {
  std::vector<proto::Envelope> seen;  // everything after the AuthResult
};

// The pointer is taken by value, so the coroutine keeps the connection alive by itself.
asio::awaitable<void> read_all(std::shared_ptr<Raw> r) {
  for (;;) {
    auto e = co_await control::recv(r->stream.reader);
    // Ends both on a receive error and when there is no further envelope; either way, what was
    // seen stays readable.
    if (!e || !*e) break;
    r->seen.push_back(std::move(**e));
  }
}

// Logs in by hand; everything the server says after that is kept.
asio::awaitable<std::shared_ptr<Raw>> log_in(asio::ip::udp::endpoint at, std::string fp, const identity::Identity& id,
                                             std::string name) {
  auto r = std::make_shared<Raw>();
  // A failed login gives a null pointer, which callers must check before they use the result.
  if (!co_await log_in_by_hand(*r, at, std::move(fp), id, std::move(name), "bodies")) co_return nullptr;
  // Reading starts after the login has taken its own answers from the stream, so two readers never
  // compete for it.
  asio::co_spawn(co_await asio::this_coro::executor, read_all(r), asio::detached);
  co_return r;
}

// Session ids are known only after login, which is why the table below holds functions that build
// bodies and not finished bodies.
struct Named {
  std::uint32_t self, other, room;
  std::uint32_t here;  // the sender's channel by the time its group messages go
};
using Make = std::function<proto::Body(const Named&)>;

template <class M>
Make plain() {
  // The message goes out with its default values, so the server also meets bodies in which nothing
  // was filled in.
  return [](const Named&) { return proto::Body(M{}); };
}
template <class M, class F>
Make filled(F fill) {
  // Builds a new message on each call, so nothing set for the newcomer is left over when the Final
  // Boss sends the same kind.
  return [fill](const Named& n) {
    M m;
    fill(m, n);
    return proto::Body(std::move(m));
  };
}

// One of each, in the order of the Envelope's fields.
const Make kBodies[] = {
    plain<proto::Hello>(),
    plain<proto::ServerHello>(),
    plain<proto::Auth>(),
    plain<proto::AuthResult>(),
    plain<proto::ChannelTree>(),
    filled<proto::ChannelUpsert>([](auto& m, const Named& n) {
      // The channel is an optional part and has to be created before its fields can be set.
      m.channel.emplace();
      m.channel->parent = n.room;
      m.channel->name = "Side room";
      m.channel->temporary = true;
    }),
    filled<proto::ChannelRemove>([](auto& m, const Named& n) { m.id = n.room; }),
    filled<proto::Join>([](auto& m, const Named& n) { m.channel = n.room; }),
    filled<proto::UserState>([](auto& m, const Named&) { m.self_mute = true; }),
    filled<proto::UserLeft>([](auto& m, const Named& n) { m.session = n.other; }),
    filled<proto::Move>([](auto& m, const Named& n) {
      // Moves the sender itself, into the room.
      m.session = n.self;
      m.channel = n.room;
    }),
    plain<proto::RoleTable>(),
    filled<proto::WhisperTarget>([](auto& m, const Named& n) {
      // Names both a channel and a session, so that both kinds of recipient are looked up.
      m.id = 1;
      m.channels = {n.room};
      m.sessions = {n.other};
    }),
    filled<proto::Mls>([](auto& m, const Named& n) {
      // Uses the channel the sender is in and not simply the room: a newcomer stays in the Lobby,
      // and a message for another channel could be turned away earlier.
      m.channel = n.here;
      m.message = Bytes{0, 1, 0, 1};
    }),
    filled<proto::KeyPackageUpload>([](auto& m, const Named&) { m.key_packages = {Bytes(4, 1)}; }),
    filled<proto::GroupInfoUpload>([](auto& m, const Named& n) {
      m.channel = n.here;
      m.group_info = Bytes(4, 7);
    }),
    filled<proto::GroupInfoRequest>([](auto& m, const Named& n) { m.channel = n.here; }),
    filled<proto::BlobHeader>([](auto& m, const Named& n) {
      // Announces ten bytes that never come: the next thing on this stream is the Ping of the test
      // loop.
      m.channel = n.here;
      m.size = 10;
    }),
    plain<proto::Ping>(),
    plain<proto::Pong>(),
    filled<proto::Stats>([](auto& m, const Named& n) { m.session = n.other; }),
    filled<proto::Kick>([](auto& m, const Named& n) { m.session = n.self; }),
    filled<proto::Ban>([](auto& m, const Named& n) { m.session = n.self; }),
    filled<proto::InviteCreate>([](auto& m, const Named& n) {
      m.role = 1;
      m.channel = n.room;
    }),
    plain<proto::Invite>(),
    filled<proto::Admit>([](auto& m, const Named& n) {
      // Aimed at the other session, unlike the kick and the ban, which name the sender.
      m.session = n.other;
      m.role = 1;
    }),
    filled<proto::RoleSet>([](auto& m, const Named& n) {
      // 3 is the role the Final Boss already has; from the newcomer, whose role is 0, it is an
      // attempt to raise itself.
      m.session = n.self;
      m.role = 3;
    }),
    filled<proto::CustomRoleSet>([](auto& m, const Named& n) {
      m.session = n.self;
      m.role = 1;
      m.on = true;
    }),
    filled<proto::Announcement>([](auto& m, const Named&) { m.text = "hello"; }),
    plain<proto::WebCert>(),
    filled<proto::PrioritySet>([](auto& m, const Named& n) {
      m.session = n.self;
      m.minutes = 5;
      m.on = true;
    }),
    filled<proto::AdminRequest>([](auto& m, const Named&) { m.json = R"({"cmd":"status"})"; }),
    plain<proto::AdminResponse>(),
    filled<proto::MedalGive>([](auto& m, const Named& n) {
      m.session = n.self;
      m.title = "Winner";
      m.icon = "trophy";
    }),
    // The medal just given, the first of this server.
    filled<proto::MedalTake>([](auto& m, const Named& n) {
      // Relies on MedalGive standing earlier in the table, because bodies are sent in table order.
      m.session = n.self;
      m.id = 1;
    }),
    plain<proto::FloorPlan>(),
    filled<proto::SeatTake>([](auto& m, const Named&) { m.seat = 1; }),
    plain<proto::Error>(),
};
// A new kind of body breaks the build until it gets an entry here. That the entries stand in the
// right order is checked when the test starts.
static_assert(std::size(kBodies) == proto::kBodyCount);

TEST(SessionBodies, NoBodyFromANewcomerOrTheFinalBossEndsTheServer) {
  auto id = identity::Identity::generate();
  const auto fp = identity::fingerprint(id.public_key());
  const auto boss_id = identity::Identity::generate();
  // Each entry must produce the variant alternative of its own position; otherwise body_name(i)
  // would blame the wrong body in a failure. The ids do not matter for this, so zeros will do.
  for (std::size_t i = 0; i < proto::kBodyCount; ++i)
    ASSERT_EQ(kBodies[i](Named{}).index(), i) << proto::body_name(i);
  run_loop(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        server::StartConfig cfg;
        cfg.name = "Bodies";
        cfg.channels = {"Room"};
        cfg.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        cfg.lan = false;
        // This key is what makes boss_id the Final Boss: its login below gets role 3, the
        // newcomer's gets 0.
        cfg.owner_key = Bytes(boss_id.public_key().begin(), boss_id.public_key().end());
        auto started = server::bind_and_start(ex, cfg, id);
        // The plain ASSERT macros use return, which a coroutine does not allow, hence the CO_
        // forms.
        CO_ASSERT_TRUE(started);
        auto& h = *started;
        // The server was bound to port 0, so the port the system picked has to be read back before
        // anyone can connect.
        const auto at = h.endpoint->local_endpoint();
        // Named values: GCC 12 destroys temporaries inside a co_await expression twice.
        const auto newcomer_id = identity::Identity::generate(), late_id = identity::Identity::generate();
        const std::string new_name = "New", boss_name = "Boss", late_name = "Late";
        auto newcomer = co_await log_in(at, fp, newcomer_id, new_name);
        auto boss = co_await log_in(at, fp, boss_id, boss_name);
        CO_ASSERT_TRUE(newcomer && boss);
        EXPECT_EQ(newcomer->result.role, 0u);
        EXPECT_EQ(boss->result.role, 3u);
        // Each round uses two ids, one for the body and one for its Ping: 100 and 101, then 102
        // and 103. The count runs on across both senders, so no id comes twice.
        std::uint32_t rid = 100;
        // The newcomer sends the whole table first, then the Final Boss; peer is the session that
        // bodies aimed at someone else will name.
        for (const auto& [sender, peer] : {std::pair{newcomer, boss}, std::pair{boss, newcomer}}) {
          const auto who = sender;
          // Newcomers stay in the Lobby; the Final Boss ends up in the room.
          const Named n{who->result.session, peer->result.session, 2, who == boss ? 2u : server::kLobby};
          for (std::size_t i = 0; i < proto::kBodyCount; ++i) {
            const proto::Envelope sent{rid, kBodies[i](n)};
            // The stream keeps its order, so a Pong to this Ping shows that the server has got
            // past the body before it. The Ping in the table itself carries rid, not rid + 1, and
            // cannot be mistaken for this one.
            const auto ping = proto::Envelope::of(proto::Ping{i, 0}, rid + 1);
            CO_ASSERT_TRUE(co_await control::send(who->stream.send, sent));
            CO_ASSERT_TRUE(co_await control::send(who->stream.send, ping));
            // The detached reader fills seen on the same loop while this waits, for at most ten
            // seconds.
            const bool answered = co_await until([&] {
              for (auto& e : who->seen)
                if (e.request_id == rid + 1 && e.get<proto::Pong>()) return true;
              return false;
            }, 10000ms);
            if (!answered) {
              ADD_FAILURE() << (who == boss ? "the Final Boss's " : "a newcomer's ") << proto::body_name(i)
                            << " left the server without answer";
              // Stops at the first body without an answer, since each one after it could use up
              // its ten seconds as well.
              co_return;
            }
            rid += 2;
          }
        }
        // Still serving: someone new gets in.
        auto late = co_await log_in(at, fp, late_id, late_name);
        EXPECT_TRUE(late);
        h.stop();
        // Waits for the server to finish while the loop is still running; stop comes first, as it
        // starts the shutdown.
        co_await h.drained();
      },
      90s);
}

}  // namespace
}  // namespace korvan::test
