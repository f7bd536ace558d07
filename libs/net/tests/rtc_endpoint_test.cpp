// The listener with scripted stacks on a manual clock: stateless answers to
// Binding Requests, the DTLS cookie before any peer, routing, the peer
// limits, the accept queue, and the WebRTC kind of Link over a running driver.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <thread>

#include "korvan/net/quic.hpp"
#include "rtc/dtls.hpp"
#include "rtc/endpoint.hpp"
#include "rtc/stun.hpp"
#include "rtc_fake_stack.hpp"

namespace korvan::rtc {
namespace {

using namespace std::chrono_literals;
using K = StackEvent::Kind;

// A Binding Request as a browser sends it: its integrity under our fragment,
// which is also our password.
Bytes binding(std::string_view username, std::uint8_t tid = 1) {
  const auto local = username.substr(0, username.find(':'));
  stun::TransactionId t{};
  t.fill(tid);
  return stun::encode(stun::kBindingRequest, t, {{stun::kUsername, Bytes(username.begin(), username.end())}}, local);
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
    accept_sender = links.sender;
    StackFactory factory = [this](const PeerConfig& c, const Udp::endpoint& remote, TimePoint, asio::any_io_executor,
                                  std::function<void()>) -> expected<std::unique_ptr<Stack>, std::string> {
      ++made;
      if (auto e = host_candidate_error(remote.address())) return unexpected(*e);
      // Only a proven address makes a stack; it learns our fragment later.
      EXPECT_TRUE(c.cookie);
      EXPECT_TRUE(c.local_ufrag.empty());
      auto st = std::make_shared<test::FakeState>();
      stacks[remote] = st;
      return std::unique_ptr<Stack>(std::make_unique<test::FakeStack>(st));
    };
    asio::co_spawn(io, run_endpoint(std::move(config), std::move(links.sender), factory), asio::detached);
    if (taking)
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
    if (!io_owner) return;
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
  // What the listener sent to `to` since the last call.
  std::vector<Bytes> sent_to(const Udp::endpoint& to) {
    std::vector<Bytes> out;
    std::erase_if(sent, [&](const auto& p) {
      if (p.first != to) return false;
      out.push_back(p.second);
      return true;
    });
    return out;
  }
  // A browser at `e` the way it comes: a Binding Request answered, a
  // ClientHello answered with a cookie, the ClientHello again with it.
  void join(const Udp::endpoint& e, const std::optional<Udp::endpoint>& cookie_from = std::nullopt) {
    from(e, good_binding());
    ASSERT_EQ(sent_to(e).size(), 1u);
    auto d = Dtls::create(Dtls::Role::Client, browser_cert.cert_der, browser_cert.key_der.span());
    ASSERT_TRUE(d);
    auto hello = (*d)->take_output();
    ASSERT_TRUE(hello);
    const auto asker = cookie_from.value_or(e);
    const int before = made;
    from(asker, *hello);
    auto verify = sent_to(asker);
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(made, before) << "a stack before the cookie";
    (*d)->receive(verify[0]);
    auto again = (*d)->take_output();
    ASSERT_TRUE(again);
    // Both were answered and forgotten; what counts is what the cookie brings.
    std::erase(forgotten, e);
    std::erase(forgotten, asker);
    from(e, *again);
    browsers[e] = std::move(*d);
  }
  bool was_forgotten(const Udp::endpoint& e) const {
    return std::find(forgotten.begin(), forgotten.end(), e) != forgotten.end();
  }

  std::unique_ptr<asio::io_context> io_owner = std::make_unique<asio::io_context>();
  asio::io_context& io = *io_owner;
  std::shared_ptr<korvan::ManualClock> clock = std::make_shared<korvan::ManualClock>();
  std::unique_ptr<direct::SideSender> source;
  bool taking = true;  // whether an accept loop takes the links
  std::unique_ptr<LinkReceiver> accepted;
  std::weak_ptr<LinkSender> accept_sender;
  std::vector<Link> links_;
  bool accept_ended = false;
  std::vector<std::pair<Udp::endpoint, Bytes>> sent;
  std::vector<Udp::endpoint> forgotten;
  std::vector<Udp::endpoint> established;
  std::map<Udp::endpoint, std::shared_ptr<test::FakeState>> stacks;
  http::BrowserCert browser_cert = *http::make_cert(identity::Identity::generate(), 1'800'000'000, http::kWebValidity);
  std::map<Udp::endpoint, std::unique_ptr<Dtls>> browsers;
  int made = 0;  // stacks the factory was asked for
};

TEST_F(Listener, BindingRequestsAreAnsweredAndForgottenAndOnlyACookieMakesAPeer) {
  struct Case {
    const char* what;
    Bytes data;
    bool answered;
  } cases[] = {
      {"a usable name", good_binding(), true},
      {"our fragment of 21 characters", binding(std::string(21, 'L') + ":rrrr"), false},
      {"theirs of 3", binding(kLocal + ":rrr"), false},
      {"a hyphen in theirs", binding(kLocal + ":r-rr"), false},
      {"no integrity", binding(kLocal + ":rrrr"), false},
      {"DTLS that is no ClientHello", Bytes{0x16, 0xFE, 0xFD, 0, 0}, false},
  };
  cases[4].data.resize(cases[4].data.size() - 32);  // cut MESSAGE-INTEGRITY and FINGERPRINT
  cases[4].data[3] = static_cast<std::uint8_t>(cases[4].data.size() - 20);
  int host = 0;
  for (auto& c : cases) {
    const auto at = addr(++host, 1);
    from(at, c.data);
    auto answers = sent_to(at);
    EXPECT_EQ(answers.size(), c.answered ? 1u : 0u) << c.what;
    if (c.answered && !answers.empty()) {
      auto m = stun::parse(answers[0]);
      ASSERT_TRUE(m) << c.what;
      EXPECT_EQ(m->type, stun::kBindingSuccess) << c.what;
      EXPECT_TRUE(stun::integrity_ok(answers[0], *m, as_bytes(std::string_view(kLocal)))) << c.what;
      EXPECT_EQ(stun::xor_mapped_address(*m), at) << c.what;
    }
    EXPECT_TRUE(was_forgotten(at)) << c.what;
  }
  EXPECT_TRUE(stacks.empty());

  // A cookie made for another address proves nothing.
  join(addr(20, 1), addr(21, 1));
  EXPECT_FALSE(stacks.contains(addr(20, 1)));
  EXPECT_EQ(sent_to(addr(20, 1)).size(), 1u) << "a new cookie";

  // A set-up the stack refuses leaves nothing behind.
  const Udp::endpoint odd(asio::ip::make_address("169.254.3.3"), 5);
  join(odd);
  EXPECT_TRUE(was_forgotten(odd));
  EXPECT_FALSE(stacks.contains(odd));

  join(addr(30, 1));
  ASSERT_TRUE(stacks.contains(addr(30, 1)));
  // The ClientHello with the cookie reaches the stack, and so does everything later.
  from(addr(30, 1), good_binding());
  EXPECT_EQ(stacks[addr(30, 1)]->fed.size(), 2u);
  EXPECT_EQ(stacks.size(), 1u);
}

TEST_F(Listener, TwoHundredSpoofedBindingRequestsLeaveRoomForARealBrowser) {
  for (int i = 0; i < 200; ++i)
    from(Udp::endpoint(asio::ip::make_address("10.7." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250)),
                       40000),
         good_binding());
  EXPECT_EQ(sent.size(), 200u) << "each answered";
  EXPECT_TRUE(stacks.empty());
  EXPECT_EQ(forgotten.size(), 200u);
  sent.clear();
  join(addr(1, 1));
  ASSERT_TRUE(stacks.contains(addr(1, 1)));
  stack_says(addr(1, 1), [](test::FakeState& s) {
    s.simple(K::DtlsConnected);
    s.open(0, "c");
  });
  auto links = take_links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(peer_address(links[0]), addr(1, 1));
}

TEST_F(Listener, OneLinkOnceControlOpensAndForgottenWhenItEnds) {
  join(addr(1, 1));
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
  join(addr(1, 1));
  EXPECT_EQ(stacks.size(), 1u);
  EXPECT_EQ(stacks[addr(1, 1)]->fed.size(), 1u);
}

TEST_F(Listener, AnUnfinishedPeerIsGoneAfterItsHandshakeTime) {
  join(addr(1, 1));
  ASSERT_TRUE(stacks.contains(addr(1, 1)));
  advance(std::chrono::duration_cast<std::chrono::milliseconds>(kHandshakeTimeout) - 1ms);
  EXPECT_FALSE(was_forgotten(addr(1, 1)));
  advance(1ms);
  EXPECT_TRUE(was_forgotten(addr(1, 1)));
  EXPECT_TRUE(take_links().empty());
}

TEST_F(Listener, FourHandshakesPerAddressAndAHundredAndTwentyEightPeers) {
  for (unsigned short port = 1; port <= 5; ++port) join(addr(1, port));
  EXPECT_EQ(stacks.size(), 4u);
  EXPECT_TRUE(was_forgotten(addr(1, 5)));
  // A peer past its handshake no longer counts.
  stack_says(addr(1, 1), [](test::FakeState& s) { s.open(0, "c"); });
  join(addr(1, 6));
  EXPECT_TRUE(stacks.contains(addr(1, 6)));

  for (int host = 2; stacks.size() < kMaxPeers; ++host) join(addr(host, 1));
  join(addr(200, 1));
  EXPECT_FALSE(stacks.contains(addr(200, 1)));
  EXPECT_TRUE(was_forgotten(addr(200, 1)));
  stack_says(addr(2, 1), [](test::FakeState& s) { s.simple(K::AssociationLost); });
  join(addr(200, 1));
  EXPECT_TRUE(stacks.contains(addr(200, 1)));
}

TEST_F(Listener, ClosingTheSourceEndsEveryPeerWithRelayClosed) {
  join(addr(1, 1));
  stack_says(addr(1, 1), [](test::FakeState& s) { s.open(0, "c"); });
  auto links = take_links();
  ASSERT_EQ(links.size(), 1u);
  source.reset();
  settle();
  EXPECT_EQ(close_reason(links[0]), "relay closed");
  // The accept queue ends with the listener.
  EXPECT_TRUE(accept_ended);
}

// The runtime goes with a browser's link open and callbacks parked on it,
// each holding the link, and the listener waiting on its source; the link's
// handles go after the stop, when nothing runs any more, and the source and
// the accept queue after the runtime. What was parked goes with the runtime
// (under LeakSanitizer nothing leaks, under AddressSanitizer nothing touches
// the freed runtime).
TEST_F(Listener, ARuntimeThatGoesWithCallbacksParkedOnALinkLetsGoOfThem) {
  join(addr(1, 1));
  stack_says(addr(1, 1), [](test::FakeState& s) {
    s.open(0, "c");
    s.channels[2].open = true;
    s.open(2, "v");
  });
  auto links = take_links();
  ASSERT_EQ(links.size(), 1u);
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> parked = sentinel;
  const auto ex = io.get_executor();
  link::watch_uni(links[0], ex, [l = links[0], sentinel](link::Result<link::RecvStream>) {});
  link::watch_datagrams(links[0], ex, [l = links[0], sentinel](link::Result<Bytes>) {});
  settle();
  io.stop();
  links.clear();
  sentinel.reset();
  EXPECT_FALSE(parked.expired());
  io_owner.reset();
  EXPECT_TRUE(parked.expired()) << "the parked callbacks outlived their runtime";
}

// A listener whose links nobody takes.
class UntakenListener : public Listener {
 protected:
  UntakenListener() { taking = false; }
};

// The runtime goes with the accept queue full and a peer's task waiting for
// room on it, which holds the queue and its link; the queue's reader is
// dropped after the runtime. The waiting peer and the links queued go with
// the runtime (under LeakSanitizer nothing leaks), and the reader's drop
// touches nothing of it (under AddressSanitizer).
TEST_F(UntakenListener, ARuntimeThatGoesWithTheAcceptQueueFullLetsGoOfTheWaitingPeer) {
  for (int host = 1; host <= static_cast<int>(kAcceptQueue) + 1; ++host) {
    join(addr(host, 1));
    stack_says(addr(host, 1), [](test::FakeState& s) {
      s.simple(K::DtlsConnected);
      s.open(0, "c");
    });
  }
  ASSERT_EQ(established.size(), kAcceptQueue + 1);
  io.stop();
  EXPECT_FALSE(accept_sender.expired());
  io_owner.reset();
  EXPECT_TRUE(accept_sender.expired()) << "a peer waiting on the full accept queue outlived its runtime";
  accepted.reset();
}

// The Link side over a running driver.
class RtcLinkTest : public Listener {
 protected:
  void SetUp() override {
    Listener::SetUp();
    join(peer);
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

namespace korvan::rtc {
namespace {

// A plain socket on a loopback address of its own, waiting at most 2 s.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(const std::string& ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(asio::ip::make_address_v4(ip).to_uint());
    const timeval wait{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof(self)) == 0;
  }
  ~LoopbackPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool send(const Udp::endpoint& to, ByteSpan d) const {
    return ok_ && ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(to.data()), to.size()) >= 0;
  }
  std::optional<Bytes> receive() const {
    std::array<std::uint8_t, 2048> buf;
    const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    return Bytes(buf.begin(), buf.begin() + n);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// On the server's shared port over loopback: 200 Binding Requests from 200
// addresses that never answer keep nothing, and a real browser after them
// gets its answer, its cookie and a whole DTLS handshake.
TEST(RtcSharedPort, TwoHundredSpoofedBindingRequestsThenARealBrowserCompletesDtls) {
  auto id = identity::Identity::generate();
  auto cert = http::make_cert(identity::Identity::generate(), 1'800'000'000, http::kWebValidity);
  ASSERT_TRUE(cert);
  asio::io_context server_io;
  auto work = asio::make_work_guard(server_io);
  auto split = quic::server_endpoint_split(server_io.get_executor(), id,
                                           Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(split);
  const auto at = split->endpoint.local_endpoint();
  ListenerConfig lc;
  lc.cert = std::make_shared<const http::BrowserCert>(std::move(*cert));
  lc.local = at;
  lc.source = split->socket->subscribe(512);
  lc.transmit = split->socket->weak_sender();
  lc.forget = split->socket->weak_forgetter();
  lc.established = split->socket->weak_establisher();
  auto links = start_listener(server_io.get_executor(), std::move(lc));
  std::thread server_thread([&] { server_io.run(); });
  [&] {
    for (int i = 0; i < 200; ++i) {
      LoopbackPeer spoofed("127.0." + std::to_string(1 + i / 100) + "." + std::to_string(1 + i % 100));
      ASSERT_TRUE(spoofed.send(at, good_binding()));
    }
    LoopbackPeer browser("127.0.9.9");
    ASSERT_TRUE(browser.send(at, good_binding()));
    // Answers to the spoofed addresses went elsewhere; this one is ours.
    auto answer = browser.receive();
    ASSERT_TRUE(answer);
    auto m = stun::parse(*answer);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, stun::kBindingSuccess);

    auto browser_cert = http::make_cert(identity::Identity::generate(), 1'800'000'000, http::kWebValidity);
    ASSERT_TRUE(browser_cert);
    auto dtls = Dtls::create(Dtls::Role::Client, browser_cert->cert_der, browser_cert->key_der.span());
    ASSERT_TRUE(dtls);
    auto& d = **dtls;
    for (int flights = 0; flights < 8 && !d.connected(); ++flights) {
      while (auto out = d.take_output()) ASSERT_TRUE(browser.send(at, *out));
      auto in = browser.receive();
      ASSERT_TRUE(in) << "no answer to flight " << flights;
      d.receive(*in);
    }
    EXPECT_TRUE(d.connected()) << d.error();
    // The peer answers later checks under the fragment it learned.
    ASSERT_TRUE(browser.send(at, binding(kLocal + ":rrrr", 2)));
    std::optional<Bytes> check;
    for (int i = 0; i < 8 && !(check && (*check)[0] <= 1); ++i) check = browser.receive();
    ASSERT_TRUE(check);
    auto again = stun::parse(*check);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->type, stun::kBindingSuccess);
  }();
  // A new subscription ends the listener's source, and with it every peer.
  std::promise<void> ended;
  asio::co_spawn(
      server_io,
      [&]() -> asio::awaitable<void> {
        while (co_await links->recv()) {
        }
        ended.set_value();
      },
      asio::detached);
  auto unused = split->socket->subscribe(1);
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  split->endpoint = quic::ServerEndpoint();
  work.reset();
  server_io.stop();
  server_thread.join();
}

}  // namespace
}  // namespace korvan::rtc
