// Browser logins on a real server on loopback, through the test client of the
// browser endpoint: the proof binds the server's key, never TLS keying material.
#include <gtest/gtest.h>

#include "korvan/base/clock.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/net/web.hpp"
#include "korvan/server/host/start.hpp"
#include "korvan/server/core/channels.hpp"
#include "korvan/testing/loop.hpp"
#include "chat_line.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;
using crypto::Key32;
using Bind = std::function<Key32(const Bytes&)>;

// (Built outside the co_await: GCC 12 destroys temporaries of its operand twice.)
asio::awaitable<link::Result<web::Client>> dial(quic::Udp::endpoint at, std::array<std::uint8_t, 32> hash) {
  quic::ClientOptions o;
  auto op = web::connect(at, hash, std::move(o));
  co_return co_await std::move(op);
}

server::StartConfig loopback() {
  server::StartConfig c;
  c.name = "Web";
  c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  c.web = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  c.lan = false;
  return c;
}

struct Answer {
  std::vector<proto::Envelope> seen;
  std::optional<control::Stream> stream;  // the control stream, kept open
  const proto::Error* error() const {
    for (auto& e : seen)
      if (auto* x = e.get<proto::Error>()) return x;
    return nullptr;
  }
};

// Hello, then an Auth signed over the binding `bind` gives for the challenge;
// everything the server sends until it ends the stream or the ChannelTree.
asio::awaitable<Answer> log_in(Link link, Bind bind) {
  Answer a;
  auto st = co_await control::open(link);
  if (!st) co_return a;
  const proto::Envelope hello = proto::Envelope::of(proto::Hello{0, "page", "1", {"voice", "chat"}, ""}, 1);
  if (!co_await control::send(st->send, hello)) co_return a;
  auto sh = co_await control::recv(st->reader);
  if (!sh || !*sh || !(*sh)->get<proto::ServerHello>()) co_return a;
  a.seen.push_back(**sh);
  auto id = identity::Identity::generate();
  proto::Auth auth;
  auth.identity_key.assign(id.public_key().begin(), id.public_key().end());
  const Bytes challenge = (*sh)->get<proto::ServerHello>()->challenge;
  auto sig = identity::sign_auth(id, challenge, bind(challenge));
  auth.signature.assign(sig.begin(), sig.end());
  auth.display_name = "Page";
  const proto::Envelope env = proto::Envelope::of(std::move(auth), 2);
  if (!co_await control::send(st->send, env)) co_return a;
  for (;;) {
    auto e = co_await control::recv(st->reader);
    if (!e || !*e) break;
    a.seen.push_back(**e);
    if ((*e)->get<proto::ChannelTree>()) break;
  }
  a.stream = std::move(*st);
  co_return a;
}

TEST(SessionWebLive, BrowserProofAdmittedExporterProofRefused) {
  auto id = identity::Identity::generate();
  run_loop(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto started = server::bind_and_start(ex, loopback(), id);
        CO_ASSERT_TRUE(started);
        auto& h = *started;
        CO_ASSERT_TRUE(h.browser);
        const auto web_at = h.browser->endpoint->local_endpoint();
        const auto attested = h.browser->attestation();

        auto page = co_await dial(web_at, attested.hash);
        CO_ASSERT_TRUE(page);
        const Key32 server_key = id.public_key();
        const Bind browser = [&](const Bytes&) { return identity::web_binding(server_key); };
        auto in = co_await log_in(page->link, browser);
        EXPECT_FALSE(in.error());
        std::vector<std::size_t> order;
        for (auto& e : in.seen) order.push_back(e.body ? e.body->index() : std::size_t(-1));
        const std::vector<std::size_t> want{proto::Body(proto::ServerHello{}).index(),
                                            proto::Body(proto::AuthResult{}).index(),
                                            proto::Body(proto::RoleTable{}).index(),
                                            proto::Body(proto::WebCert{}).index(),
                                            proto::Body(proto::ChannelTree{}).index()};
        EXPECT_EQ(order, want);
        for (auto& e : in.seen)
          if (auto* w = e.get<proto::WebCert>()) {
            EXPECT_EQ(w->hash, Bytes(attested.hash.begin(), attested.hash.end()));
            EXPECT_EQ(w->not_after, attested.not_after);
          }

        // A proof over a QUIC connection's keying material, sent on a browser link.
        const std::optional<std::string> fp = identity::fingerprint(id.public_key());
        auto native = co_await quic::connect(h.endpoint->local_endpoint(), fp);
        CO_ASSERT_TRUE(native);
        auto exported = tls::auth_exporter(native->link);
        CO_ASSERT_TRUE(exported);
        auto other = co_await dial(web_at, attested.hash);
        CO_ASSERT_TRUE(other);
        const Bind tls_bound = [&](const Bytes&) { return *exported; };
        auto out = co_await log_in(other->link, tls_bound);
        CO_ASSERT_TRUE(out.error());
        EXPECT_EQ(out.error()->code, 513u);
        EXPECT_EQ(out.error()->message, "invalid signature");

        link::close(native->link, 0, "done");
        link::close(page->link, 0, "done");
        h.stop();
        co_await h.drained();
      },
      30s);
}

// A page that stops reading holds what the server writes for it against the
// same budget as the QUIC clients (kept small here, on a clock of the
// test's own): once it has taken nothing for a while and the budget is
// passed, it goes with "queue full or connection gone"; the member who
// chats goes on.
TEST(SessionWebLive, APageThatStopsReadingCountsAgainstTheSendBudget) {
  constexpr std::size_t kBudget = 64 * 1024;
  constexpr std::uint64_t kPageWindow = 16 * 1024;
  auto id = identity::Identity::generate();
  auto clock = std::make_shared<ManualClock>();
  auto budget = std::make_shared<quic::SendBudget>(kBudget, clock);
  auto cfg = loopback();
  cfg.send_budget = budget;
  run_loop(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto started = server::bind_and_start(ex, cfg, id);
        CO_ASSERT_TRUE(started);
        auto& h = *started;
        CO_ASSERT_TRUE(h.browser);
        quic::ClientOptions small;
        small.transport.stream_window = kPageWindow;
        small.transport.connection_window = kPageWindow;
        auto dialing = web::connect(h.browser->endpoint->local_endpoint(), h.browser->attestation().hash, small);
        auto page = co_await std::move(dialing);
        CO_ASSERT_TRUE(page);
        const Key32 server_key = id.public_key();
        const Bind browser = [&](const Bytes&) { return identity::web_binding(server_key); };
        auto in = co_await log_in(page->link, browser);
        CO_ASSERT_FALSE(in.error());
        CO_ASSERT_TRUE(in.stream);

        const std::optional<std::string> fp = identity::fingerprint(id.public_key());
        auto native = co_await quic::connect(h.endpoint->local_endpoint(), fp);
        CO_ASSERT_TRUE(native);
        auto exported = tls::auth_exporter(native->link);
        CO_ASSERT_TRUE(exported);
        const Bind tls_bound = [&](const Bytes&) { return *exported; };
        auto member = co_await log_in(native->link, tls_bound);
        CO_ASSERT_FALSE(member.error());
        CO_ASSERT_TRUE(member.stream);
        std::uint32_t rid = 10;
        auto say = [&](int n) -> asio::awaitable<bool> {
          for (int i = 0; i < n; ++i) {
            auto env = proto::Envelope::of(proto::Mls{server::kLobby, chat_line(0, static_cast<int>(rid)), 1}, rid);
            ++rid;
            if (!co_await control::send(member.stream->send, env)) co_return false;
          }
          co_return true;
        };
        // Far more than the page's window, and past the budget once written
        // (the budget looks every tick, not the moment it is passed).
        CO_ASSERT_TRUE(co_await say(60));
        CO_ASSERT_TRUE(co_await until([&] { return budget->held() > 3 * kBudget / 2; }, 10000ms));
        EXPECT_FALSE(link::close_info(page->link));

        clock->advance(2s);
        CO_ASSERT_TRUE(co_await say(1));
        CO_ASSERT_TRUE(co_await until([&] { return link::close_info(page->link).has_value(); }, 10000ms));
        const auto cut = link::close_info(page->link);
        EXPECT_EQ(std::string(cut->reason.begin(), cut->reason.end()), "queue full or connection gone");
        EXPECT_FALSE(link::close_info(native->link));
        EXPECT_LE(budget->held(), kBudget);

        link::close(native->link, 0, "done");
        h.stop();
        co_await h.drained();
      },
      30s);
}

}  // namespace
}  // namespace korvan::test
