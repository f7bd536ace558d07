/*
 * Drives a SplitSocket over a fake inner socket and checks how it divides one UDP port: what
 * try_recv hands back goes to QUIC, and what it diverts lands in the queue that subscribe()
 * returned. A test scripts arrivals as batches, pulls them through receive(), then looks at the
 * kept bytes, the queue's size and the table of remembered peers. Time moves only when a test
 * advances the manual clock, so idle expiry needs no waiting. A subscriber has to exist before the
 * arrivals, since without one nothing is diverted.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <deque>

#include "korvan/net/direct.hpp"

namespace korvan::direct {
namespace {

using net::RecvSlot;

// One scripted datagram. A segment of 0 means it was not merged; otherwise data is several
// datagrams back to back, cut every segment bytes with a shorter last one.
struct Arrival {
  Arrival(Udp::endpoint s, Bytes d, std::size_t seg = 0, std::optional<asio::ip::address> l = {})
      : source(s), data(std::move(d)), segment(seg), local(l) {}
  Udp::endpoint source;
  Bytes data;
  std::size_t segment = 0;
  std::optional<asio::ip::address> local;
};

// An inner socket that hands out scripted batches and records sends.
class FakeSocket final : public net::DatagramSocket {
 public:
  explicit FakeSocket(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  // One entry answers one try_recv call, so two entries stand for two separate reads of the inner
  // socket.
  std::deque<std::vector<Arrival>> batches;
  std::vector<net::SendItem> sent;
  // Payloads copied during try_send, so a test can compare them after the caller's buffer is gone.
  std::vector<Bytes> sent_bytes;

  asio::any_io_executor get_executor() override { return ex_; }
  // The handler is dropped without being called: the tests call try_recv themselves and never wait
  // for readiness.
  void async_wait_readable(WaitHandler) override {}
  void async_wait_writable(WaitHandler) override {}
  // Fills the slots from the front batch, or reports would_block once the script has run out.
  // Nothing is bounds-checked: a batch may have no more arrivals than there are slots, and a
  // datagram must fit its buffer.
  expected<std::size_t, std::error_code> try_recv(std::span<RecvSlot> slots) override {
    if (batches.empty()) return unexpected(std::error_code(asio::error::would_block));
    auto batch = std::move(batches.front());
    batches.pop_front();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::copy(batch[i].data.begin(), batch[i].data.end(), slots[i].buffer.begin());
      slots[i].source = batch[i].source;
      slots[i].length = batch[i].data.size();
      // An unmerged datagram reports its whole length as the segment size, so cutting by segment
      // yields exactly one piece.
      slots[i].segment = batch[i].segment ? batch[i].segment : batch[i].data.size();
      slots[i].local = batch[i].local;
    }
    return batch.size();
  }
  expected<std::size_t, std::error_code> try_send(std::span<const net::SendItem> items) override {
    for (const auto& i : items) {
      sent.push_back(i);
      sent_bytes.emplace_back(i.data.begin(), i.data.end());
    }
    return items.size();
  }
  // A fixed address, which the debug_text check below expects to see printed.
  expected<Udp::endpoint, std::error_code> local_endpoint() const override {
    return Udp::endpoint(asio::ip::make_address("127.0.0.1"), 33700);
  }
  std::size_t max_send_segments() const override { return 1; }
  std::size_t max_recv_segments() const override { return 64; }
  bool may_fragment() const override { return false; }
  void close() override {}

 private:
  asio::any_io_executor ex_;
};

// A STUN Binding Request with no attributes: type 0x0001 in the first two bytes, length 0, and the
// magic cookie 0x2112A442 in bytes 4 to 7. The size must be at least 8, or the cookie is written
// past the end.
Bytes stun(std::size_t size = 20) {
  Bytes b(size, 0);
  b[1] = 0x01;
  b[4] = 0x21;
  b[5] = 0x12;
  b[6] = 0xA4;
  b[7] = 0x42;
  return b;
}

Udp::endpoint peer(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

class SplitSocketTest : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<FakeSocket> inner = std::make_shared<FakeSocket>(io.get_executor());
  std::shared_ptr<SplitSocket> sock = SplitSocket::create(inner);
  // Eight slots of 4096 bytes bound what one receive() may script.
  std::vector<Bytes> bufs = std::vector<Bytes>(8, Bytes(4096));
  std::vector<RecvSlot> slots;
  std::shared_ptr<korvan::ManualClock> clock = std::make_shared<korvan::ManualClock>();

  void SetUp() override {
    for (auto& b : bufs) slots.push_back(RecvSlot{b, {}, 0, 0, {}});
    // Set before any datagram arrives, so that the age of an entry is counted on the manual clock
    // from the start.
    sock->set_clock(clock);
  }

  // What QUIC keeps from one batch, as the bytes of each kept datagram.
  std::vector<Bytes> receive(std::vector<Arrival> batch) {
    inner->batches.push_back(std::move(batch));
    auto got = sock->try_recv(slots);
    std::vector<Bytes> kept;
    // When the whole batch was diverted, the socket reads on, finds the script empty and returns
    // would_block. An empty result therefore means that QUIC got nothing.
    if (!got) return kept;
    for (std::size_t i = 0; i < *got; ++i)
      kept.emplace_back(slots[i].buffer.begin(), slots[i].buffer.begin() + slots[i].length);
    return kept;
  }
};

TEST_F(SplitSocketTest, ClassifiesFirstDatagrams) {
  auto rx = sock->subscribe(512);
  Bytes no_cookie = stun();
  no_cookie[7] = 0;
  Bytes other_type = stun();
  other_type[1] = 0x03;
  // A browser back with its ClientHello after its Binding Request was answered.
  Bytes client_hello(60, 0);
  // Byte 0 is the DTLS content type, 22 for a handshake. The record header takes 13 bytes, so byte
  // 13 is the handshake message type: 1 for ClientHello, 2 for ServerHello.
  client_hello[0] = 22;
  client_hello[13] = 1;
  Bytes server_hello = client_hello;
  server_hello[13] = 2;
  struct Case {
    const char* what;
    Bytes data;
    bool diverted;
    bool remembered;
  } cases[] = {
      {"binding request of 20 bytes", stun(20), true, true},
      {"binding request of 19 bytes", stun(20), false, false},
      {"type 0x0003", other_type, false, false},
      {"no magic cookie", no_cookie, false, false},
      {"QUIC long header", Bytes(1200, 0xC3), false, false},
      {"QUIC short header", Bytes(60, 0x43), false, false},
      {"DTLS ClientHello", client_hello, true, true},
      // The rest of a handshake whose address the WebRTC side let go of.
      {"DTLS record of another handshake message", server_hello, true, false},
      {"DTLS application data", Bytes(40, 23), true, false},
  };
  cases[1].data.resize(19);
  // A fresh port for each case makes it a new peer, so an address remembered by one case cannot
  // sway the next.
  unsigned short port = 1000;
  for (auto& c : cases) {
    auto from = peer("10.0.0.1", ++port);
    auto kept = receive({{from, c.data}});
    EXPECT_EQ(kept.empty(), c.diverted) << c.what;
    EXPECT_EQ(sock->has_peer(from), c.remembered) << c.what;
  }
  // The four diverted cases: the full binding request, the ClientHello, the other handshake
  // message and the application data.
  EXPECT_EQ(rx->size(), 4u);
}

// With nobody to take diverted datagrams, even a valid binding request is kept for QUIC and its
// sender is not remembered.
TEST_F(SplitSocketTest, WithoutSubscriberEverythingGoesToQuic) {
  auto from = peer("10.0.0.1", 5000);
  EXPECT_EQ(receive({{from, stun()}}).size(), 1u);
  EXPECT_FALSE(sock->has_peer(from));
}

TEST_F(SplitSocketTest, KnownPeerStaysDivertedAndPortsAreSeparatePeers) {
  auto rx = sock->subscribe(512);
  auto a = peer("10.0.0.1", 5000);
  auto b = peer("10.0.0.1", 5001);
  Bytes dtls(100, 22);
  Bytes quic(1200, 0xC0);
  receive({{a, stun()}});
  sock->established(a);  // from here on a QUIC-looking datagram of a is a's too
  auto kept = receive({{b, quic}, {a, dtls}, {a, quic}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], quic);
  // The binding request, the DTLS record and the QUIC-looking datagram, all from a; b differs only
  // in its port and adds nothing.
  EXPECT_EQ(rx->size(), 3u);
  EXPECT_FALSE(sock->has_peer(b));
}

TEST_F(SplitSocketTest, MergedReceiveIsCutIntoSegments) {
  auto rx = sock->subscribe(512);
  auto a = peer("10.0.0.1", 5000);
  receive({{a, stun()}});
  // Takes the binding request off the queue, so that only the pieces of the merged datagram are
  // counted below.
  rx->try_recv();
  // 2900 bytes cut every 1200 give pieces of 1200, 1200 and 500.
  Bytes merged(1200 * 2 + 500, 22);
  EXPECT_TRUE(receive({{a, merged, 1200}}).empty());
  ASSERT_EQ(rx->size(), 3u);
  EXPECT_EQ(rx->try_recv()->data.size(), 1200u);
  EXPECT_EQ(rx->try_recv()->data.size(), 1200u);
  EXPECT_EQ(rx->try_recv()->data.size(), 500u);
}

// A batch that was diverted whole must not surface as a read of zero datagrams: try_recv goes on
// to the next batch within the same call.
TEST_F(SplitSocketTest, AllDivertedReceivesAgain) {
  auto rx = sock->subscribe(512);
  auto a = peer("10.0.0.1", 5000);
  inner->batches.push_back({{a, stun()}});
  inner->batches.push_back({{peer("10.0.0.2", 1), Bytes(1200, 0xC0)}});
  auto got = sock->try_recv(slots);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(slots[0].source, peer("10.0.0.2", 1));
  // Nothing left at all: the inner socket's would-block comes through.
  inner->batches.push_back({{a, stun()}});
  auto again = sock->try_recv(slots);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), asio::error::would_block);
}

// Four datagrams are diverted into a queue of two. The two that do not fit are lost, not handed to
// QUIC, which could make nothing of them.
TEST_F(SplitSocketTest, FullQueueDropsWithoutFallingBackToQuic) {
  auto rx = sock->subscribe(2);
  auto a = peer("10.0.0.1", 5000);
  Bytes dtls(50, 23);
  EXPECT_TRUE(receive({{a, stun()}, {a, dtls}, {a, dtls}, {a, dtls}}).empty());
  EXPECT_EQ(rx->size(), 2u);
}

// The table holds 256 peers. The clock stands still, so no entry is idle and the 257th binding
// request goes to QUIC unremembered, until forget() frees a place.
TEST_F(SplitSocketTest, TableCapAndForget) {
  auto rx = sock->subscribe(1024);
  for (unsigned short p = 1; p <= 256; ++p) receive({{peer("10.0.1.1", p), stun()}});
  EXPECT_EQ(sock->peer_count(), 256u);
  auto late = peer("10.0.2.2", 9);
  EXPECT_EQ(receive({{late, stun()}}).size(), 1u);
  EXPECT_FALSE(sock->has_peer(late));
  sock->forget(peer("10.0.1.1", 7));
  EXPECT_TRUE(receive({{late, stun()}}).empty());
  EXPECT_TRUE(sock->has_peer(late));
}

TEST_F(SplitSocketTest, IdleEntriesAreForgotten) {
  auto rx = sock->subscribe(1024);
  auto a = peer("10.0.0.1", 5000);
  auto b = peer("10.0.0.2", 5000);
  receive({{a, stun()}, {b, stun()}});
  sock->established(b);
  // The send at 20 s renews b, which is established. At 31 s, a has been idle for 31 s and is
  // dropped, while b has been idle for only 11 s and stays.
  clock->advance(std::chrono::seconds(20));
  ASSERT_TRUE(sock->send_to(b, Bytes{1}));  // the WebRTC side still uses b
  // QUIC-looking traffic does not keep an entry alive.
  receive({{a, Bytes(1200, 0xC0)}});
  clock->advance(std::chrono::seconds(11));
  auto kept = receive({{a, Bytes(1200, 0xC0)}, {b, Bytes(40, 23)}});
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_FALSE(sock->has_peer(a));
  EXPECT_TRUE(sock->has_peer(b));
  // A full table makes room from idle entries.
  for (unsigned short p = 1; p <= 255; ++p) receive({{peer("10.0.1.1", p), stun()}});
  EXPECT_EQ(sock->peer_count(), 256u);
  // Now b and the 255 others are all past the idle time. The request from c clears them together,
  // which leaves c as the only entry.
  clock->advance(std::chrono::seconds(31));
  auto c = peer("10.0.3.3", 1);
  EXPECT_TRUE(receive({{c, stun()}}).empty());
  EXPECT_EQ(sock->peer_count(), 1u);
}

TEST_F(SplitSocketTest, SpoofedBindingRequestCannotTakeAQuicPeer) {
  auto rx = sock->subscribe(512);
  auto client = peer("10.0.0.9", 40000);
  // The check is asked about the sender, and a yes outranks the binding request: both datagrams
  // stay with QUIC.
  sock->set_quic_peer_check([&](const Udp::endpoint& e) { return e == client; });
  auto kept = receive({{client, stun()}, {client, Bytes(1200, 0x40)}});
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_FALSE(sock->has_peer(client));
  EXPECT_EQ(rx->size(), 0u);
}

TEST_F(SplitSocketTest, ForgedBindingRequestsNeverHoldAQuicClientBack) {
  auto rx = sock->subscribe(512);
  auto spoofed = peer("10.0.0.9", 40000);
  // Captured by reference, so the check starts saying yes in the middle of the loop. The first
  // Initial, at tick 100, has to get through while the check still says no and the forged requests
  // have the address remembered.
  bool live = false;
  sock->set_quic_peer_check([&](const Udp::endpoint& e) { return live && e == spoofed; });
  const Bytes initial(1200, 0xC3);
  const Bytes short_header(60, 0x45);
  int to_quic = 0;
  // Every 100 ms for 5 minutes; the real client at that address starts 10 s in.
  for (int tick = 0; tick < 3000; ++tick) {
    receive({{spoofed, stun()}});
    if (tick >= 100 && tick % 10 == 0) {
      auto kept = receive({{spoofed, tick == 100 ? initial : short_header}});
      ASSERT_EQ(kept.size(), 1u) << tick;
      ++to_quic;
      live = true;  // the handshake went through at once
    }
    clock->advance(std::chrono::milliseconds(100));
  }
  // Ticks 100, 110 and so on up to 2990 make 290 datagrams, one a second.
  EXPECT_EQ(to_quic, 290);
  EXPECT_FALSE(sock->has_peer(spoofed));
  // Requests alone never outlive the idle time either.
  auto other = peer("10.0.0.10", 1);
  receive({{other, stun()}});
  // Unlike b in the idle test, this peer is never established, so neither its DTLS records nor the
  // sends to it renew the entry: 40 s after its single request it is gone.
  for (int i = 0; i < 40; ++i) {
    clock->advance(std::chrono::seconds(1));
    receive({{other, Bytes(40, 23)}});
    (void)sock->send_to(other, Bytes{1});
  }
  receive({{other, Bytes(40, 23)}});
  EXPECT_FALSE(sock->has_peer(other));
}

TEST_F(SplitSocketTest, ABrowserPastDtlsStaysWhileItTalks) {
  auto rx = sock->subscribe(4096);
  auto browser = peer("10.0.0.7", 5555);
  receive({{browser, stun()}});
  sock->established(browser);
  for (int i = 0; i < 120; ++i) {
    clock->advance(std::chrono::seconds(1));
    // DTLS and a byte that QUIC would read as a short header: both stay ours.
    EXPECT_TRUE(receive({{browser, Bytes(40, 23)}, {browser, Bytes(40, 0x45)}}).empty()) << i;
  }
  clock->advance(std::chrono::seconds(30));
  EXPECT_TRUE(receive({{browser, Bytes(40, 23)}}).empty());
  // The datagram that follows starts with 0x45 because a DTLS record is diverted even from an
  // address that is not remembered, and so could not show that the entry has gone.
  clock->advance(std::chrono::seconds(31));
  // Forgotten: what would be QUIC is QUIC's again.
  EXPECT_EQ(receive({{browser, Bytes(40, 0x45)}}).size(), 1u);
  EXPECT_FALSE(sock->has_peer(browser));
}

TEST_F(SplitSocketTest, SendLeavesFromTheLatestLocalAddress) {
  auto rx = sock->subscribe(512);
  auto a = peer("10.0.0.1", 5000);
  receive({{a, stun(), 0, asio::ip::make_address("192.168.1.5")}});
  ASSERT_TRUE(sock->send_to(a, Bytes{1, 2, 3}));
  receive({{a, Bytes(30, 22), 0, asio::ip::make_address("192.168.2.5")}});
  ASSERT_TRUE(sock->send_to(a, Bytes{4}));
  ASSERT_EQ(inner->sent.size(), 2u);
  EXPECT_EQ(inner->sent[0].local, asio::ip::make_address("192.168.1.5"));
  EXPECT_EQ(inner->sent[1].local, asio::ip::make_address("192.168.2.5"));
  EXPECT_EQ(inner->sent_bytes[0], (Bytes{1, 2, 3}));
}

TEST_F(SplitSocketTest, ResubscribeEndsTheOldReceiverOnceDrained) {
  auto first = sock->subscribe(512);
  auto a = peer("10.0.0.1", 5000);
  receive({{a, stun()}});
  auto second = sock->subscribe(512);
  receive({{a, Bytes(30, 22)}});
  EXPECT_EQ(second->size(), 1u);
  EXPECT_TRUE(sock->has_peer(a));  // the table is kept
  std::vector<bool> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got.push_back((co_await first->recv()).has_value());
        got.push_back((co_await first->recv()).has_value());
      },
      asio::detached);
  io.run();
  // The old receiver still yields the request queued before the second subscribe, then ends; the
  // later record went to the second receiver alone.
  EXPECT_EQ(got, (std::vector<bool>{true, false}));
}

TEST_F(SplitSocketTest, WeakFunctionsOutliveTheSocket) {
  auto send = sock->weak_sender();
  auto forget = sock->weak_forgetter();
  EXPECT_EQ(sock->debug_text(), "SplitSocket { local: Some(127.0.0.1:33700), .. }");
  // Drops the fixture's handle on the split socket. The fixture still holds the inner one, so it
  // can be seen that the late send reached nothing.
  sock.reset();
  send(peer("10.0.0.1", 1), Bytes{1});
  forget(peer("10.0.0.1", 1));
  EXPECT_TRUE(inner->sent.empty());
}

TEST(StunTest, BindingRequestTest) {
  EXPECT_TRUE(is_stun_binding_request(stun()));
  // The length is right, but the type and the magic cookie are both zero.
  EXPECT_FALSE(is_stun_binding_request(Bytes(20, 0)));
}

}  // namespace
}  // namespace korvan::direct
