// The blocking remote-administration client against a scripted server over
// real QUIC on loopback: first contact, pinning, a server without "admin",
// silence, interleaved and oversized answers, stray ids and the server's close.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <future>
#include <thread>

#include "korvan/client/remote.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/testing/eventually.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

// One connection as the scripted server sees it.
struct Peer {
  // Link is a cheap handle kept beside its one control stream, because scripts also need the
  // connection itself: for the TLS exporter, for the close reason and for closing it.
  Link link;
  control::Stream stream;

  // Gives nullopt both when the read fails and when the stream has ended, so a script can use it
  // as the sign that the client has gone.
  asio::awaitable<std::optional<proto::Envelope>> next() {
    auto r = co_await control::recv(stream.reader);
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
  }
  // (Callers pass named values: GCC 12 mishandles temporaries inside a co_await expression.)
  asio::awaitable<void> send(const proto::Envelope& e) {
    // A failed send is dropped here; a script notices a lost connection at its next read instead.
    auto sent = co_await control::send(stream.send, e);
    (void)sent;
  }
  // One part of an answer. The client goes on collecting under this request id while more is true,
  // and the part with more set to false completes the answer.
  asio::awaitable<void> piece(std::uint32_t rid, const std::string& bytes, bool more) {
    const auto e = proto::Envelope::of(proto::AdminResponse{Bytes(bytes.begin(), bytes.end()), more}, rid);
    co_await send(e);
  }
  template <class M>
  asio::awaitable<void> reply(M m, std::uint32_t rid) {
    const auto e = proto::Envelope::of(std::move(m), rid);
    co_await send(e);
  }
};

// A QUIC server on loopback that runs `script` on each connection.
class ScriptedAdminServer {
 public:
  using Script = std::function<asio::awaitable<void>(std::shared_ptr<Peer>)>;

  // Port 0 lets the system pick a free port, which address() then reports. The accept loop is
  // spawned before the thread starts, so it is already counted in running_ when the io thread
  // begins.
  explicit ScriptedAdminServer(Script script) : script_(std::move(script)) {
    auto ep = quic::server_endpoint(io_.get_executor(), id, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    endpoint_.emplace(std::move(*ep));
    asio::co_spawn(io_, accept_loop(), [this](std::exception_ptr) { ended(); });
    thread_ = std::thread([this] { io_.run(); });
  }
  // The close is posted because the endpoint belongs to the io thread. Only after the accept loop
  // and the scripts have ended are the work guard dropped, the context stopped and the thread
  // joined; stopping first would leave coroutines suspended with references into the test's
  // locals. The wait is bounded, so a stuck script becomes a test failure and not a hang.
  ~ScriptedAdminServer() {
    // Closing every connection ends the scripts, so their frames go.
    asio::post(io_, [this] { endpoint_->close(0, "test over"); });
    if (ended_.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      ADD_FAILURE() << "the scripts did not end once their connections closed";
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::ip::udp::endpoint address() const { return endpoint_->local_endpoint(); }
  std::string fingerprint() const { return identity::fingerprint(id.public_key()); }

  // The Hello and the Auth, answered as a server with these caps; true when logged in.
  static asio::awaitable<bool> login(std::shared_ptr<Peer> p) {
    // Both messages are checked before use, since a client may leave at either step. Each answer
    // carries the request id of the message it answers, which is how the client matches it. A
    // script that gets false should simply return.
    auto hello = co_await p->next();
    if (!hello || !hello->get<proto::Hello>()) co_return false;
    proto::ServerHello sh;
    sh.name = "Scripted";
    sh.server_version = "1.6.0";
    sh.challenge = Bytes(32, 9);
    sh.caps = {"voice", "chat", "admin"};
    co_await p->reply(std::move(sh), hello->request_id);
    auto auth = co_await p->next();
    if (!auth || !auth->get<proto::Auth>()) co_return false;
    const proto::AuthResult ok{0, 3, 0, false, ""};
    co_await p->reply(ok, auth->request_id);
    co_return true;
  }

  // A new key for each server, so the fingerprint differs from one test to the next.
  identity::Identity id = identity::Identity::generate();
  std::promise<proto::Hello> hello_seen;
  std::promise<proto::Auth> auth_seen;
  std::promise<std::string> close_seen;

 private:
  // The accept loop and the scripts, all on the one io thread; the last to
  // end after the close says so.
  void ended() {
    // The count starts at 1 for the accept loop. With one connection it goes 1, 2, then back
    // through 1 to 0 after the close, and only that last step fulfils the promise, which can be
    // set just once. It needs no lock because it changes on the io thread alone.
    if (--running_ == 0) all_ended_.set_value();
  }
  asio::awaitable<void> accept_loop() {
    for (;;) {
      // An accept that yields no link means the endpoint was closed, and that ends the loop. Until
      // then its own count keeps running_ above zero, so finished scripts alone cannot report the
      // end.
      auto link = co_await endpoint_->accept();
      if (!link) co_return;
      // Counted before the spawn, so the matching ended() can never run ahead of it. The
      // completion handler runs for a script that throws as well as for one that returns.
      ++running_;
      asio::co_spawn(io_, serve(*link), [this](std::exception_ptr) { ended(); });
    }
  }
  asio::awaitable<void> serve(Link link) {
    auto stream = co_await control::accept(link);
    if (!stream) co_return;
    // Shared ownership lets the script's coroutine frame and any helper it calls, such as hold(),
    // keep the peer alive across their suspensions.
    auto peer = std::make_shared<Peer>(Peer{link, std::move(*stream)});
    co_await script_(peer);
  }

  // Declared ahead of the work guard and the endpoint, so it is destroyed after both of them.
  asio::io_context io_;
  // Keeps run() from returning at moments when nothing is pending; the destructor releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<quic::ServerEndpoint> endpoint_;
  // The scripts are coroutine lambdas, and their captures live in this stored function and not in
  // the coroutine frames. It therefore has to outlast every running script.
  Script script_;
  int running_ = 1;  // the accept loop
  std::promise<void> all_ended_;
  // Taken from all_ended_, which must stay declared above it.
  std::future<void> ended_ = all_ended_.get_future();
  std::thread thread_;
};

// Sits until the connection goes.
asio::awaitable<void> hold(std::shared_ptr<Peer> p) {
  // Whatever arrives is read and dropped without an answer, so this serves both to keep a finished
  // script's connection open and to play a silent server.
  for (;;) {
    auto m = co_await p->next();  // (named: GCC 12 destroys a co_await temporary twice)
    if (!m) co_return;
  }
}

// One administrator key shared by the tests of this file; the scripted servers accept it without
// looking up a rank.
identity::Identity boss = identity::Identity::generate();

TEST(RemoteClient, FirstContactThenPinnedAndTheLoginItSends) {
  std::promise<std::pair<proto::Hello, proto::Auth>> seen;
  // This script runs again for the second connection below, so everything in it has to tolerate a
  // repeat.
  ScriptedAdminServer server([&](std::shared_ptr<Peer> p) -> asio::awaitable<void> {
    auto hello = co_await p->next();
    proto::ServerHello sh;
    sh.name = "Scripted";
    sh.server_version = "1.6.0";
    sh.challenge = Bytes(32, 9);
    sh.caps = {"voice", "chat", "admin"};
    // Sent as a copy, because the challenge in sh is needed again to check the signature.
    co_await p->reply(sh, hello->request_id);
    auto auth = co_await p->next();
    // The signature must cover this TLS session's exporter value as well as the challenge, so a
    // login recorded on one connection does not verify on another.
    auto binding = *tls::auth_exporter(p->link);
    const auto* a = auth->get<proto::Auth>();
    auto key = identity::parse_public_key(a->identity_key);
    EXPECT_TRUE(key && identity::verify_auth(*key, sh.challenge, binding, a->signature));
    EXPECT_EQ(hello->request_id, 1u);
    EXPECT_EQ(auth->request_id, 2u);
    // The promise takes one value only. The pinned connection further down gets here a second time
    // and set_value throws, which must not end the script before it has sent the AuthResult.
    try {
      seen.set_value({*hello->get<proto::Hello>(), *a});
    } catch (const std::future_error&) {
    }
    const proto::AuthResult ok{0, 3, 0, false, ""};
    co_await p->reply(ok, 2);
    co_await hold(p);
  });
  const std::string name = std::string(39, 'x').insert(0, "\xC3\xA9");  // 40 characters
  auto c = remote::connect_blocking(server.address(), std::nullopt, boss, name);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->server_name(), "Scripted");
  EXPECT_EQ(c->server_version(), "1.6.0");
  EXPECT_EQ(c->fingerprint(), server.fingerprint());
  EXPECT_FALSE(c->closed());
  // Does not wait in practice: the script sets the value before it sends the AuthResult that let
  // connect_blocking return.
  auto [hello, auth] = seen.get_future().get();
  EXPECT_EQ(hello, (proto::Hello{0, "Korvan Boss Room", "1.6.0", {"admin"}, ""}));
  // The name is cut to 32 characters, not 32 bytes: the two-byte first letter and 31 x make 33
  // bytes. A cut by bytes would leave only 30 x.
  EXPECT_EQ(auth.display_name, "\xC3\xA9" + std::string(31, 'x'));
  EXPECT_TRUE(auth.password.empty() && auth.invite_code.empty());
  EXPECT_EQ(auth.identity_key, Bytes(boss.public_key().begin(), boss.public_key().end()));

  // The same key pinned connects; another pin fails with both fingerprints.
  EXPECT_TRUE(remote::connect_blocking(server.address(), server.fingerprint(), boss, "Anna"));
  const std::string pin = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto changed = remote::connect_blocking(server.address(), pin, boss, "Anna");
  ASSERT_FALSE(changed);
  // The error holds the pin first and the key actually shown second; the text below keeps the same
  // order.
  EXPECT_EQ(changed.error(), remote::RemoteError::key_changed(pin, server.fingerprint()));
  EXPECT_EQ(changed.error().text(), "the server shows a different key than before (expected " + pin + ", now " +
                                        server.fingerprint() + "); if it was reinstalled, remove it and add it again");
}

TEST(RemoteClient, LoginFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    std::optional<proto::Error> refusal;  // the answer to the Auth
    std::string text;
  };
  // The code decides how the server's words are used: 513 and 517 put "refused: " before them, 259
  // replaces them with the client's own sentence, and 260 passes them on unchanged. The first case
  // has no refusal, since the client must give up by itself when the caps lack "admin".
  const Case cases[] = {
      {"no admin", {"voice", "chat"}, std::nullopt,
       "this server cannot be managed remotely yet; update it to Korvan 1.2.0 or newer"},
      {"513", {"voice", "chat", "admin"}, proto::Error{513, "invalid signature"}, "refused: invalid signature"},
      {"517", {"admin"}, proto::Error{517, "only the Final Boss of this server can manage it remotely"},
       "refused: only the Final Boss of this server can manage it remotely"},
      {"259", {"admin"}, proto::Error{259, "too many attempts, try again later"},
       "too many failed attempts, try again later"},
      {"other code", {"admin"}, proto::Error{260, "Auth expected"}, "Auth expected"},
  };
  for (const auto& c : cases) {
    // Declared before the server, so it still exists while the server's destructor waits for the
    // script that sets it.
    std::promise<std::string> closed_with;
    ScriptedAdminServer server([&](std::shared_ptr<Peer> p) -> asio::awaitable<void> {
      auto hello = co_await p->next();
      proto::ServerHello sh;
      sh.challenge = Bytes(32, 1);
      sh.caps = c.caps;
      co_await p->reply(sh, hello->request_id);
      auto auth = co_await p->next();
      // Without "admin" the client leaves after the ServerHello, so auth is empty in that case.
      if (auth && c.refusal) co_await p->reply(*c.refusal, auth->request_id);
      co_await hold(p);
      // The reason can be read only once the close has arrived, which is what hold() waits for.
      closed_with.set_value(link::close_reason(p->link).value_or(""));
    });
    auto r = remote::connect_blocking(server.address(), std::nullopt, boss, "Anna");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    if (!c.refusal) {
      // The client's call may return before the server has seen the close, hence the wait, with a
      // limit so that a client that never closes fails the test.
      auto f = closed_with.get_future();
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      EXPECT_NE(f.get().find("unsupported"), std::string::npos);
    }
  }
}

TEST(RemoteClient, SilenceAfterTheHandshakeEndsTheLoginAtItsLimit) {
  ScriptedAdminServer server([](std::shared_ptr<Peer> p) -> asio::awaitable<void> { co_await hold(p); });
  remote::Limits limits;
  limits.login = 500ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = remote::connect_blocking(server.address(), std::nullopt, boss, "Anna", limits);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "server not reachable (no answer)");
  // The lower bound shows that the limit ended the login and not some earlier error; the upper one
  // lies well under the default of 10 s, so the limit passed in was the one used.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
  // The default limit is the 10 seconds.
  EXPECT_EQ(remote::Limits{}.login, 10s);
}

TEST(RemoteClient, AServerThatNeverAnswersEndsTheHandshakeBeforeTheLoginLimit) {
  // A bound socket that reads nothing: no handshake, no refusal either.
  asio::io_context io;
  // The port has to be open: a closed one could be answered by the system with an ICMP error, and
  // the client would fail for that reason instead.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  remote::Limits limits;
  limits.login = 2000ms;
  auto r = remote::connect_blocking(silent.local_endpoint(), std::nullopt, boss, "Anna", limits);
  ASSERT_FALSE(r);
  // The kind alone does not settle which timer fired. The login limit reports "(no answer)", as in
  // the silence test above, so the text below tells the two apart.
  EXPECT_EQ(r.error().kind, remote::RemoteError::Kind::Unreachable);
  // Given up by the handshake itself, so nothing of it is left running.
  EXPECT_NE(r.error().text(), "server not reachable (no answer)");
}

TEST(RemoteClient, AnswersAreReassembledByRequestId) {
  // Two bytes short of 4 MiB (4194304); the quotes added in the script bring the JSON text to
  // exactly that size.
  const std::string big(4194302, 'y');
  ScriptedAdminServer server([&](std::shared_ptr<Peer> p) -> asio::awaitable<void> {
    if (!co_await ScriptedAdminServer::login(p)) co_return;
    // Two requests at once: their pieces interleave, and stray ids come between.
    auto a = co_await p->next();
    auto b = co_await p->next();
    // Request ids start again at 1 after the login, although the Hello and the Auth had already
    // used 1 and 2.
    EXPECT_EQ(a->request_id, 1u);
    EXPECT_EQ(b->request_id, 2u);
    // The two requests come from two threads and may arrive in either order, so the answers are
    // assigned by content and not by id.
    const bool a_first = a->get<proto::AdminRequest>()->json == R"({"cmd":"status"})";
    auto first = a_first ? a->request_id : b->request_id;
    auto second = a_first ? b->request_id : a->request_id;
    // Joined by id the pieces give {"data":"status","ok":true} and {"data":"users","ok":true}.
    // Joined by arrival they would not parse, and 999 belongs to no request, so it must be
    // ignored.
    const std::vector<std::tuple<std::uint32_t, std::string, bool>> script = {
        {first, R"({"data":"st)", true},  {second, R"({"data":"us)", true}, {999, R"({"ok":true})", false},
        {first, R"(atus","ok":true})", false}, {second, R"(ers","ok":true})", false},
    };
    const proto::Error stray{260, "stray"};
    for (std::size_t i = 0; i < script.size(); ++i) {
      // An Error with an unknown id lands while both answers are half collected; it must end
      // neither of them.
      if (i == 3) co_await p->reply(stray, 998);
      const auto& [rid, text, more] = script[i];
      co_await p->piece(rid, text, more);
    }
    // Exactly 4 MiB is taken; one byte more fails at once.
    auto c = co_await p->next();
    std::string exact = "\"" + big + "\"";
    for (std::size_t at = 0; at < exact.size(); at += 60000) {
      const std::string part = exact.substr(at, 60000);
      // The flag turns false on the last piece only: 69 pieces of 60000 bytes make 4140000, and
      // the 70th carries the remaining 54304.
      co_await p->piece(c->request_id, part, at + 60000 < exact.size());
    }
    auto d = co_await p->next();
    // A trailing space is still valid JSON, so nothing but the size can be at fault. Every piece
    // says more is to come, so the client has to fail on the running total without waiting for an
    // end.
    exact += " ";
    for (std::size_t at = 0; at < exact.size(); at += 60000) {
      const std::string part = exact.substr(at, 60000);
      co_await p->piece(d->request_id, part, true);
    }
    // Not JSON, and an Error for a request.
    auto e = co_await p->next();
    const std::string cut = "{\"ok\":";
    // Marked as complete, so the client tries to parse it and fails there instead of waiting on.
    co_await p->piece(e->request_id, cut, false);
    auto f = co_await p->next();
    const proto::Error refusal{260, "only admin requests on this connection"};
    co_await p->reply(refusal, f->request_id);
    co_await hold(p);
  });
  auto c = remote::connect_blocking(server.address(), std::nullopt, boss, "Anna");
  ASSERT_TRUE(c) << c.error().text();
  // Both calls must be under way together, because the script answers neither until it has read
  // two requests. One after the other, the first would wait for an answer that never starts.
  auto status = std::async(std::launch::async, [&] { return remote::send_blocking(*c, *json::parse(R"({"cmd":"status"})")); });
  auto users = std::async(std::launch::async, [&] { return remote::send_blocking(*c, *json::parse(R"({"cmd":"users.list"})")); });
  auto s = status.get();
  auto u = users.get();
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(s->find("data")->as_string(), "status");
  EXPECT_EQ(u->find("data")->as_string(), "users");

  // From here on the calls run one at a time, in the order in which the script reads its requests;
  // adding or moving one means changing both sides.
  auto exact = remote::send_blocking(*c, json::Value("x"));
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->as_string().size(), big.size());
  auto too_large = remote::send_blocking(*c, json::Value("x"));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().text(), "answer too large");
  auto unreadable = remote::send_blocking(*c, json::Value("x"));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().text().starts_with("unreadable answer: ")) << unreadable.error().text();
  auto error = remote::send_blocking(*c, json::Value("x"));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().text(), "only admin requests on this connection");
  // A failed answer costs only its own request: after three of them the connection is still
  // usable.
  EXPECT_FALSE(c->closed());
}

TEST(RemoteClient, TheServerClosing) {
  ScriptedAdminServer server([&](std::shared_ptr<Peer> p) -> asio::awaitable<void> {
    if (!co_await ScriptedAdminServer::login(p)) co_return;
    // Waits for the request first, so that the close meets a call that is already waiting for its
    // answer.
    auto request = co_await p->next();
    (void)request;
    link::close(p->link, 0, "goodbye");
  });
  auto c = remote::connect_blocking(server.address(), std::nullopt, boss, "Anna");
  ASSERT_TRUE(c) << c.error().text();
  auto waiting = remote::send_blocking(*c, *json::parse(R"({"cmd":"status"})"));
  ASSERT_FALSE(waiting);
  // The close must end the wait under its own reason and not be reported as a missing answer.
  EXPECT_NE(waiting.error().text(), "no answer from the server");
  // Polled, since the waiting call may return slightly before the client counts as closed.
  EXPECT_TRUE(test::eventually([&] { return c->closed(); }, 2s));
  auto after = remote::send_blocking(*c, *json::parse(R"({"cmd":"status"})"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "connection closed");
}

// Only an object whose cmd is "problem.report" and whose send is the boolean true gets 90 s. The
// string "yes", a missing send and an array holding the same words all stay at 30 s.
TEST(RemoteClient, CommandLimits) {
  const struct {
    const char* json;
    std::chrono::milliseconds limit;
  } cases[] = {
      {R"({"cmd":"problem.report","send":true})", 90s},
      {R"({"cmd":"problem.report","send":"yes"})", 30s},
      {R"({"cmd":"problem.report"})", 30s},
      {R"({"cmd":"status"})", 30s},
      {R"(["problem.report",true])", 30s},
  };
  for (const auto& c : cases) EXPECT_EQ(remote::command_limit(*json::parse(c.json), {}), c.limit) << c.json;
}

TEST(RemoteClient, ErrorTexts) {
  using E = remote::RemoteError;
  // The detail is wrapped in a fixed sentence here, while other() returns its text as given.
  EXPECT_EQ(E::unreachable("no answer").text(), "server not reachable (no answer)");
  EXPECT_EQ(E::no_identity().text(), "no Korvan identity on this PC: open the Korvan app once");
  EXPECT_EQ(E::other("connection closed").text(), "connection closed");
}

}  // namespace
}  // namespace korvan::test
