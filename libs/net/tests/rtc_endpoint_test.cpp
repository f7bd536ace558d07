// The listener with scripted stacks on a manual clock: routing, the peer
// limits, the accept queue, and the WebRTC kind of Link over a running driver.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "rtc/endpoint.hpp"
#include "rtc_fake_stack.hpp"

namespace korvan::rtc {
namespace {

using namespace std::chrono_literals;
using K = StackEvent::Kind;

Bytes binding(std::string_view username) {
  Bytes out;
  ByteWriter w(out);
  const std::size_t pad = (4 - username.size() % 4) % 4;
  w.u16(0x0001);
  w.u16(static_cast<std::uint16_t>(4 + username.size() + pad));
  w.u32(0x2112A442);
  w.zeros(12);
  w.u16(0x0006);
  w.u16(static_cast<std::uint16_t>(username.size()));
  w.bytes(username);
  w.zeros(pad);
  return out;
}
const std::string kLocal(22, 'L');
Bytes good_binding() { return binding(kLocal + ":rrrr"); }

Udp::endpoint addr(int host, unsigned short port) {
  return Udp::endpoint(asio::ip::make_address("10.0.0." + std::to_string(host)), port);
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = http::make_cert(identity::Identity::generate(), 1'800'000'000, http::kWebValidity);
    ASSERT_TRUE(cert);
    auto q = direct::side_queue(512);
    source = std::move(q.sender);
    ListenerConfig config;
    config.cert = std::make_shared<const http::BrowserCert>(std::move(*cert));
    config.local = Udp::endpoint(asio::ip::make_address("0.0.0.0"), 33700);
    config.source = std::move(q.receiver);
    config.transmit = [this](const Udp::endpoint& to, ByteSpan d) { sent.emplace_back(to, Bytes(d.begin(), d.end())); };
    config.forget = [this](const Udp::endpoint& e) { forgotten.push_back(e); };
    config.established = [this](const Udp::endpoint& e) { established.push_back(e); };
    config.clock = clock;
    auto links = link_queue(kAcceptQueue);
    accepted = std::move(links.receiver);
    StackFactory factory = [this](const PeerConfig& c, const Udp::endpoint& remote, TimePoint, asio::any_io_executor,
                                  std::function<void()>) -> expected<std::unique_ptr<Stack>, std::string> {
      if (auto e = host_candidate_error(remote.address())) return unexpected(*e);
      EXPECT_EQ(c.local_ufrag, kLocal);
      auto st = std::make_shared<test::FakeState>();
      stacks[remote] = st;
      return std::unique_ptr<Stack>(std::make_unique<test::FakeStack>(st));
    };
    asio::co_spawn(io, run_endpoint(std::move(config), std::move(links.sender), factory), asio::detached);
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          while (auto l = co_await accepted->recv()) links_.push_back(std::move(*l));
          accept_ended = true;
        },
        asio::detached);
  }

  // Without its source the endpoint ends, and with it every task it started.
  void TearDown() override {
    source.reset();
    settle();
  }

  void from(const Udp::endpoint& e, Bytes d) {
    ASSERT_TRUE(source->push(direct::SideItem{e, std::move(d)}));
    settle();
  }
  void settle() {
    for (int i = 0; i < 50; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  void advance(std::chrono::milliseconds d) {
    clock->advance(d);
    settle();
  }
  // The stack's scripted events reach the driver with the peer's next datagram.
  void stack_says(const Udp::endpoint& e, const std::function<void(test::FakeState&)>& f) {
    f(*stacks.at(e));
    from(e, Bytes(20, 0x00));
  }
  std::vector<Link> take_links() {
    settle();
    return std::exchange(links_, {});
  }
  bool was_forgotten(const Udp::endpoint& e) const {
    return std::find(forgotten.begin(), forgotten.end(), e) != forgotten.end();
  }

  asio::io_context io;
  std::shared_ptr<net::ManualClock> clock = std::make_shared<net::ManualClock>();
  std::unique_ptr<direct::SideSender> source;
  std::unique_ptr<LinkReceiver> accepted;
  std::vector<Link> links_;
  bool accept_ended = false;
  std::vector<std::pair<Udp::endpoint, Bytes>> sent;
  std::vector<Udp::endpoint> forgotten;
  std::vector<Udp::endpoint> established;
  std::map<Udp::endpoint, std::shared_ptr<test::FakeState>> stacks;
};

TEST_F(Listener, RoutesOnlyBindingRequestsWithAUsableName) {
  from(addr(1, 1), Bytes{0x16, 0xFE, 0xFD, 0, 0});  // DTLS from nobody
  from(addr(2, 1), binding(std::string(21, 'L') + ":rrrr"));
  from(addr(3, 1), binding(kLocal + ":rrr"));
  from(addr(4, 1), binding(kLocal + ":r-rr"));
  EXPECT_TRUE(stacks.empty());
  EXPECT_EQ(forgotten, (std::vector<Udp::endpoint>{addr(1, 1), addr(2, 1), addr(3, 1), addr(4, 1)}));

  // A set-up the stack refuses leaves nothing behind.
  const Udp::endpoint odd(asio::ip::make_address("169.254.3.3"), 5);
  from(odd, good_binding());
  EXPECT_TRUE(was_forgotten(odd));

  from(addr(5, 1), good_binding());
  ASSERT_TRUE(stacks.contains(addr(5, 1)));
  // The first request reaches the stack, and so does everything later from that address.
  from(addr(5, 1), Bytes{0x16, 1, 2});
  EXPECT_EQ(stacks[addr(5, 1)]->fed.size(), 2u);
  EXPECT_EQ(stacks.size(), 1u);
}

TEST_F(Listener, OneLinkOnceControlOpensAndForgottenWhenItEnds) {
  from(addr(1, 1), good_binding());
  EXPECT_TRUE(take_links().empty());
  stack_says(addr(1, 1), [](test::FakeState& s) {
    s.simple(K::DtlsConnected);
    s.open(0, "c");
  });
  EXPECT_EQ(established, std::vector<Udp::endpoint>{addr(1, 1)});
  auto links = take_links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].kind(), Link::Kind::WebRtc);
  EXPECT_EQ(peer_address(links[0]), addr(1, 1));
  EXPECT_FALSE(close_reason(links[0]));

  stack_says(addr(1, 1), [](test::FakeState& s) { s.simple(K::AssociationLost); });
  EXPECT_EQ(close_reason(links[0]), "closed by peer");
  EXPECT_TRUE(was_forgotten(addr(1, 1)));
  // The address may start again.
  from(addr(1, 1), good_binding());
  EXPECT_EQ(stacks.size(), 1u);
  EXPECT_EQ(stacks[addr(1, 1)]->fed.size(), 1u);
}

TEST_F(Listener, APeerWithoutDtlsIsGoneAfterFiveSeconds) {
  from(addr(1, 1), good_binding());
  advance(4999ms);
  EXPECT_FALSE(was_forgotten(addr(1, 1)));
  advance(1ms);
  EXPECT_TRUE(was_forgotten(addr(1, 1)));
  EXPECT_TRUE(take_links().empty());
}

TEST_F(Listener, FourHandshakesPerAddressAndAHundredAndTwentyEightPeers) {
  for (unsigned short port = 1; port <= 5; ++port) from(addr(1, port), good_binding());
  EXPECT_EQ(stacks.size(), 4u);
  EXPECT_TRUE(was_forgotten(addr(1, 5)));
  // A peer past its handshake no longer counts.
  stack_says(addr(1, 1), [](test::FakeState& s) { s.open(0, "c"); });
  from(addr(1, 6), good_binding());
  EXPECT_TRUE(stacks.contains(addr(1, 6)));

  for (int host = 2; stacks.size() < kMaxPeers; ++host) from(addr(host, 1), good_binding());
  from(addr(200, 1), good_binding());
  EXPECT_FALSE(stacks.contains(addr(200, 1)));
  EXPECT_TRUE(was_forgotten(addr(200, 1)));
  stack_says(addr(2, 1), [](test::FakeState& s) { s.simple(K::AssociationLost); });
  from(addr(200, 1), good_binding());
  EXPECT_TRUE(stacks.contains(addr(200, 1)));
}

TEST_F(Listener, ClosingTheSourceEndsEveryPeerWithRelayClosed) {
  from(addr(1, 1), good_binding());
  stack_says(addr(1, 1), [](test::FakeState& s) { s.open(0, "c"); });
  auto links = take_links();
  ASSERT_EQ(links.size(), 1u);
  source.reset();
  settle();
  EXPECT_EQ(close_reason(links[0]), "relay closed");
  // The accept queue ends with the listener.
  EXPECT_TRUE(accept_ended);
}

// The Link side over a running driver.
class RtcLinkTest : public Listener {
 protected:
  void SetUp() override {
    Listener::SetUp();
    from(peer, good_binding());
    stack_says(peer, [](test::FakeState& s) {
      s.open(0, "c");
      s.channels[2].open = true;
      s.open(2, "v");
    });
    auto links = take_links();
    ASSERT_EQ(links.size(), 1u);
    link = links[0];
  }
  template <class F>
  void run(F f) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await f();
          done = true;
        },
        asio::detached);
    settle();
    ASSERT_TRUE(done);
  }
  test::FakeState& st() { return *stacks.at(peer); }

  Udp::endpoint peer = addr(9, 9);
  Link link;
};

TEST_F(RtcLinkTest, ControlStreamOnceAndChunkedWrites) {
  run([&]() -> asio::awaitable<void> {
    auto bi = co_await link::accept_bi(link);
    EXPECT_TRUE(bi);
    auto again = co_await link::open_bi(link);
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error().text(), "connection: WebRTC connection closed");
    }
    Bytes big(16385, 'z');
    Bytes none;
    auto r1 = co_await link::write(bi->first, none);
    EXPECT_TRUE(r1);
    auto r2 = co_await link::write(bi->first, big);
    EXPECT_TRUE(r2);
    auto r3 = co_await link::finish(bi->first);
    EXPECT_TRUE(r3);
  });
  const auto& w = st().channels[0].written;
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].size(), 16385u);
  EXPECT_EQ(w[0][0], 0x00);
  EXPECT_EQ(w[1], (Bytes{0x00, 'z'}));
  EXPECT_EQ(w[2], Bytes{0x01});
}

TEST_F(RtcLinkTest, ReadingTheEndTwiceAndAResetStream) {
  std::optional<link::BiStream> bi;
  run([&]() -> asio::awaitable<void> { bi = *co_await link::accept_bi(link); });
  st().message(0, Bytes{0x00, 'h', 'i'});
  st().message(0, Bytes{0x01});
  st().open(4, "b");
  st().message(4, Bytes{0x00, 'b'});
  st().simple(K::ChannelClosed, 4);  // closed before its finish
  from(peer, Bytes(20, 0));
  run([&]() -> asio::awaitable<void> {
    auto piece = co_await link::read(bi->second, 100);
    EXPECT_EQ(piece.value(), Bytes({'h', 'i'}));
    for (int i = 0; i < 2; ++i) {
      auto end = co_await link::read(bi->second, 100);
      EXPECT_TRUE(end && !*end);
    }
    auto uni = co_await link::accept_uni(link);
    EXPECT_TRUE(uni);
    auto all = co_await link::read_to_end(*uni, 100);
    EXPECT_FALSE(all);
    if (!all) {
      EXPECT_EQ(all.error().text(), "connection: stream reset");
    }
  });
}

TEST_F(RtcLinkTest, BlobStreamsStoppedAndClose) {
  std::optional<link::SendStream> out;
  bool stopped = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await link::open_uni(link);
        EXPECT_TRUE(s);
        out = *s;
        co_await link::stopped(*out);
        stopped = true;
      },
      asio::detached);
  settle();
  st().open(1, "b");
  from(peer, Bytes(20, 0));
  ASSERT_TRUE(out);
  EXPECT_FALSE(stopped);
  st().simple(K::ChannelClosed, 1);  // the browser closes it after the finish
  from(peer, Bytes(20, 0));
  EXPECT_TRUE(stopped);
  run([&]() -> asio::awaitable<void> {
    Bytes one(1, 1);
    auto w = co_await link::write(*out, one);
    EXPECT_FALSE(w);
    co_await link::stopped(*out);  // gone: returns at once
  });

  EXPECT_TRUE(link::send_datagram(link, Bytes{7}));
  link::close(link, 4, "kicked: x");
  link::close(link, 4, "again");
  settle();
  const auto& c = st().channels[0].written;
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], (Bytes{0x02, 0, 0, 0, 4, 'k', 'i', 'c', 'k', 'e', 'd', ':', ' ', 'x'}));
  EXPECT_EQ(st().channels[2].written, std::vector<Bytes>{Bytes{7}});
  EXPECT_EQ(close_reason(link), "kicked: x");
  EXPECT_FALSE(link::send_datagram(link, Bytes{8}));
  run([&]() -> asio::awaitable<void> {
    auto d = co_await link::read_datagram(link);
    EXPECT_FALSE(d);
    auto u = co_await link::open_uni(link);
    EXPECT_FALSE(u);
  });
}

}  // namespace
}  // namespace korvan::rtc
