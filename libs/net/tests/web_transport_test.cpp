/*
 * Runs WebTransport sessions over loopback between the server's endpoint and the test client in
 * detail, which plays the browser. serve() binds an endpoint with one shared certificate, dial()
 * connects to it by that certificate's hash, and pair() joins the two into a connected session
 * with both ends in hand. The tests then drive streams, datagrams, resets, closes and refused
 * set-ups through the link functions, each inside its own run_loop. They finish by closing the
 * endpoint.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "korvan/net/web.hpp"
#include "korvan/testing/loop.hpp"
#include "web_transport.hpp"

namespace korvan::web {
namespace {

using detail::ClientOptions;
using test::run_loop;

// Port 0 has the system choose a free port, so clients must dial the address that the bound
// endpoint reports.
const quic::Udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// Made once, because the hash that dial() expects and the certificate that serve() presents must
// come from the same object. A second call to make_cert would give another certificate and so
// another hash.
const http::BrowserCert& cert() {
  static const auto c = *http::make_cert(identity::Identity::generate(), 1'700'000'000, http::kWebValidity);
  return c;
}

struct Served {
  std::shared_ptr<Endpoint> ep;
  quic::Udp::endpoint addr;
};

// Binds on the executor given and returns the endpoint with its real address. The address is read
// before the return statement moves the pointer out of ep.
Served serve(const asio::any_io_executor& ex) {
  auto ep = web::bind(ex, kLoopback, cert().cert_der, cert().key_der.span());
  EXPECT_TRUE(ep) << (ep ? "" : ep.error().text());
  auto addr = (*ep)->local_endpoint();
  return {std::move(*ep), addr};
}

// The address is held by reference in the coroutine, so it must outlive the co_await. Awaiting the
// call in the same expression keeps even a temporary address alive long enough.
asio::awaitable<Result<detail::Client>> dial(const quic::Udp::endpoint& at, ClientOptions o) {
  co_return co_await detail::connect(at, cert().attestation.hash, std::move(o));
}
// (Coroutines take no default arguments: GCC 12 copies those bitwise.)
asio::awaitable<Result<detail::Client>> dial(const quic::Udp::endpoint& at) { return dial(at, ClientOptions{}); }

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A connected pair: the test client and the server's side of its session.
struct Pair {
  // Declared first and so destroyed last: both links go before the endpoint they run on.
  Served s;
  detail::Client client;
  Link server;
};
// Dialling completes before accept is called, so the endpoint must finish a session's set-up
// without anyone waiting for it. A failure is recorded here and comes back as nullopt, which
// callers check before using either side.
asio::awaitable<std::optional<Pair>> pair() {
  auto ex = co_await asio::this_coro::executor;
  Pair p{serve(ex), {}, {}};
  auto c = co_await dial(p.s.addr);
  if (!c) {
    ADD_FAILURE() << c.error().text();
    co_return std::nullopt;
  }
  auto l = co_await p.s.ep->accept();
  if (!l) {
    ADD_FAILURE() << l.error().text();
    co_return std::nullopt;
  }
  p.client = std::move(*c);
  p.server = std::move(*l);
  co_return p;
}

TEST(WebTransport, StreamsAndDatagramsBothWays) {
  run_loop([]() -> asio::awaitable<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p);
    EXPECT_EQ(p->server.kind(), Link::Kind::WebTransport);
    EXPECT_EQ(p->client.link.kind(), Link::Kind::WebTransport);
    EXPECT_FALSE(p->server.impl().auth_exporter());

    // The browser opens the control stream; the server accepts it.
    auto bi = co_await link::open_bi(p->client.link);
    CO_ASSERT_TRUE(bi);
    // A QUIC peer learns of a stream from its first frame, so the write comes before the other
    // side's accept. In each pair, first is the sending half and second the receiving half.
    CO_ASSERT_TRUE(co_await link::write(bi->first, as_bytes("hello")));
    auto sbi = co_await link::accept_bi(p->server);
    CO_ASSERT_TRUE(sbi);
    auto got = co_await link::read(sbi->second, 100);
    // Two checks: the read succeeded, and it brought data instead of the end of the stream.
    CO_ASSERT_TRUE(got && *got);
    EXPECT_EQ(text(**got), "hello");
    CO_ASSERT_TRUE(co_await link::write(sbi->first, as_bytes("back")));
    CO_ASSERT_TRUE(co_await link::finish(sbi->first));
    auto answer = co_await link::read_to_end(bi->second, 100);
    CO_ASSERT_TRUE(answer);
    EXPECT_EQ(text(*answer), "back");

    // A blob stream from the server, read whole.
    Bytes blob(300'000);
    // The pattern steps by 7 modulo 256, so index 37 holds 259 - 256 = 3. It repeats only after
    // 256 bytes, which makes misplaced chunks show up in the comparison.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
    auto uni = co_await link::open_uni(p->server);
    CO_ASSERT_TRUE(uni);
    CO_ASSERT_TRUE(co_await link::write(*uni, blob));
    CO_ASSERT_TRUE(co_await link::finish(*uni));
    auto in = co_await link::accept_uni(p->client.link);
    CO_ASSERT_TRUE(in);
    // The limit equals the blob's length, so a stream of exactly the limit must still be read
    // whole.
    auto whole = co_await link::read_to_end(*in, blob.size());
    CO_ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, blob);

    // Datagrams at the limit pass; one byte more is refused at once.
    for (auto* from : {&p->client.link, &p->server}) {
      auto* to = from == &p->server ? &p->client.link : &p->server;
      // The limit is asked of the sending side, since each direction has its own.
      const std::size_t max = link::max_datagram_size(*from);
      EXPECT_GE(max, 1150u);
      Bytes d(max, 0x5A);
      CO_ASSERT_TRUE(link::send_datagram(*from, d));
      auto r = co_await link::read_datagram(*to);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(*r, d);
      d.push_back(1);
      // One byte past the limit fails in the call itself, without awaiting anything and without
      // ending the session.
      auto over = link::send_datagram(*from, d);
      CO_ASSERT_FALSE(over);
      EXPECT_EQ(over.error().text(), "connection: datagram payload too large");
    }
    link::close(p->client.link, 0, "goodbye");
    p->s.ep->close(0, "done");
  });
}

TEST(WebTransport, ResetAndStopCodesBothWays) {
  run_loop([]() -> asio::awaitable<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p);
    // The browser resets its stream with a code of WebTransport's.
    auto uni = co_await link::open_uni(p->client.link);
    CO_ASSERT_TRUE(uni);
    CO_ASSERT_TRUE(co_await link::write(*uni, as_bytes("part")));
    auto in = co_await link::accept_uni(p->server);
    CO_ASSERT_TRUE(in);
    (void)co_await link::read(*in, 4);
    detail::reset_stream(*uni, 7);
    Result<std::optional<Bytes>> r;
    // Data already on its way may be read first, so reading goes on until an error or the end of
    // the stream. A clean end would leave r successful and fail the check below.
    do r = co_await link::read(*in, 100);
    while (r && *r);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "connection: stream reset by peer: error 7");

    // The browser stops a stream of the server's.
    auto out = co_await link::open_uni(p->server);
    CO_ASSERT_TRUE(out);
    CO_ASSERT_TRUE(co_await link::write(*out, as_bytes("x")));
    auto cin = co_await link::accept_uni(p->client.link);
    CO_ASSERT_TRUE(cin);
    // The stop travels back to the sender, whose writes keep succeeding until it arrives. That is
    // why the server writes in a loop, with 10 s of real time as the bound against hanging.
    detail::stop_stream(*cin, 9);
    Result<void> w;
    // Until the peer's stop arrives, which may wait for its acknowledgement timer.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         w && std::chrono::steady_clock::now() < end;) {
      w = co_await link::write(*out, as_bytes("more"));
      // Gives the loop turns to receive the stop; without them the writes could run on before it
      // is processed.
      co_await test::settle(4);
    }
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "connection: sending stopped by peer: error 9");

    // The server stops the browser's stream: WebTransport's code 0 reaches it.
    auto bi = co_await link::open_bi(p->client.link);
    CO_ASSERT_TRUE(bi);
    CO_ASSERT_TRUE(co_await link::write(bi->first, as_bytes("y")));
    auto sbi = co_await link::accept_bi(p->server);
    CO_ASSERT_TRUE(sbi);
    // No code is passed here, unlike stop_stream above, yet the sender must still see a definite
    // one.
    link::stop(sbi->second);
    Result<void> w2;
    // Until the peer's stop arrives, which may wait for its acknowledgement timer.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         w2 && std::chrono::steady_clock::now() < end;) {
      w2 = co_await link::write(bi->first, as_bytes("more"));
      co_await test::settle(4);
    }
    CO_ASSERT_FALSE(w2);
    EXPECT_EQ(w2.error().text(), "connection: sending stopped by peer: error 0");
    p->s.ep->close(0, "done");
  });
}

TEST(WebTransport, CloseCarriesCodeAndReasonEitherWay) {
  // The string is 1023 + 2 + 4 = 1029 bytes. Cutting at 1024 would keep half of the two-byte
  // character, so the reason must end before it, at 1023 bytes.
  const std::string long_reason = std::string(1023, 'a') + "\xC3\xA9" + "tail";  // é straddles byte 1024
  // seen is the text on the side that did not close: the code, then the reason in brackets, which
  // are left out when the reason is empty.
  struct Case {
    const char* what;
    bool server_closes;
    std::uint32_t code;
    std::string reason, seen;
  } cases[] = {
      {"kicked", true, 4, "kicked: spam", "closed by peer: 4 (kicked: spam)"},
      {"replaced", true, 5, "replaced", "closed by peer: 5 (replaced)"},
      {"stopping", true, 0, "server stopping", "closed by peer: 0 (server stopping)"},
      {"long reason", true, 4, long_reason, "closed by peer: 4 (" + std::string(1023, 'a') + ")"},
      {"the page closes", false, 0, "", "closed by peer: 0"},
      {"the page closes with a code", false, 3000, "bye", "closed by peer: 3000 (bye)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_loop([&]() -> asio::awaitable<void> {
      auto p = co_await pair();
      CO_ASSERT_TRUE(p);
      auto& closer = c.server_closes ? p->server : p->client.link;
      auto& peer = c.server_closes ? p->client.link : p->server;
      // Closing takes effect locally before anything reaches the peer, so the checks on closer
      // need no waiting, while those on peer first wait for an accept to fail.
      link::close(closer, c.code, c.reason);
      // Closed at once on this side.
      EXPECT_TRUE(link::close_reason(closer));
      EXPECT_FALSE(co_await link::open_uni(closer));
      // A waiting accept on the other side ends with the close.
      auto ended = co_await link::accept_uni(peer);
      CO_ASSERT_FALSE(ended);
      auto info = link::close_info(peer);
      CO_ASSERT_TRUE(info);
      EXPECT_EQ(info->kind, link::CloseInfo::Kind::ApplicationClosed);
      EXPECT_EQ(info->code, c.code);
      EXPECT_EQ(info->text, c.seen);
      p->s.ep->close(0, "done");
    });
  }
}

// Closing the endpoint (the server's stop) closes each session with its code
// and reason on the CONNECT stream, so the page learns why.
TEST(WebTransport, EndpointCloseReachesEverySessionWithItsReason) {
  run_loop([]() -> asio::awaitable<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p);
    // A second session on the same endpoint shows that the close reaches more than one.
    auto second = co_await dial(p->s.addr);
    CO_ASSERT_TRUE(second);
    auto l2 = co_await p->s.ep->accept();
    CO_ASSERT_TRUE(l2);
    p->s.ep->close(0, "server stopping");
    for (auto* client : {&p->client.link, &second->link}) {
      auto ended = co_await link::accept_uni(*client);
      CO_ASSERT_FALSE(ended);
      auto info = link::close_info(*client);
      CO_ASSERT_TRUE(info);
      EXPECT_EQ(info->text, "closed by peer: 0 (server stopping)");
    }
    // Once the endpoint is closed, accept must fail at once; waiting for another session would
    // hang the test.
    EXPECT_FALSE(co_await p->s.ep->accept());
  });
}

TEST(WebTransport, RequestsOtherThanWebTransportGet404) {
  const h3::Fields base{{":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"},
                        {":authority", "127.0.0.1"}, {":path", "/"}};
  // Copies the valid request and replaces the value of a field already in it. A name that base
  // lacks would change nothing, so the cases use only names listed there.
  auto with = [&](std::string name, std::string value) {
    auto f = base;
    for (auto& x : f)
      if (x.name == name) x.value = value;
    return f;
  };
  struct Case {
    const char* what;
    h3::Fields fields;
    bool ok;
  } cases[] = {{"any path", with(":path", "/anything?x=1"), true},
               {"GET", with(":method", "GET"), false},
               {"another protocol", with(":protocol", "websocket"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_loop([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto s = serve(ex);
      ClientOptions o;
      o.request.fields = c.fields;
      auto r = co_await dial(s.addr, o);
      EXPECT_EQ(r.has_value(), c.ok);
      if (!r) {
        // The refusal is an HTTP answer, so the client reports the status instead of a broken
        // connection.
        EXPECT_EQ(r.error().text(), "connecting failed: status 404");
      }
      s.ep->close(0, "done");
    });
  }
}

TEST(WebTransport, WrongCertificateHashIsRefused) {
  run_loop([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex);
    auto wrong = cert().attestation.hash;
    // Flips a single bit, so that anything short of comparing the full hash could let it through.
    wrong[0] ^= 1;
    ClientOptions none;
    // An asio awaitable does not start until it is awaited, so the address and hash must live
    // until the next line has finished.
    auto op = detail::connect(s.addr, wrong, std::move(none));
    auto r = co_await std::move(op);
    EXPECT_FALSE(r);
    s.ep->close(0, "done");
  });
}

TEST(WebTransport, AClientThatNeverSendsConnectHoldsUpNoOther) {
  run_loop([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex);
    ClientOptions idle;
    // The client completes its connection but asks for no session. It stays in scope below, so the
    // silent connection is still open while the second client is served.
    idle.request.send_connect = false;
    auto first = co_await dial(s.addr, idle);
    CO_ASSERT_TRUE(first);
    auto second = co_await dial(s.addr);
    CO_ASSERT_TRUE(second);
    // If the endpoint set up its connections strictly in turn, this would wait on the first client
    // instead of returning the second's session.
    auto accepted = co_await s.ep->accept();
    CO_ASSERT_TRUE(accepted);
    // The session accepted is the second client's: its stream arrives.
    auto bi = co_await link::open_bi(second->link);
    CO_ASSERT_TRUE(bi);
    CO_ASSERT_TRUE(co_await link::write(bi->first, as_bytes("2")));
    auto got = co_await link::accept_bi(*accepted);
    CO_ASSERT_TRUE(got);
    auto b = co_await link::read(got->second, 10);
    CO_ASSERT_TRUE(b && *b);
    EXPECT_EQ(text(**b), "2");
    s.ep->close(0, "done");
  });
}

// A second control stream is a connection error of HTTP/3's own.
TEST(WebTransport, SecondControlStreamClosesTheConnection) {
  run_loop([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex);
    ClientOptions twice;
    // Leaves the CONNECT out, so the extra control stream is the only thing the server can object
    // to before any session exists.
    twice.request.send_connect = false;
    twice.request.second_control_stream = true;
    auto c = co_await dial(s.addr, twice);
    CO_ASSERT_TRUE(c);
    // The close arrives from the server some turns later, so it is polled for before its code is
    // read.
    CO_ASSERT_TRUE(co_await test::until([&] { return link::close_info(c->link).has_value(); }));
    EXPECT_EQ(link::close_info(c->link)->code, h3::kStreamCreationError);
    s.ep->close(0, "done");
  });
}

// The set-up deadline on the endpoint's clock: a client that never sends its
// CONNECT keeps its connection for 10 s and not a moment longer.
TEST(WebTransport, SetUpGivenUpAtTenSeconds) {
  run_loop([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clock = std::make_shared<korvan::ManualClock>();
    EndpointOptions o;
    // Only the endpoint runs on this clock. The client's options leave its own unchanged, so the
    // advances below move the server's deadline alone.
    o.quic.clock = clock;
    auto ep = web::bind(ex, kLoopback, cert().cert_der, cert().key_der.span(), o);
    CO_ASSERT_TRUE(ep);
    ClientOptions idle;
    idle.request.send_connect = false;
    auto c = co_await dial((*ep)->local_endpoint(), idle);
    CO_ASSERT_TRUE(c);
    // Lets the server take in the connection and start its deadline before time moves; a deadline
    // started after the advance would end later than the test expects.
    co_await test::settle();
    clock->advance(std::chrono::milliseconds(9999));
    co_await test::settle();
    // The streamed text is evaluated only when the expectation fails, and then close_info does
    // hold a value to read.
    EXPECT_FALSE(link::close_info(c->link)) << link::close_info(c->link)->text;
    // 9999 ms + 1 ms makes exactly 10 s, so the deadline counts as passed on the moment itself.
    clock->advance(std::chrono::milliseconds(1));
    CO_ASSERT_TRUE(co_await test::until([&] { return link::close_info(c->link).has_value(); }));
    EXPECT_EQ(link::close_info(c->link)->code, h3::kRequestCancelled);
    (*ep)->close(0, "done");
    // The close has to run and set its timer first, as an advance made earlier would not count
    // towards it.
    co_await test::settle();
    clock->advance(std::chrono::seconds(2));  // the endpoint's own close waits a second on its clock
  });
}

}  // namespace
}  // namespace korvan::web
