// The session over real QUIC on loopback, against a small hand-written
// server: the login is bound to the connection, the pin is written on the
// first run and a second run connects without asking.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/client/session.hpp"

using namespace korvan;
using namespace korvan::client;

namespace {

// Runs the client session twice over real QUIC, with server, client and test body sharing one
// loop. serve takes links from the endpoint and spawns serve_one for each, which answers Hello
// with a challenge and Auth, once its signature verifies, with a result and a channel tree. Both
// runs use the same data directory, so the pin left by the first decides whether the second has to
// ask.
struct MiniServer {
  identity::Identity id = identity::Identity::generate();
  int verified_logins = 0;

  asio::awaitable<void> serve_one(Link link) {
    auto stream = co_await control::accept(link);
    if (!stream) co_return;
    auto binding = tls::auth_exporter(link);
    if (!binding) co_return;
    const Bytes challenge(32, 3);
    for (;;) {
      auto env = co_await control::recv(stream->reader);
      // A failed read and an empty result both end this connection's coroutine; the rest of the
      // server goes on.
      if (!env || !*env) co_return;
      const auto& e = **env;
      if (e.get<proto::Hello>()) {
        proto::ServerHello sh;
        sh.name = "Loopback";
        sh.server_version = "1.6.0";
        sh.challenge = challenge;
        const auto reply = proto::Envelope::of(sh, e.request_id);  // named: GCC 12 mishandles temporaries across co_await
        (void)co_await control::send(stream->send, reply);
      } else if (const auto* a = e.get<proto::Auth>()) {
        auto key = identity::parse_public_key(a->identity_key);
        // The signature has to fit both the challenge and this connection's exporter value. A bad
        // one gets no reply, so the client would not reach LoggedIn and the test's wait would
        // fail.
        if (!key || !identity::verify_auth(*key, challenge, *binding, a->signature)) co_return;
        // Counted before the reply goes out, so the total is complete once the client reports its
        // login.
        ++verified_logins;
        const auto result = proto::Envelope::of(proto::AuthResult{3, 1, 0, false, ""}, e.request_id);
        (void)co_await control::send(stream->send, result);
        proto::ChannelTree tree;
        proto::Channel lobby;
        lobby.id = 1;
        lobby.name = "Lobby";
        tree.channels.push_back(lobby);
        const auto tree_env = proto::Envelope::of(tree);
        (void)co_await control::send(stream->send, tree_env);
      }
    }
  }

  asio::awaitable<void> serve(quic::ServerEndpoint& ep) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto link = co_await ep.accept();
      if (!link) co_return;
      asio::co_spawn(ex, serve_one(*link), asio::detached);
    }
  }
};

TEST(ClientQuicSession, FirstRunPinsAndTheNextConnectsWithoutAsking) {
  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  MiniServer server;
  test::run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port; the address below is built from the one it picked.
    auto ep = quic::server_endpoint(ex, server.id, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    CO_ASSERT_TRUE(ep);
    asio::co_spawn(ex, server.serve(*ep), asio::detached);
    SessionConfig cfg;
    cfg.address = "127.0.0.1:" + std::to_string(ep->local_endpoint().port());
    cfg.data_dir = dir.path() / "client";
    cfg.name = "Ann";
    for (int run = 0; run < 2; ++run) {
      std::vector<UiEvent> events;
      bool done = false;
      auto queue = std::make_shared<CommandQueue>();
      auto count = [&](auto pick) {
        return std::count_if(events.begin(), events.end(), [&](const UiEvent& e) { return pick(e); });
      };
      auto is_trust = [](const UiEvent& e) { return std::holds_alternative<ev::Trust>(e); };
      auto is_login = [](const UiEvent& e) { return std::holds_alternative<ev::LoggedIn>(e); };
      // The callbacks refer to locals of this run, so the loop waits for done before it starts the
      // next one.
      asio::co_spawn(ex, run_session(cfg, {}, queue, [&](UiEvent e) { events.push_back(std::move(e)); }, {}),
                     [&](std::exception_ptr) { done = true; });
      if (run == 0) {
        CO_ASSERT_TRUE(co_await test::until([&] { return count(is_trust) == 1; }));
        queue->push(cmd::Trust{true});
      }
      CO_ASSERT_TRUE(co_await test::until([&] { return count(is_login) == 1; }));
      // Checked after login, so a question asked at any point on the way there is counted.
      EXPECT_EQ(count(is_trust), run == 0 ? 1 : 0) << run;
      queue->push(cmd::Disconnect{});
      CO_ASSERT_TRUE(co_await test::until([&] { return done; }));
      auto* end = std::get_if<ev::Ended>(&events.back());
      CO_ASSERT_TRUE(end);
      EXPECT_EQ(end->reason, EndReason::disconnected);
    }
    EXPECT_EQ(server.verified_logins, 2);
    // The whole file is compared: one line, which the second run neither repeats nor changes.
    EXPECT_EQ(test::read(cfg.data_dir / "known_servers.txt"),
              cfg.address + " " + identity::fingerprint(server.id.public_key()) + "\n");
    ep->close(0, "test over");
  });
}

}  // namespace
