// The peer driver's core over a scripted stack, with time handed in.
#include <gtest/gtest.h>

#include "rtc/peer.hpp"
#include "rtc_fake_stack.hpp"

namespace korvan::rtc {
namespace {

using K = StackEvent::Kind;
using namespace std::chrono_literals;

struct Peer {
  explicit Peer(std::shared_ptr<quic::SendBudget> budget = {}) {
    auto [p, a] = make_answer<bool>();
    opened = a;
    PeerSetup setup;
    setup.send_budget = std::move(budget);
    setup.remote = net::Udp::endpoint(asio::ip::make_address("192.0.2.7"), 4000);
    setup.transmit = [this](const net::Udp::endpoint&, ByteSpan d) { sent.emplace_back(d.begin(), d.end()); };
    core = std::make_unique<PeerCore>(std::make_unique<test::FakeStack>(s), setup, handle, std::move(p), t0);
  }
  // One pass of the driver loop at t0 + at.
  std::optional<TimePoint> step(std::chrono::milliseconds at) {
    auto r = core->step(t0 + at);
    core->pump_streams();
    return r;
  }
  void open_control() {
    s->open(0, "c");
    s->channels[2].open = true;
    s->open(2, "v");
    ASSERT_TRUE(step(0ms));
  }
  std::string end(std::chrono::milliseconds at = 0ms) {
    EXPECT_FALSE(step(at));
    return core->wind_down(t0 + at);
  }
  StreamOpen control() {
    auto c = handle->control->try_pop();
    EXPECT_TRUE(c);
    return c ? std::move(*c) : StreamOpen{};
  }
  void command(PeerCommand c, std::chrono::milliseconds at = 0ms) { core->apply_command(std::move(c), t0 + at); }
  static Bytes data(std::size_t n, std::uint8_t kind = 0x00) {
    Bytes b(n + 1, 'x');
    b[0] = kind;
    return b;
  }

  TimePoint t0{std::chrono::hours(100)};
  std::shared_ptr<test::FakeState> s = std::make_shared<test::FakeState>();
  std::shared_ptr<PeerHandle> handle = std::make_shared<PeerHandle>();
  std::shared_ptr<Answer<bool>> opened;
  std::vector<Bytes> sent;
  std::unique_ptr<PeerCore> core;
};

class Driver : public ::testing::Test, public Peer {};

TEST_F(Driver, EndReasons) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> cause;
    std::string reason;
  };
  const Case cases[] = {
      {"ice", [](Peer& d) { d.s->simple(K::IceDisconnected); }, "WebRTC connection lost"},
      {"control closed", [](Peer& d) { d.s->simple(K::ChannelClosed, 0); }, "control channel closed"},
      {"association", [](Peer& d) { d.s->simple(K::AssociationLost); }, "closed by peer"},
      {"close message",
       [](Peer& d) { d.s->message(0, Bytes{0x02, 0x00, 0x00, 0x0F, 0xA0, 'b', 'y', 'e'}); },
       "closed by peer (4000): bye"},
      {"short close message", [](Peer& d) { d.s->message(0, Bytes{0x02, 0x00, 0x00, 0x0F}); }, "closed by peer (0): "},
      {"bad UTF-8", [](Peer& d) { d.s->message(0, Bytes{0x02, 0, 0, 0, 1, 0xFF}); },
       "closed by peer (1): \xEF\xBF\xBD"},
      {"cut UTF-8 sequence", [](Peer& d) { d.s->message(0, Bytes{0x02, 0, 0, 0, 1, 0xF0, 0x9F, 0x98, 'x'}); },
       "closed by peer (1): \xEF\xBF\xBDx"},
      {"relay", [](Peer& d) { d.core->inbound_closed(); }, "relay closed"},
      {"stack error", [](Peer& d) { d.s->out.push_back(StackError{StackError::Kind::dtls, "boom"}); }, "WebRTC: boom"},
      {"last one set wins",
       [](Peer& d) {
         d.s->simple(K::IceDisconnected);
         d.s->simple(K::ChannelClosed, 0);
       },
       "control channel closed"},
  };
  for (const auto& c : cases) {
    Peer d;
    d.open_control();
    // Whoever sees the control stream end asks the link why: the reason is there by then.
    auto control = d.control();
    std::optional<std::string> at_end;
    control.reader->q.set_notify([&] {
      if (control.reader->q.closed() && !at_end) at_end = d.handle->close_reason().value_or("(none)");
    });
    c.cause(d);
    EXPECT_EQ(d.end(), c.reason) << c.name;
    EXPECT_EQ(d.handle->close_reason(), c.reason) << c.name;
    EXPECT_EQ(at_end, c.reason) << c.name;
    EXPECT_TRUE(d.s->closed) << c.name;
  }
}

TEST_F(Driver, HandshakeDeadlines) {
  // No DTLS record within 5 s of set-up.
  EXPECT_TRUE(step(4999ms));
  EXPECT_EQ(end(5000ms), "WebRTC handshake timed out");
  EXPECT_FALSE(opened->value());
  EXPECT_TRUE(opened->done());  // the signal closed unsent

  // A DTLS record keeps it until the handshake time; STUN alone does not.
  for (bool dtls : {false, true}) {
    Peer d;
    d.core->feed_datagram(Bytes(20, 0x00), d.t0 + 1s);
    if (dtls) d.core->feed_datagram(Bytes{0x16, 0xFE, 0xFD}, d.t0 + 1s);
    EXPECT_EQ(d.step(5000ms).has_value(), dtls);
    if (!dtls) continue;
    auto wake = d.step(kHandshakeTimeout - 1ms);
    ASSERT_TRUE(wake);
    EXPECT_EQ(*wake, d.t0 + kHandshakeTimeout);  // the deadline wakes the driver
    EXPECT_EQ(d.end(kHandshakeTimeout), "WebRTC handshake timed out");
  }

  // Once "c" is open no deadline is left.
  Peer d;
  d.open_control();
  EXPECT_TRUE(d.opened->value());
  EXPECT_TRUE(d.step(60000ms));
}

TEST_F(Driver, CloseSendsOneCutMessageAndEndsWhenDrainedOrLate) {
  open_control();
  const std::string long_reason(600, 'r');
  command(PeerCommand{PeerCommand::Close{4, Bytes(long_reason.begin(), long_reason.end())}});
  command(PeerCommand{PeerCommand::Close{5, Bytes{'n', 'o'}}});  // ignored
  EXPECT_TRUE(step(0ms));   // the close message leaves...
  EXPECT_FALSE(step(0ms));  // ...and with nothing queued the peer ends
  ASSERT_EQ(s->channels[0].written.size(), 1u);
  const Bytes& msg = s->channels[0].written[0];
  EXPECT_EQ(msg.size(), 517u);
  EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 5), (Bytes{0x02, 0, 0, 0, 4}));
  EXPECT_EQ(core->wind_down(t0), long_reason);  // kept whole

  // A multibyte character that does not fit whole is left out.
  Peer d;
  d.open_control();
  d.s->next_write = WriteResult::NotNow;  // nothing drains
  const std::string wide = std::string(511, 'a') + "\xC3\xA9";
  d.command(PeerCommand{PeerCommand::Close{4, Bytes(wide.begin(), wide.end())}});
  EXPECT_TRUE(d.step(499ms));
  d.s->next_write = WriteResult::Taken;
  d.s->channels[0].buffered = kStreamBuffered + 1;  // still held back
  EXPECT_TRUE(d.step(499ms));
  EXPECT_EQ(d.end(500ms), wide);
  d.s->channels[0].buffered = 0;
  EXPECT_EQ(close_message(4, wide).size(), 5u + 511u);
  EXPECT_EQ(close_message(4, "x").size(), 6u);
}

// What the stack holds for a page that stops reading and the writes waiting
// behind it count against the server-wide budget (on a clock of the test's
// own). Past it, once the page has taken nothing for a while, the peer is
// closed with "queue full or connection gone" and its share goes.
TEST(DriverSendBudget, APageThatStopsReadingIsCutPastTheBudget) {
  constexpr std::size_t kBudget = 2 << 20;
  auto clock = std::make_shared<ManualClock>();
  auto budget = std::make_shared<quic::SendBudget>(kBudget, clock);
  Peer p(budget);
  p.open_control();
  auto write = [&](std::size_t n) {
    p.command(PeerCommand{PeerCommand::Write{0, Peer::data(n), Promise<bool>{}}});
    return p.step(0ms).has_value();
  };
  // The association is full: the stack holds a send buffer's worth, writes wait.
  p.s->channels[0].buffered = kStreamBuffered + 1;
  ASSERT_TRUE(write(600'000));
  EXPECT_EQ(budget->held(), kStreamBuffered + 1 + 600'001);
  ASSERT_TRUE(write(600'000));
  EXPECT_GT(budget->held(), kBudget);
  budget->check();
  EXPECT_FALSE(p.handle->commands->try_pop()) << "nobody has taken nothing for long yet";

  clock->advance(quic::budget::kStalled);
  ASSERT_TRUE(write(1));
  EXPECT_FALSE(p.handle->commands->try_pop()) << "never cut where a holder reports";
  budget->check();
  auto cut = p.handle->commands->try_pop();
  ASSERT_TRUE(cut);
  EXPECT_EQ(budget->held(), 0u);
  p.core->apply_command(std::move(*cut), p.t0);
  // The close message cannot leave either: the peer ends at its grace.
  EXPECT_TRUE(p.step(0ms));
  EXPECT_EQ(p.end(kCloseGrace), "queue full or connection gone");
}

TEST_F(Driver, CloseDuringTheHandshakeEndsAtTheDeadline) {
  command(PeerCommand{PeerCommand::Close{4, Bytes{'k'}}});
  EXPECT_TRUE(step(0ms));
  EXPECT_TRUE(step(499ms));
  EXPECT_EQ(end(500ms), "k");
}

TEST_F(Driver, MessageRules) {
  open_control();
  auto c = control();
  // Empty, unknown kinds and a close message on "b" change nothing.
  s->open(5, "b");
  s->message(0, {});
  s->message(0, Bytes{0x07, 1});
  s->message(5, Bytes{0x02, 0, 0, 0, 1});
  s->message(0, data(0));  // an empty piece, not the end
  s->message(0, data(3));
  ASSERT_TRUE(step(0ms));
  EXPECT_EQ(c.reader->q.try_pop()->data, Bytes{});
  EXPECT_EQ(c.reader->q.try_pop()->data, Bytes(3, 'x'));
  EXPECT_FALSE(c.reader->q.try_pop());
  auto b = handle->incoming->try_pop();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, 5);
  EXPECT_FALSE(handle->incoming->try_pop());  // "c" and "v" never come here

  // A channel of another label is closed at once.
  s->open(7, "x");
  ASSERT_TRUE(step(0ms));
  EXPECT_EQ(s->closed_channels, std::vector<std::uint16_t>{7});

  // The finish marker ends a blob and closes its channel.
  s->message(5, Bytes{0x01});
  ASSERT_TRUE(step(0ms));
  EXPECT_TRUE(b->reader->q.try_pop()->finish);
  EXPECT_TRUE(b->reader->q.closed());
  EXPECT_EQ(s->closed_channels.back(), 5);

  // Datagrams, also empty; beyond 256 waiting they are dropped.
  for (int i = 0; i < 300; ++i) s->message(2, i == 0 ? Bytes{} : Bytes{static_cast<std::uint8_t>(i)});
  ASSERT_TRUE(step(0ms));
  EXPECT_EQ(handle->datagrams->size(), 256u);
  EXPECT_EQ(handle->datagrams->try_pop(), Bytes{});
}

TEST_F(Driver, BlobLimitIsItsLifetimeAndControlLimitIsWhatIsUnread) {
  open_control();
  auto c = control();
  s->open(9, "b");
  ASSERT_TRUE(step(0ms));
  auto b = handle->incoming->try_pop();
  ASSERT_TRUE(b);
  // A blob of exactly 16,777,216 bytes is kept; one more byte cuts it off,
  // even though its reader took every piece.
  for (int i = 0; i < 1024; ++i) {
    s->message(9, data(16384));
    ASSERT_TRUE(step(0ms));
    ASSERT_TRUE(b->reader->q.try_pop());
  }
  EXPECT_FALSE(b->reader->q.closed());
  s->message(9, data(1));
  ASSERT_TRUE(step(0ms));
  EXPECT_TRUE(b->reader->q.closed());
  EXPECT_FALSE(b->reader->q.try_pop());  // ends without the finish marker
  EXPECT_EQ(s->closed_channels, std::vector<std::uint16_t>{9});

  // The control stream read as it arrives runs past 17 MiB.
  auto take = [&] {
    auto piece = c.reader->q.try_pop();
    if (piece) c.reader->unread -= piece->data.size();
    return piece.has_value();
  };
  for (int i = 0; i < 1100; ++i) {
    s->message(0, data(16384));
    ASSERT_TRUE(step(0ms));
    ASSERT_TRUE(take());
  }
  EXPECT_FALSE(c.reader->q.closed());
  // Unread, 16 MiB are held and one byte more resets it.
  for (int i = 0; i < 1024; ++i) s->message(0, data(16384));
  ASSERT_TRUE(step(0ms));
  EXPECT_FALSE(c.reader->q.closed());
  s->message(0, data(1));
  ASSERT_TRUE(step(0ms));
  EXPECT_TRUE(c.reader->q.closed());
  EXPECT_EQ(s->closed_channels.back(), 0);
}

TEST_F(Driver, CommandsOnStreamsThatAreGoneAndAfterTheEnd) {
  open_control();
  auto c = control();
  // OpenUni is answered when the channel opens, or fails when it closes.
  auto [p1, a1] = make_answer<std::uint16_t>();
  auto [p2, a2] = make_answer<std::uint16_t>();
  command(PeerCommand{PeerCommand::OpenUni{std::move(p1)}});
  command(PeerCommand{PeerCommand::OpenUni{std::move(p2)}});
  s->open(1, "b");
  s->simple(K::ChannelClosed, 3);
  ASSERT_TRUE(step(0ms));
  EXPECT_EQ(a1->value(), std::uint16_t{1});
  EXPECT_TRUE(a2->done());
  EXPECT_FALSE(a2->value());

  // A write on a stream that closed fails; a wait for it returns at once.
  auto [wp, wa] = make_answer<bool>();
  command(PeerCommand{PeerCommand::Write{3, Bytes{0, 1}, std::move(wp)}});
  EXPECT_EQ(wa->value(), false);
  auto [sp, sa] = make_answer<bool>();
  command(PeerCommand{PeerCommand::WhenClosed{3, std::move(sp)}});
  EXPECT_EQ(sa->value(), true);

  // A write the stack cannot take now waits; the end fails it.
  s->next_write = WriteResult::NotNow;
  auto [qp, qa] = make_answer<bool>();
  command(PeerCommand{PeerCommand::Write{1, Bytes{0, 1}, std::move(qp)}});
  auto [hp, ha] = make_answer<bool>();
  command(PeerCommand{PeerCommand::WhenClosed{1, std::move(hp)}});
  ASSERT_TRUE(step(0ms));
  EXPECT_FALSE(qa->done());
  // CloseStream leaves "c" and "v" alone.
  command(PeerCommand{PeerCommand::CloseStream{0}});
  command(PeerCommand{PeerCommand::CloseStream{2}});
  EXPECT_TRUE(s->closed_channels.empty());
  // Datagrams only while "v" holds at most 65,535 bytes.
  s->next_write = WriteResult::Taken;
  s->channels[1].buffered = kStreamBuffered + 1;
  s->channels[2].buffered = kDatagramBuffered;
  command(PeerCommand{PeerCommand::Datagram{Bytes{1}}});
  s->channels[2].buffered = kDatagramBuffered + 1;
  command(PeerCommand{PeerCommand::Datagram{Bytes{2}}});
  EXPECT_EQ(s->channels[2].written, std::vector<Bytes>{Bytes{1}});

  s->simple(K::AssociationLost);
  EXPECT_EQ(end(), "closed by peer");
  EXPECT_EQ(qa->value(), false);
  EXPECT_EQ(ha->value(), true);
  EXPECT_TRUE(c.reader->q.closed());
  EXPECT_FALSE(handle->commands->try_push(PeerCommand{PeerCommand::Datagram{}}));
}

TEST_F(Driver, StatisticsAndFeeding) {
  StackEvent st;
  st.kind = K::Stats;
  st.stats.bytes_received = 10;
  st.stats.bytes_sent = 20;
  st.stats.rtt = std::chrono::nanoseconds(1'999'999);
  s->event(st);
  ASSERT_TRUE(step(0ms));
  auto got = handle->stats();
  EXPECT_EQ(got.bytes_received, 10u);
  EXPECT_EQ(got.bytes_sent, 20u);
  EXPECT_EQ(got.rtt_ms, 1u);  // rounded down

  // Only STUN, DTLS and RTP-looking datagrams reach the stack.
  for (const Bytes& d : {Bytes{}, Bytes(19, 0x00), Bytes{0x40}, Bytes{0x80, 1}, Bytes{0xC0, 1, 2}, Bytes{0x02, 1}})
    core->feed_datagram(d, t0);
  EXPECT_TRUE(s->fed.empty());
  for (const Bytes& d : {Bytes(20, 0x01), Bytes{0x14}, Bytes{0x3F}, Bytes{0x80, 1, 2}, Bytes{0xBF, 1, 2}})
    core->feed_datagram(d, t0);
  EXPECT_EQ(s->fed.size(), 5u);
}

}  // namespace
}  // namespace korvan::rtc
