// The discovery socket and the responder task on loopback.
#include <fcntl.h>
#include <cerrno>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "lan_fixture.hpp"

namespace korvan::lan {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::FakeServer;
using testing::make_identity;
using testing::nonce_of;

const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

// A getsockopt that fails is recorded as a test failure and leaves the value at 0, so the "not 0"
// checks of the callers fail with it.
int int_option(udp::socket& s, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(s.native_handle(), level, name, &value, &len), 0);
  return value;
}

TEST(LanBind, SetsTheSocketOptions) {
  asio::io_context io;
  // Port 0 lets the kernel pick a free port, which is read back from local_endpoint.
  auto socket = lan::bind(io.get_executor(), kLoopback, 0);
  ASSERT_TRUE(socket) << socket.error().message();
  EXPECT_NE(socket->local_endpoint().port(), 0);
  EXPECT_TRUE(socket->local_endpoint().address().is_v4());
  EXPECT_NE(int_option(*socket, SOL_SOCKET, SO_BROADCAST), 0);
  EXPECT_NE(int_option(*socket, SOL_SOCKET, SO_REUSEADDR), 0);
  // Close-on-exec belongs to the descriptor and non-blocking to the open socket, hence two
  // different fcntl queries.
  EXPECT_NE(::fcntl(socket->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(socket->native_handle(), F_GETFL) & O_NONBLOCK, 0);

  // A second server on the same computer can open the same port.
  auto second = lan::bind(io.get_executor(), kLoopback, socket->local_endpoint().port());
  // The first socket is still open here, so this bind succeeds only because the port may be
  // shared.
  EXPECT_TRUE(second) << second.error().message();
}

TEST(LanBind, ReportsTheSystemError) {
  asio::io_context io;
  // An address no interface of this machine has.
  auto socket = lan::bind(io.get_executor(), asio::ip::make_address_v4("192.0.2.1"), 0);
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().value(), EADDRNOTAVAIL) << socket.error().message();
}

// Sends one datagram to `to` and collects answers until `want` have arrived
// or the wait is over.
asio::awaitable<std::vector<Bytes>> exchange(udp::socket& prober, Bytes datagram, udp::endpoint to,
                                             std::size_t want, std::chrono::milliseconds wait = 2s) {
  // The datagram and the endpoint are parameters by value, so the coroutine frame keeps them alive
  // across each suspension. The prober is a reference and must outlive the coroutine.
  co_await prober.async_send_to(asio::buffer(datagram), to, asio::use_awaitable);
  std::vector<Bytes> got;
  asio::steady_timer timer(prober.get_executor());
  // The deadline is set once, before the loop: the wait covers the whole exchange, not each
  // answer.
  timer.expires_after(wait);
  while (got.size() < want) {
    Bytes buffer(kReceiveBufferSize);
    udp::endpoint from;
    // Whichever operation finishes first cancels the other. Index 0 carries the number of bytes
    // received, index 1 means that the time is up.
    auto r = co_await (prober.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable) ||
                       timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) break;
    // Without this cut, the unused rest of the buffer would count as part of the answer.
    buffer.resize(std::get<0>(r));
    got.push_back(std::move(buffer));
  }
  co_return got;
}

// The prober and the responder share one io_context, driven by the test's own thread inside run(),
// so the plain members need no lock.
struct LanLoopback : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<const identity::Identity> identity = make_identity();
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>("Loopback LAN", true);
  udp::socket prober{io, udp::endpoint(kLoopback, 0)};
  udp::endpoint responder_at;
  asio::cancellation_signal stop;
  bool responder_ended = false;

  void start_responder() {
    auto socket = lan::bind(io.get_executor(), kLoopback, 0);
    ASSERT_TRUE(socket);
    // Read before the socket is moved into the responder's coroutine; after that it is no longer
    // ours to ask.
    responder_at = socket->local_endpoint();
    asio::co_spawn(io, respond(std::move(*socket), identity, Ports{4433, 0}, server),
                   asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr e) {
                     // Cancellation has to end the responder as a normal return, not as an
                     // exception.
                     EXPECT_FALSE(e);
                     responder_ended = true;
                   }));
  }

  // Runs the coroutine and then stops the responder.
  template <class T>
  T run(asio::awaitable<T> task) {
    // Stays empty if the coroutine does not finish in time, which a default T could not show.
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      EXPECT_FALSE(e);
      result = std::move(value);
      // Without this the responder would go on waiting and run_for would use up its whole 10
      // seconds.
      stop.emit(asio::cancellation_type::terminal);
    });
    // Returns early once no work is left. The context is then stopped, so a test calls run() once.
    io.run_for(10s);
    EXPECT_TRUE(result);
    return result ? std::move(*result) : T{};
  }
};

TEST_F(LanLoopback, ProberFindsTheResponder) {
  start_responder();
  const Nonce nonce = nonce_of(0x11);
  auto got = run(exchange(prober, encode_probe(nonce), responder_at, 1));
  ASSERT_EQ(got.size(), 1u);
  auto found = check_reply(got[0], responder_at, nonce);
  ASSERT_TRUE(found);
  // The address joins the sender's IP with the announced port 4433, not with the port the reply
  // came from.
  EXPECT_EQ(found->address, udp::endpoint(kLoopback, 4433));
  EXPECT_EQ(found->name, "Loopback LAN");
  EXPECT_EQ(found->version, kServerVersion);
  EXPECT_EQ(found->key, testing::key_of(*identity));
  EXPECT_EQ(found->second_port, 0);
  EXPECT_TRUE(found->password);
  // Another scan's nonce does not accept the same reply.
  EXPECT_FALSE(check_reply(got[0], responder_at, nonce_of(0x12)));
  EXPECT_TRUE(responder_ended) << "the responder ends when its task is cancelled";
}

TEST_F(LanLoopback, RefusedProbesGetNoAnswerAndTheResponderGoesOn) {
  start_responder();
  // The captures live in this lambda object, not in the coroutine frame, so it is a named local
  // that outlasts run().
  auto task = [&]() -> asio::awaitable<std::vector<Bytes>> {
    Bytes short_probe = encode_probe(nonce_of(1));
    short_probe.pop_back();
    Bytes long_probe = encode_probe(nonce_of(1));
    long_probe.resize(600);
    // Silence costs the full wait, so it is shorter here. The refused probes carry nonce 1 and the
    // last one nonce 2, so a late answer to an earlier probe could not pass the final check.
    auto none = co_await exchange(prober, short_probe, responder_at, 1, 200ms);
    auto none2 = co_await exchange(prober, long_probe, responder_at, 1, 200ms);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(none2.empty());
    co_return co_await exchange(prober, encode_probe(nonce_of(2)), responder_at, 1);
  };
  auto got = run(task());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(check_reply(got[0], responder_at, nonce_of(2)));
}

TEST_F(LanLoopback, ReplySignedByAnotherKeyIsRefused) {
  // A forger on loopback that announces the server's key but signs with its own.
  udp::socket forger(io, udp::endpoint(kLoopback, 0));
  const auto forger_identity = make_identity();
  auto forge = [&]() -> asio::awaitable<void> {
    Bytes probe(kReceiveBufferSize);
    udp::endpoint from;
    const std::size_t n = co_await forger.async_receive_from(asio::buffer(probe), from, asio::use_awaitable);
    auto nonce = parse_probe(ByteSpan(probe.data(), n));
    if (!nonce) co_return;
    Bytes reply = testing::sign_with(
        encode_reply(*nonce, testing::key_of(*identity), 4433, 0, 0, "Loopback LAN", kServerVersion),
        *forger_identity);
    co_await forger.async_send_to(asio::buffer(reply), from, asio::use_awaitable);
  };
  // Nothing runs until run() drives the context, but the forger's socket is already bound, so the
  // probe will find it.
  asio::co_spawn(io, forge(), asio::detached);
  const Nonce nonce = nonce_of(0x21);
  auto got = run(exchange(prober, encode_probe(nonce), forger.local_endpoint(), 1));
  ASSERT_EQ(got.size(), 1u);
  // The reply parses, so its refusal below is not due to a broken layout.
  EXPECT_TRUE(parse_reply(got[0]));
  EXPECT_FALSE(check_reply(got[0], forger.local_endpoint(), nonce));
}

}  // namespace
}  // namespace korvan::lan
