// The server's stack against an in-process browser: a GnuTLS DTLS client and
// a second usrsctp association, with every datagram passed by hand.
#include <gtest/gtest.h>

#include <gnutls/dtls.h>
#include <gnutls/gnutls.h>

#include <deque>
#include <thread>

#include "korvan/net/web_cert.hpp"
#include "rtc/dcep.hpp"
#include "rtc/dtls.hpp"
#include "rtc/sctp.hpp"
#include "rtc/stun.hpp"
#include "rtc/webrtc_stack.hpp"

namespace korvan::rtc {
namespace {

// One text serves as the server's fragment and as the password that keys the integrity of both
// checks and answers.
constexpr std::string_view kUfrag = "ABCDEFGHIJKLMNOPQRSTUVWX";

http::BrowserCert cert() {
  auto c = http::make_cert(identity::Identity::generate(), 1'800'000'000, http::kWebValidity);
  EXPECT_TRUE(c);
  return std::move(*c);
}

// A message as the browser's SCTP side received it. The PPID is kept because DCEP control messages
// arrive on the same streams as user data and must be told apart from it.
struct Got {
  std::uint16_t stream;
  std::uint32_t ppid;
  Bytes data;
};

// The fixture joins the server's Stack to a browser made of dtls and sctp without any socket.
// Nothing moves by itself: datagrams travel when run() is called, and the server's time is the now
// that the tests advance.
class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    // This stack knows both fragments from the start and carries no proven cookie, so it waits for
    // a connectivity check before it takes DTLS.
    auto stack = make_stack(PeerConfig{server_cert.cert_der, server_cert.key_der.span(), std::string(kUfrag), "brws", {}},
                            browser, now, {}, {});
    ASSERT_TRUE(stack) << stack.error();
    server = std::move(*stack);
    auto d = Dtls::create(Dtls::Role::Client, browser_cert.cert_der, browser_cert.key_der.span());
    ASSERT_TRUE(d) << d.error();
    dtls = std::move(*d);
    // With no executor and an empty callback, nothing drives this association in the background;
    // run() and Sctp::advance_timers do it.
    sctp = std::make_unique<Sctp>(asio::any_io_executor{}, std::function<void()>{});
  }

  // USERNAME names the receiver's fragment first, then the sender's, and the receiver's password
  // keys the integrity.
  Bytes binding_request() {
    const std::string user = std::string(kUfrag) + ":brws";
    return stun::encode(stun::kBindingRequest, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
                        {{stun::kUsername, Bytes(user.begin(), user.end())}}, kUfrag);
  }

  // Moves datagrams both ways until nothing moves; a lost server datagram is
  // dropped when `drop_server` says so.
  void run(const std::function<bool(ByteSpan)>& drop_server = {}) {
    // A round follows the data: server output into dtls, its plaintext into sctp, sctp's packets
    // back into dtls, and the resulting records to the server. It ends at the first round in which
    // nothing moved; the limit of 200 keeps two sides that answer each other forever from hanging
    // the test.
    for (int round = 0; round < 200; ++round) {
      bool moved = false;
      for (;;) {
        auto out = server->poll_output(now);
        if (auto* t = std::get_if<Transmit>(&out)) {
          moved = true;
          ++transmits;
          // The first byte tells the protocols apart on the shared path: STUN starts with 0 to 3,
          // while a DTLS handshake record starts with 22. STUN answers are set aside for the tests
          // and never pass through drop_server.
          if (t->data[0] <= 3) {
            answers.push_back(t->data);
          } else if (!drop_server || !drop_server(t->data)) {
            dtls->receive(t->data);
          }
        } else if (auto* e = std::get_if<StackEvent>(&out)) {
          events.push_back(std::move(*e));
        } else if (auto* err = std::get_if<StackError>(&out)) {
          FAIL() << err->text();
        } else {
          // A Wake ends the loop, as the server then has nothing more to yield at this time.
          break;
        }
      }
      // SCTP packets travel inside DTLS, so the association can start only after the handshake.
      // The flag keeps later calls of run() from connecting again.
      if (dtls->connected() && !sctp_started) {
        sctp_started = true;
        sctp->connect();
      }
      while (auto d = dtls->take_data()) sctp->receive(*d), moved = true;
      while (auto p = sctp->take_packet()) (void)dtls->send(*p), moved = true;
      while (auto r = dtls->take_output()) server->handle_datagram(*r, now), moved = true;
      // Messages go to got; other events, such as stream resets and the loss of the association,
      // go to browser_events.
      while (auto e = sctp->take_event()) {
        moved = true;
        if (e->kind == SctpEvent::Kind::Message) got.push_back(Got{e->stream, e->ppid, e->data});
        else browser_events.push_back(*e);
      }
      if (!moved) break;
    }
  }

  // usrsctp's timers (retransmissions, delayed acknowledgements) follow the
  // steady clock: this lets them run until `done` holds, or about 5 s pass.
  void run_timers_until(const std::function<bool()>& done) {
    // Running out of time is not a failure here, so a caller has to check its condition again
    // afterwards.
    for (int i = 0; i < 500 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // usrsctp's timers and the server's time both advance by the 10 ms just slept, which keeps
      // the two sides in step.
      Sctp::advance_timers(10);
      now += std::chrono::milliseconds(10);
      server->handle_timeout(now);
      run();
    }
  }

  // The check goes first because the server drops DTLS that arrives before it. The wait for
  // channel 0 asserts nothing, so a test that depends on the channel checks for it.
  void connect() {
    server->handle_datagram(binding_request(), now);
    run();
    while (auto r = dtls->take_output()) server->handle_datagram(*r, now);
    run();
    run_timers_until([&] { return has_event(StackEvent::Kind::ChannelOpen, 0); });
  }

  // An empty label matches any label. Since events is never cleared, true means that the event
  // happened at some point in the test, not that it is the latest one.
  bool has_event(StackEvent::Kind k, std::uint16_t ch, std::string_view label = {}) const {
    return std::any_of(events.begin(), events.end(), [&](const StackEvent& e) {
      return e.kind == k && e.channel == ch && (label.empty() || e.label == label);
    });
  }
  std::vector<Bytes> messages_at_server(std::uint16_t ch) const {
    std::vector<Bytes> out;
    for (const auto& e : events)
      if (e.kind == StackEvent::Kind::ChannelMessage && e.channel == ch) out.push_back(e.data);
    return out;
  }
  // DCEP messages are left out, as an OPEN or ACK shares its stream with the channel's own data.
  std::vector<Bytes> messages_at_browser(std::uint16_t ch) const {
    std::vector<Bytes> out;
    for (const auto& g : got)
      if (g.stream == ch && g.ppid != kPpidDcep) out.push_back(g.data);
    return out;
  }
  // Only a reset flagged as incoming counts, so the browser resetting its own side does not
  // satisfy this.
  bool reset_seen_by_browser(std::uint16_t ch) const {
    return std::any_of(browser_events.begin(), browser_events.end(), [&](const SctpEvent& e) {
      return e.kind == SctpEvent::Kind::StreamReset && e.stream == ch && e.incoming;
    });
  }

  // The key spans given to make_stack and Dtls::create point into these members. Being declared
  // before server and dtls, they are destroyed after them.
  http::BrowserCert server_cert = cert();
  http::BrowserCert browser_cert = cert();
  net::Udp::endpoint browser{asio::ip::make_address("127.0.0.1"), 50000};
  // The tests move this by hand, so a wait of many seconds, as for the ICE timeout, costs no real
  // time.
  TimePoint now{std::chrono::hours(10)};
  std::unique_ptr<Stack> server;
  std::unique_ptr<Dtls> dtls;
  std::unique_ptr<Sctp> sctp;
  bool sctp_started = false;
  int transmits = 0;
  std::vector<Bytes> answers;
  std::vector<StackEvent> events;
  std::vector<Got> got;
  std::vector<SctpEvent> browser_events;
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_F(Browser, HandshakeThenControlAndVoiceChannelsBothWays) {
  // DTLS before any connectivity check is not taken; the browser sends it again.
  const Bytes hello = *dtls->take_output();
  server->handle_datagram(hello, now);
  run();
  // Not even an alert goes out for the early ClientHello.
  EXPECT_EQ(transmits, 0);
  server->handle_datagram(binding_request(), now);
  // The very same bytes are taken now, because a valid check came just before them.
  server->handle_datagram(hello, now);
  connect();
  // One answer is for the check sent above and one is for the check that connect() sends.
  ASSERT_EQ(answers.size(), 2u);
  auto m = stun::parse(answers[0]);
  ASSERT_TRUE(m);
  EXPECT_TRUE(stun::integrity_ok(answers[0], *m, as_bytes(kUfrag)));
  EXPECT_EQ(stun::xor_mapped_address(*m), browser);
  ASSERT_TRUE(dtls->connected()) << dtls->error();
  // The client takes whatever certificate it is shown, and the hash lets its owner compare it with
  // the expected one, much as a browser does with the fingerprint it was given.
  EXPECT_EQ(dtls->peer_certificate_hash(), crypto::sha256(server_cert.cert_der));
  EXPECT_TRUE(has_event(StackEvent::Kind::DtlsConnected, 0));
  // The browser has sent no DCEP OPEN, yet channels 0 and 2 are there with their labels once the
  // association is up.
  ASSERT_TRUE(has_event(StackEvent::Kind::ChannelOpen, 0, "c"));
  ASSERT_TRUE(has_event(StackEvent::Kind::ChannelOpen, 2, "v"));
  EXPECT_TRUE(server->exporter());

  ASSERT_EQ(sctp->send(0, kPpidBinary, text("hello"), {}), WriteResult::Taken);
  ASSERT_EQ(sctp->send(0, kPpidBinaryEmpty, {}, {}), WriteResult::Taken);
  ASSERT_EQ(sctp->send(2, kPpidBinary, text("voice"), ChannelOptions{false, 0}), WriteResult::Taken);
  EXPECT_EQ(server->write(0, text("hi")), WriteResult::Taken);
  EXPECT_EQ(server->write(2, text("v1")), WriteResult::Taken);
  EXPECT_EQ(server->write(0, {}), WriteResult::Taken);
  run();
  EXPECT_EQ(messages_at_server(0), (std::vector<Bytes>{text("hello"), Bytes{}}));
  EXPECT_EQ(messages_at_server(2), std::vector<Bytes>{text("voice")});
  // SCTP cannot carry an empty user message, so the server's empty write arrives as a single zero
  // byte, and the PPID tells it from a real message of one byte. In the other direction the
  // server's stack has already turned it back into an empty message.
  EXPECT_EQ(messages_at_browser(0), (std::vector<Bytes>{text("hi"), Bytes{0}}));
  EXPECT_EQ(messages_at_browser(2), std::vector<Bytes>{text("v1")});
  // An empty message travels as PPID 57.
  EXPECT_EQ(got.back().ppid, kPpidBinaryEmpty);
}

// What the server has written and the browser has not acknowledged is what
// the stack holds, across channels; it is none once the browser has it all.
TEST_F(Browser, QueuedIsWhatTheBrowserHasNotAcknowledged) {
  connect();
  ASSERT_TRUE(has_event(StackEvent::Kind::ChannelOpen, 2, "v"));
  EXPECT_EQ(server->queued(), 0u);
  // Nothing reaches the browser meanwhile.
  const Bytes piece(16384, 'x');
  for (int i = 0; i < 8; ++i) ASSERT_EQ(server->write(0, piece), WriteResult::Taken);
  ASSERT_EQ(server->write(2, text("v1")), WriteResult::Taken);
  // The eight pieces make 8 * 16384 = 131072 bytes. The total may be larger, since what waits on
  // channel 2 counts too.
  EXPECT_GE(server->queued(), 8 * piece.size());
  // Both conditions are needed: the last piece can reach the browser before its acknowledgement
  // reaches the server, and queued() is still above zero in between.
  run_timers_until([&] { return messages_at_browser(0).size() == 8 && server->queued() == 0; });
  EXPECT_EQ(messages_at_browser(0).size(), 8u);
  EXPECT_EQ(server->queued(), 0u);
}

// The way the listener makes a stack: only for a ClientHello that echoed our
// cookie, with no fragment yet. The handshake goes on from that ClientHello,
// and the stack answers checks under the first fragment a check holds under.
TEST_F(Browser, AStackMadeFromACookieCompletesAndKeepsTheFirstFragment) {
  const DtlsCookies cookies;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(browser.data());
  // The cookie is bound to the raw bytes of the browser's socket address, so the same bytes must
  // be given when it is made and when it is checked.
  const Bytes client(raw, raw + browser.size());
  auto first = cookies.check(*dtls->take_output(), client);
  ASSERT_FALSE(first.proven);
  ASSERT_FALSE(first.hello_verify.empty());
  // The HelloVerifyRequest makes the client send its ClientHello again, this time with the cookie
  // in it.
  dtls->receive(first.hello_verify);
  const Bytes hello = *dtls->take_output();
  const Bytes elsewhere{1, 2, 3, 4};
  EXPECT_FALSE(cookies.check(hello, elsewhere).proven) << "a cookie holds only for its address";
  auto second = cookies.check(hello, client);
  ASSERT_TRUE(second.proven);
  // Both fragments are left empty, as no check has arrived to name them; the proven cookie takes
  // the place of the check that must otherwise come before DTLS.
  auto made = make_stack(PeerConfig{server_cert.cert_der, server_cert.key_der.span(), {}, {}, second.proven}, browser,
                         now, {}, {});
  ASSERT_TRUE(made) << made.error();
  // This replaces the stack from SetUp, which has not been given any datagram.
  server = std::move(*made);
  // Checking the cookie did not feed the ClientHello to this stack, so it is handed over here to
  // start the handshake.
  server->handle_datagram(hello, now);
  run();
  run_timers_until([&] { return has_event(StackEvent::Kind::ChannelOpen, 0); });
  ASSERT_TRUE(dtls->connected()) << dtls->error();
  ASSERT_TRUE(has_event(StackEvent::Kind::ChannelOpen, 0, "c"));

  // A second fragment of 22 characters whose check is keyed with its own text, so the check is
  // valid taken by itself.
  const std::string other = std::string(22, 'Q') + ":brws";
  auto check_under = [&](std::string_view user, std::string_view password) {
    return stun::encode(stun::kBindingRequest, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7},
                        {{stun::kUsername, Bytes(user.begin(), user.end())}}, password);
  };
  server->handle_datagram(binding_request(), now);
  server->handle_datagram(check_under(other, std::string(22, 'Q')), now);
  run();
  // The first check fixed the fragment to kUfrag, so the second one, under the other fragment,
  // gets no answer.
  ASSERT_EQ(answers.size(), 1u);
  auto m = stun::parse(answers[0]);
  ASSERT_TRUE(m);
  EXPECT_TRUE(stun::integrity_ok(answers[0], *m, as_bytes(kUfrag)));
}

TEST_F(Browser, BlobChannelsByDcepOnOddAndEvenIdsAndClosedByStreamReset) {
  connect();
  // The browser opens on an even id and gets an ACK; an odd id is ours and is ignored.
  dcep::Open open;
  open.label = "b";
  ASSERT_EQ(sctp->send(4, kPpidDcep, dcep::write(open), {}), WriteResult::Taken);
  ASSERT_EQ(sctp->send(5, kPpidDcep, dcep::write(open), {}), WriteResult::Taken);
  run();
  EXPECT_TRUE(has_event(StackEvent::Kind::ChannelOpen, 4, "b"));
  EXPECT_FALSE(has_event(StackEvent::Kind::ChannelOpen, 5));
  // A DCEP ACK is the single byte 0x02, sent on the stream that carried the OPEN.
  ASSERT_TRUE(std::any_of(got.begin(), got.end(),
                          [](const Got& g) { return g.stream == 4 && g.ppid == kPpidDcep && g.data == Bytes{0x02}; }));

  // We open on odd ids; the channel is open once the browser acknowledges.
  auto id = server->open_channel("b", {});
  ASSERT_TRUE(id);
  EXPECT_EQ(*id % 2, 1);
  EXPECT_FALSE(server->channel_open(*id));
  run();
  // got is in order of arrival, so the first entry on this stream is the server's DCEP OPEN.
  auto sent_open = std::find_if(got.begin(), got.end(), [&](const Got& g) { return g.stream == *id; });
  ASSERT_NE(sent_open, got.end());
  auto parsed = dcep::read(sent_open->data);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<dcep::Open>(*parsed).label, "b");
  EXPECT_EQ(std::get<dcep::Open>(*parsed).channel_type, dcep::kReliable);
  ASSERT_EQ(sctp->send(*id, kPpidDcep, dcep::write_ack(), {}), WriteResult::Taken);
  run();
  EXPECT_TRUE(server->channel_open(*id));
  EXPECT_TRUE(has_event(StackEvent::Kind::ChannelOpen, *id, "b"));
  EXPECT_EQ(server->write(*id, text("blob")), WriteResult::Taken);
  ASSERT_EQ(sctp->send(4, kPpidBinary, text("up"), {}), WriteResult::Taken);
  run();
  EXPECT_EQ(messages_at_browser(*id), std::vector<Bytes>{text("blob")});
  EXPECT_EQ(messages_at_server(4), std::vector<Bytes>{text("up")});
  // A stream's largest message: its SCTP packets must each fit one DTLS record.
  const Bytes piece(16385, 0x5a);
  // At 16385 bytes the message is one byte over the 2^14 = 16384 that a DTLS record may carry, so
  // SCTP has to split it, and the far side must deliver it again as one message.
  EXPECT_EQ(server->write(*id, piece), WriteResult::Taken);
  ASSERT_EQ(sctp->send(4, kPpidBinary, piece, {}), WriteResult::Taken);
  run();
  EXPECT_EQ(messages_at_browser(*id), (std::vector<Bytes>{text("blob"), piece}));
  EXPECT_EQ(messages_at_server(4), (std::vector<Bytes>{text("up"), piece}));

  // Our close resets our side; the channel is gone when the browser resets its own.
  server->close_channel(*id);
  run_timers_until([&] { return reset_seen_by_browser(*id); });
  EXPECT_TRUE(reset_seen_by_browser(*id));
  // With only one direction reset the channel is half closed, and reporting it closed now would be
  // too early.
  EXPECT_FALSE(has_event(StackEvent::Kind::ChannelClosed, *id));
  sctp->reset(*id);
  run_timers_until([&] { return has_event(StackEvent::Kind::ChannelClosed, *id); });
  EXPECT_TRUE(has_event(StackEvent::Kind::ChannelClosed, *id));

  // The browser's close: we answer with a reset of our own.
  sctp->reset(4);
  run_timers_until([&] { return reset_seen_by_browser(4); });
  EXPECT_TRUE(has_event(StackEvent::Kind::ChannelClosed, 4));
  EXPECT_TRUE(reset_seen_by_browser(4));
}

TEST_F(Browser, LostVoiceIsNotResentWhileControlIs) {
  connect();
  // Every server datagram of the next round is lost.
  EXPECT_EQ(server->write(2, text("lost voice")), WriteResult::Taken);
  EXPECT_EQ(server->write(0, text("lost control")), WriteResult::Taken);
  // The filter holds for this call alone. The calls of run() below pass none, so whatever is sent
  // again gets through.
  run([](ByteSpan) { return true; });
  run_timers_until([&] { return !messages_at_browser(0).empty(); });
  // Voice is looked at after the lost control message has come through. By then loss recovery has
  // run, so the missing voice was given up and is not merely late.
  EXPECT_TRUE(messages_at_browser(2).empty());
  EXPECT_EQ(messages_at_browser(0), std::vector<Bytes>{text("lost control")});
  // The loss must not block the channel: a later message is delivered although the one before it
  // never came.
  EXPECT_EQ(server->write(2, text("next voice")), WriteResult::Taken);
  run();
  EXPECT_EQ(messages_at_browser(2), std::vector<Bytes>{text("next voice")});
}

TEST_F(Browser, CloseSendsAbortAndCloseNotify) {
  connect();
  server->close();
  // close() only prepares the last datagrams; they still have to be polled and carried to the
  // browser.
  run();
  EXPECT_TRUE(server->closed());
  EXPECT_TRUE(dtls->peer_closed());
  // The browser's association reports the ABORT as Lost, while the close_notify shows in
  // peer_closed().
  EXPECT_TRUE(std::any_of(browser_events.begin(), browser_events.end(),
                          [](const SctpEvent& e) { return e.kind == SctpEvent::Kind::Lost; }));
  EXPECT_EQ(server->write(0, text("late")), WriteResult::Failed);
}

TEST_F(Browser, SilenceEndsTheIceConnection) {
  connect();
  now += std::chrono::seconds(29);
  // No handle_timeout is called in this test: polling with a later now is enough to bring the
  // event out.
  run();
  EXPECT_FALSE(has_event(StackEvent::Kind::IceDisconnected, 0));
  server->handle_datagram(binding_request(), now);  // a consent check renews it
  now += std::chrono::seconds(29);
  run();
  EXPECT_FALSE(has_event(StackEvent::Kind::IceDisconnected, 0));
  // This makes 29 + 2 = 31 seconds since the last check, so the limit lies above 29 and no higher
  // than 31.
  now += std::chrono::seconds(2);
  run();
  EXPECT_TRUE(has_event(StackEvent::Kind::IceDisconnected, 0));
}

// A browser's first flight can come in fragments (a large key share): the
// server has sent nothing yet, so no retransmission timer may run while it
// waits for the rest, and the whole flight gets its answer.
TEST(ServerDtls, AFragmentedFirstFlightHasNoTimerUntilWholeThenGetsItsAnswer) {
  // GnuTLS hands the address of this struct to the callbacks, which use it to reach the two
  // queues. It must therefore stay in place for as long as the session lives.
  struct Wire {
    gnutls_session_t session = nullptr;
    std::deque<Bytes> out, in;
  } client;
  gnutls_certificate_credentials_t cred = nullptr;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  ASSERT_EQ(gnutls_init(&client.session, GNUTLS_CLIENT | GNUTLS_DATAGRAM | GNUTLS_NONBLOCK), 0);
  ASSERT_EQ(gnutls_priority_set_direct(client.session, "NORMAL:-VERS-ALL:+VERS-DTLS1.2", nullptr), 0);
  ASSERT_EQ(gnutls_credentials_set(client.session, GNUTLS_CRD_CERTIFICATE, cred), 0);
  // An MTU this small forces the ClientHello into several datagrams.
  gnutls_dtls_set_mtu(client.session, 120);
  gnutls_transport_set_ptr(client.session, &client);
  gnutls_transport_set_push_function(client.session, [](gnutls_transport_ptr_t p, const void* d, size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(d);
    static_cast<Wire*>(p)->out.emplace_back(b, b + n);
    return static_cast<ssize_t>(n);
  });
  gnutls_transport_set_pull_function(client.session, [](gnutls_transport_ptr_t p, void* d, size_t n) -> ssize_t {
    auto* w = static_cast<Wire*>(p);
    if (w->in.empty()) {
      // The errno set on the session tells GnuTLS that there is merely nothing to read yet; the
      // handshake then returns GNUTLS_E_AGAIN instead of failing.
      gnutls_transport_set_errno(w->session, EAGAIN);
      return -1;
    }
    const Bytes b = std::move(w->in.front());
    w->in.pop_front();
    // One call takes one datagram, and bytes beyond the buffer are lost, as they are on a datagram
    // socket.
    const std::size_t k = std::min(n, b.size());
    std::memcpy(d, b.data(), k);
    return static_cast<ssize_t>(k);
  });
  // The answer is immediate whatever timeout is asked for: 0 for nothing there, 1 for a datagram
  // waiting.
  gnutls_transport_set_pull_timeout_function(client.session, [](gnutls_transport_ptr_t p, unsigned) {
    return static_cast<Wire*>(p)->in.empty() ? 0 : 1;
  });
  // The first call writes the ClientHello and then finds no reply, so GNUTLS_E_AGAIN is the
  // expected result.
  ASSERT_EQ(gnutls_handshake(client.session), GNUTLS_E_AGAIN);
  // With a single datagram there would be no fragment to wait for, and the checks below would
  // prove nothing.
  ASSERT_GE(client.out.size(), 2u) << "the first flight fits one datagram";

  auto server_cert = cert();
  auto server = Dtls::create(Dtls::Role::Server, server_cert.cert_der, server_cert.key_der.span());
  ASSERT_TRUE(server) << server.error();
  auto& s = **server;
  s.receive(client.out.front());
  client.out.pop_front();
  EXPECT_FALSE(s.timeout()) << "a timer before our first flight";
  EXPECT_FALSE(s.take_output());
  // Even a timeout forced from outside must send nothing, since there is no flight of ours to
  // repeat.
  s.handle_timeout();
  EXPECT_FALSE(s.take_output());

  int rc = GNUTLS_E_AGAIN;
  // The first round delivers the remaining fragments. Both sides must finish: the client with rc
  // at 0 and the server with connected(). Twenty rounds bound a handshake that gets stuck.
  for (int round = 0; round < 20 && !(s.connected() && rc == 0); ++round) {
    while (!client.out.empty()) {
      s.receive(client.out.front());
      client.out.pop_front();
    }
    while (auto d = s.take_output()) client.in.push_back(std::move(*d));
    if (rc != 0) rc = gnutls_handshake(client.session);
  }
  EXPECT_EQ(rc, 0) << gnutls_strerror(rc);
  EXPECT_TRUE(s.connected()) << s.error();
  // The session still refers to the credentials, so it is released before them.
  gnutls_deinit(client.session);
  gnutls_certificate_free_credentials(cred);
}

}  // namespace
}  // namespace korvan::rtc
