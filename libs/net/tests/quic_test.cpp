#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/net/udp_socket.hpp"
#include "korvan/testing/loop.hpp"

namespace korvan::quic {
namespace {

using namespace std::chrono_literals;
using link::LinkError;
using test::run_loop;
using net::DatagramSocket;
using net::RecvSlot;
using net::SendItem;
using net::UdpSocket;

const Udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

struct Served {
  ServerEndpoint ep;
  Udp::endpoint addr;
};

Served serve(const asio::any_io_executor& ex, const identity::Identity& id, ServerOptions o = {}) {
  auto ep = server_endpoint(ex, id, kLoopback, std::move(o));
  EXPECT_TRUE(ep) << (ep ? "" : ep.error().text());
  auto addr = ep->local_endpoint();
  return {std::move(*ep), addr};
}

// Moves the clock in small steps and lets the packets of each step cross.
asio::awaitable<void> advance(korvan::ManualClock& clock, std::chrono::milliseconds d) {
  constexpr auto kStep = 1ms;
  for (auto t = 0ms; t < d; t += kStep) {
    clock.advance(kStep);
    co_await test::settle();
  }
}

// Accepts connections and keeps them until the test ends.
asio::awaitable<void> keep_accepting(ServerEndpoint& ep, std::vector<Link>& links) {
  for (;;) {
    auto l = co_await ep.accept();
    if (!l) co_return;
    links.push_back(*l);
  }
}

TEST(QuicConnect, PinningOutcomes) {
  auto id = identity::Identity::generate();
  auto other = identity::Identity::generate();
  const std::string fp = identity::fingerprint(id.public_key());
  std::string lower = fp;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::optional<std::string> expected;
    bool ok;
  } cases[] = {
      {"first contact", std::nullopt, true},
      {"right fingerprint", fp, true},
      {"another key", identity::fingerprint(other.public_key()), false},
      {"short fingerprint", fp.substr(0, 10), false},
      {"lower case", lower, false},
  };
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex, id);
    std::vector<Link> server_links;
    asio::co_spawn(ex, keep_accepting(s.ep, server_links), asio::detached);
    for (const auto& c : cases) {
      auto r = co_await connect(s.addr, c.expected);
      if (c.ok) {
        EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().text());
        if (r) {
          EXPECT_EQ(r->server_key.bytes(), id.public_key()) << c.what;
        }
      } else {
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, LinkError::Kind::ServerKeyChanged) << c.what << ": " << r.error().text();
        EXPECT_EQ(r.error().expected, *c.expected) << c.what;
        EXPECT_EQ(r.error().actual, fp) << c.what;
        EXPECT_EQ(r.error().text(),
                  "the server key has changed (expected " + *c.expected + ", got " + fp + ")");
      }
    }
    s.ep.close(0, std::string_view("done"));
  });
}

// A certificate and key of another kind than Ed25519.
ServerCert ecdsa_cert() {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial[] = {1};
  gnutls_x509_crt_set_serial(crt, serial, 1);
  gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 100);
  gnutls_x509_crt_set_expiration_time(crt, std::time(nullptr) + 100000);
  gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "korvan", 6, GNUTLS_FSAN_SET);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t c, k;
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &c);
  gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &k);
  ServerCert out;
  out.cert_der.assign(c.data, c.data + c.size);
  out.pkcs8_der.assign(k.data, k.data + k.size);
  gnutls_free(c.data);
  gnutls_free(k.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

TEST(QuicConnect, CertificateKeyMustBeEd25519) {
  auto ecdsa = ecdsa_cert();
  EXPECT_FALSE(cert_identity_key(ecdsa.cert_der));
  EXPECT_FALSE(cert_identity_key(Bytes{1, 2, 3}));
  auto id = identity::Identity::generate();
  auto ours = server_cert(id);
  ASSERT_TRUE(ours);
  auto key = cert_identity_key(ours->cert_der);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->bytes(), id.public_key());
  // Made afresh on every start, with the same key.
  auto again = server_cert(id);
  EXPECT_NE(again->cert_der, ours->cert_der);
  EXPECT_EQ(cert_identity_key(again->cert_der)->bytes(), id.public_key());

  PinnedServerKey pin(identity::fingerprint(identity::Identity::generate().public_key()));
  EXPECT_EQ(pin.check_certificate(ecdsa.cert_der), PinnedServerKey::Verdict::BadEncoding);
  EXPECT_FALSE(pin.seen());
  EXPECT_EQ(pin.check_certificate(ours->cert_der), PinnedServerKey::Verdict::KeyChanged);
  EXPECT_EQ(pin.seen()->bytes(), id.public_key());

  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto tls = server_config(ecdsa.cert_der, ecdsa.pkcs8_der);
    EXPECT_TRUE(tls);
    auto sock = UdpSocket::bind(ex, kLoopback);
    auto addr = (*sock)->local_endpoint().value();
    auto ep = server_endpoint_on(*sock, *tls);
    std::vector<Link> links;
    asio::co_spawn(ex, keep_accepting(ep, links), asio::detached);
    for (auto expected : {std::optional<std::string>(), std::optional<std::string>(std::string(32, 'A'))}) {
      auto r = co_await connect(addr, expected);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, LinkError::Kind::Connect) << r.error().text();
      EXPECT_TRUE(r.error().actual.empty());
    }
    ep.close(0, std::string_view("done"));
  });
}

TEST(QuicConnect, OtherApplicationProtocolIsNotServed) {
  auto id = identity::Identity::generate();
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex, id);
    std::vector<Link> links;
    asio::co_spawn(ex, keep_accepting(s.ep, links), asio::detached);
    ClientOptions o;
    o.alpn = "h3";
    auto r = co_await connect(s.addr, std::nullopt, o);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LinkError::Kind::Connect) << r.error().text();
    EXPECT_TRUE(links.empty());
    s.ep.close(0, std::string_view("done"));
  });
}

TEST(QuicConnect, ExporterAgreesAtBothEndsAndDiffersPerConnection) {
  auto id = identity::Identity::generate();
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex, id);
    std::vector<std::array<std::uint8_t, 32>> client_side;
    for (int i = 0; i < 2; ++i) {
      auto c = co_await connect(s.addr, identity::fingerprint(id.public_key()));
      EXPECT_TRUE(c);
      auto server_link = co_await s.ep.accept();
      EXPECT_TRUE(server_link);
      auto a = tls::auth_exporter(c->link);
      auto b = tls::auth_exporter(*server_link);
      EXPECT_TRUE(a && b);
      EXPECT_EQ(*a, *b);
      client_side.push_back(*a);
    }
    EXPECT_NE(client_side[0], client_side[1]);
    s.ep.close(0, std::string_view("done"));
  });
}

TEST(QuicConnect, RetryWhenTheServerValidatesAddresses) {
  auto id = identity::Identity::generate();
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ServerOptions o;
    o.require_address_validation = true;
    auto s = serve(ex, id, o);
    auto c = co_await connect(s.addr, std::nullopt);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    auto l = co_await s.ep.accept();
    EXPECT_TRUE(l);
    s.ep.close(0, std::string_view("done"));
  });
}

TEST(QuicLink, IdleTimeoutClosesASilentConnectionAndKeepAliveKeepsOneOpen) {
  auto id = identity::Identity::generate();
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clock = std::make_shared<korvan::ManualClock>();
    ServerOptions so;
    so.transport.idle_timeout = 400ms;
    so.transport.keep_alive = 0ms;
    so.clock = clock;
    auto s = serve(ex, id, so);
    ClientOptions silent;
    silent.transport.idle_timeout = 400ms;
    silent.transport.keep_alive = 0ms;
    silent.clock = clock;
    ClientOptions alive = silent;
    alive.transport.keep_alive = 100ms;
    auto a = co_await connect(s.addr, std::nullopt, silent);
    auto b = co_await connect(s.addr, std::nullopt, alive);
    EXPECT_TRUE(a && b);
    co_await advance(*clock, 1200ms);
    EXPECT_EQ(link::close_reason(a->link), std::optional<std::string>(std::string("timed out")));
    EXPECT_FALSE(link::close_reason(b->link));
    auto d = co_await link::read_datagram(a->link);
    CO_ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), std::string("connection: timed out"));
    s.ep.close(0, std::string_view("done"));
  });
}

TEST(QuicLink, DatagramsUpToTheLimitBothWays) {
  auto id = identity::Identity::generate();
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex, id);
    auto c = co_await connect(s.addr, std::nullopt);
    auto sl = co_await s.ep.accept();
    EXPECT_TRUE(c && sl);
    for (auto [from, to] : {std::pair{c->link, *sl}, std::pair{*sl, c->link}}) {
      const std::size_t max = link::max_datagram_size(from);
      EXPECT_GE(max, 1100u);
      EXPECT_TRUE(link::send_datagram(from, Bytes(max, 7)));
      auto big = link::send_datagram(from, Bytes(max + 1, 7));
      CO_ASSERT_FALSE(big);
      EXPECT_EQ(big.error().text(), std::string("connection: datagram too large"));
      EXPECT_TRUE(link::send_datagram(from, Bytes(120, 1)));
      auto d1 = co_await link::read_datagram(to);
      auto d2 = co_await link::read_datagram(to);
      EXPECT_TRUE(d1 && d2);
      EXPECT_EQ(d1->size() + d2->size(), max + 120);
    }
    s.ep.close(0, std::string_view("done"));
  });
}

// A UDP socket that counts segmented sends, can hide its segmentation, and
// can lose what it sends.
class SegmentCountingSocket final : public DatagramSocket {
 public:
  SegmentCountingSocket(std::shared_ptr<UdpSocket> inner, bool segments)
      : inner_(std::move(inner)), segments_(segments) {}
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  void async_wait_readable(WaitHandler done) override { inner_->async_wait_readable(std::move(done)); }
  void async_wait_writable(WaitHandler done) override { inner_->async_wait_writable(std::move(done)); }
  expected<std::size_t, std::error_code> try_recv(std::span<RecvSlot> slots) override {
    auto r = inner_->try_recv(slots);
    if (r)
      for (std::size_t i = 0; i < *r; ++i)
        received += slots[i].segment > 0 ? (slots[i].length + slots[i].segment - 1) / slots[i].segment : 1;
    return r;
  }
  expected<std::size_t, std::error_code> try_send(std::span<const SendItem> items) override {
    if (drop) return items.size();
    auto r = inner_->try_send(items);
    if (r)
      for (std::size_t i = 0; i < *r; ++i) segmented += items[i].segment > 0 ? 1 : 0;
    return r;
  }
  expected<Udp::endpoint, std::error_code> local_endpoint() const override { return inner_->local_endpoint(); }
  std::size_t max_send_segments() const override { return segments_ ? inner_->max_send_segments() : 1; }
  std::size_t max_recv_segments() const override { return inner_->max_recv_segments(); }
  bool may_fragment() const override { return false; }
  void close() override { inner_->close(); }

  std::size_t segmented = 0;  // sends of several packets at once
  std::size_t received = 0;   // packets read
  bool drop = false;

 private:
  std::shared_ptr<UdpSocket> inner_;
  bool segments_;
};

// A server configuration under the certificate of a new identity.
expected<std::shared_ptr<ServerTls>, LinkError> fresh_server_tls() {
  auto cert = server_cert(identity::Identity::generate());
  if (!cert) return unexpected(cert.error());
  return server_config(cert->cert_der, cert->pkcs8_der);
}

TEST(QuicLink, DatagramBurstsArriveWholeWithAndWithoutSegmentedSends) {
  auto id = identity::Identity::generate();
  auto cert = server_cert(id);
  ASSERT_TRUE(cert);
  auto tls = server_config(cert->cert_der, cert->pkcs8_der);
  ASSERT_TRUE(tls);
  for (const bool segments : {true, false}) {
    SCOPED_TRACE(segments ? "segmented sends" : "one packet per send");
    run_loop([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto udp = UdpSocket::bind(ex, kLoopback);
      CO_ASSERT_TRUE(udp);
      const bool kernel_segments = (*udp)->max_send_segments() > 1;
      auto sock = std::make_shared<SegmentCountingSocket>(*udp, segments);
      auto ep = server_endpoint_on(sock, *tls);
      auto c = co_await connect(ep.local_endpoint(), std::nullopt);
      auto sl = co_await ep.accept();
      CO_ASSERT_TRUE(c && sl);
      // One burst, far more than one packet holds: it leaves in runs of equal packets.
      constexpr std::size_t kCount = 800, kSize = 120;
      for (std::size_t i = 0; i < kCount; ++i) {
        Bytes d(kSize, static_cast<std::uint8_t>(i * 7));
        d[0] = static_cast<std::uint8_t>(i >> 8);
        d[1] = static_cast<std::uint8_t>(i);
        CO_ASSERT_TRUE(link::send_datagram(*sl, d));
      }
      std::vector<int> seen(kCount, 0);
      for (std::size_t n = 0; n < kCount; ++n) {
        auto d = co_await link::read_datagram(c->link);
        CO_ASSERT_TRUE(d && d->size() == kSize);
        const std::size_t i = std::size_t((*d)[0]) << 8 | (*d)[1];
        CO_ASSERT_TRUE(i < kCount);
        EXPECT_TRUE(std::all_of(d->begin() + 2, d->end(), [&](std::uint8_t b) { return b == std::uint8_t(i * 7); }))
            << "datagram " << i;
        ++seen[i];
      }
      EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int k) { return k == 1; }));
      if (segments && kernel_segments) {
        EXPECT_GT(sock->segmented, 0u);
      } else if (!segments) {
        EXPECT_EQ(sock->segmented, 0u);
      }
      ep.close(0, std::string_view("done"));
    });
  }
}

// A UDP socket that the test can hold: what arrives meanwhile it takes in
// itself, and hands on in one batch once let go. It counts the packets sent
// to anyone but one peer (on loopback, told by its port). The peer's
// datagrams can be kept back from the first batch, for a read of their own.
class HeldBackSocket final : public DatagramSocket {
 public:
  explicit HeldBackSocket(std::shared_ptr<UdpSocket> inner) : inner_(std::move(inner)) {}
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  void async_wait_readable(WaitHandler done) override {
    if (holding || !later_.empty()) {
      held_ = std::move(done);
      take_in();
      return;
    }
    if (!stash_.empty()) {
      asio::post(get_executor(), [done = std::move(done)] { done({}); });
      return;
    }
    // A wait begun before the hold is held when it ends.
    inner_->async_wait_readable([this, done = std::move(done)](std::error_code ec) mutable {
      if (holding && !ec) {
        held_ = std::move(done);
        take_in();
        return;
      }
      done(ec);
    });
  }
  void async_wait_writable(WaitHandler done) override { inner_->async_wait_writable(std::move(done)); }
  expected<std::size_t, std::error_code> try_recv(std::span<RecvSlot> slots) override {
    if (stash_.empty()) return inner_->try_recv(slots);
    std::size_t n = 0;
    while (n < slots.size() && !stash_.empty()) {
      auto [data, from] = std::move(stash_.front());
      stash_.erase(stash_.begin());
      if (from.port() == peer.port()) {
        if (peer_later) {
          later_.emplace_back(std::move(data), from);
          continue;
        }
        answered_when_peer_read = answered_.size();
      }
      std::copy(data.begin(), data.end(), slots[n].buffer.begin());
      slots[n].length = slots[n].segment = data.size();
      slots[n].source = from;
      slots[n].local.reset();
      ++n;
    }
    return n;
  }
  expected<std::size_t, std::error_code> try_send(std::span<const SendItem> items) override {
    auto r = inner_->try_send(items);
    if (!r) return r;
    std::vector<Udp::endpoint> to;
    for (std::size_t i = 0; i < *r; ++i)
      if (items[i].dest.port() != peer.port() && std::find(to.begin(), to.end(), items[i].dest) == to.end())
        to.push_back(items[i].dest);
    answered_.insert(to.begin(), to.end());
    if (let_go_ && !first_answers && !to.empty()) first_answers = to.size();
    return r;
  }
  expected<Udp::endpoint, std::error_code> local_endpoint() const override { return inner_->local_endpoint(); }
  std::size_t max_send_segments() const override { return 1; }
  std::size_t max_recv_segments() const override { return 1; }
  bool may_fragment() const override { return false; }
  void close() override { inner_->close(); }

  void let_go() {
    holding = false;
    let_go_ = true;
    if (auto h = std::exchange(held_, {})) h({});
  }
  bool waiting() const { return static_cast<bool>(held_); }
  // The peer's datagrams kept back come in a read of their own.
  void hand_on_later() {
    peer_later = false;
    answered_at_hand_on = answered_.size();
    for (auto& e : later_) stash_.push_back(std::move(e));
    later_.clear();
    if (auto h = std::exchange(held_, {})) h({});
  }
  // Distinct senders other than the peer, and datagrams of the peer, taken in so far.
  std::size_t held_from_others() const {
    std::vector<Udp::endpoint> seen;
    for (auto& [d, from] : stash_)
      if (from.port() != peer.port() && std::find(seen.begin(), seen.end(), from) == seen.end()) seen.push_back(from);
    return seen.size();
  }
  std::size_t held_from_peer() const {
    return static_cast<std::size_t>(std::count_if(stash_.begin(), stash_.end(), [&](auto& e) { return e.second.port() == peer.port(); }));
  }

  bool holding = false;
  Udp::endpoint peer;
  bool peer_later = false;
  // Newcomers answered in the first send after the hold; and in all, when the
  // peer's datagrams kept back were handed on and when the server read one.
  std::optional<std::size_t> first_answers;
  std::size_t answered_at_hand_on = 0;
  std::optional<std::size_t> answered_when_peer_read;

 private:
  void take_in() {
    std::array<std::uint8_t, 2048> buf;
    std::array<RecvSlot, 1> slot{RecvSlot{buf, {}, 0, 0, {}}};
    while (auto got = inner_->try_recv(slot)) {
      if (*got == 0) break;
      stash_.emplace_back(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(slot[0].length)), slot[0].source);
    }
    inner_->async_wait_readable([this](std::error_code ec) {
      if (!ec && holding) take_in();
    });
  }

  std::shared_ptr<UdpSocket> inner_;
  WaitHandler held_;
  bool let_go_ = false;
  std::vector<std::pair<Bytes, Udp::endpoint>> stash_;
  std::vector<std::pair<Bytes, Udp::endpoint>> later_;
  std::set<Udp::endpoint> answered_;
};

// Sixteen new clients' first packets held by the server's socket, then a
// datagram of an open connection: `release` lets them go its way, and the
// datagram and all sixteen newcomers must get through. The socket, for what
// it saw; none when they did not.
std::shared_ptr<HeldBackSocket> through_held_handshakes(
    const std::function<asio::awaitable<bool>(HeldBackSocket&)>& release) {
  auto id = identity::Identity::generate();
  auto cert = server_cert(id);
  if (!cert) return nullptr;
  auto tls = server_config(cert->cert_der, cert->pkcs8_der);
  if (!tls) return nullptr;
  std::shared_ptr<HeldBackSocket> through;
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto udp = UdpSocket::bind(ex, kLoopback);
    CO_ASSERT_TRUE(udp);
    auto sock = std::make_shared<HeldBackSocket>(*udp);
    auto ep = server_endpoint_on(sock, *tls);
    auto c = co_await connect(ep.local_endpoint(), std::nullopt);
    auto sl = co_await ep.accept();
    CO_ASSERT_TRUE(c && sl);
    sock->peer = c->endpoint.local_endpoint();
    sock->holding = true;
    constexpr int kNewcomers = 16;
    auto connected = std::make_shared<int>(0);
    std::vector<std::shared_ptr<Connected>> newcomers;
    for (int i = 0; i < kNewcomers; ++i) {
      auto n = std::make_shared<Connected>();
      newcomers.push_back(n);
      asio::co_spawn(ex, [n, connected, at = ep.local_endpoint()]() -> asio::awaitable<void> {
        auto op = connect(at, std::nullopt);
        auto r = co_await std::move(op);
        if (r) *n = std::move(*r);
        ++*connected;
      }, asio::detached);
    }
    // Sixteen handshakes begun at once take a while on a loaded machine under
    // the sanitizers.
    CO_ASSERT_TRUE(co_await test::until([&] { return sock->held_from_others() == kNewcomers; }, 30000ms));
    bool arrived = false;
    asio::co_spawn(ex, [&, l = *sl]() -> asio::awaitable<void> {
      auto d = co_await link::read_datagram(l);
      arrived = d.has_value();
    }, asio::detached);
    CO_ASSERT_TRUE(link::send_datagram(c->link, Bytes(100, 0x42)));
    CO_ASSERT_TRUE(co_await test::until([&] { return sock->held_from_peer() > 0; }, 10000ms));
    auto released = release(*sock);
    CO_ASSERT_TRUE(co_await std::move(released));
    CO_ASSERT_TRUE(co_await test::until([&] { return arrived && *connected == kNewcomers; }, 30000ms));
    bool all_in = true;
    for (auto& n : newcomers) all_in = all_in && n->link;
    EXPECT_TRUE(all_in) << "a newcomer was not let in";
    for (auto& n : newcomers)
      if (n->link) link::close(n->link, 0, "done");
    ep.close(0, std::string_view("done"));
    if (all_in) through = sock;
  }, std::chrono::seconds(80));
  return through;
}

// Sixteen new clients' first packets and a datagram of an open connection
// are read in one batch: the server answers the handshakes a few at a pass,
// between which the open connections' packets go on, and lets all of them in.
TEST(QuicLink, HandshakesReadWithAnOpenConnectionsDatagramAreAnsweredAFewAtAPass) {
  auto sock = through_held_handshakes([](HeldBackSocket& s) -> asio::awaitable<bool> {
    s.let_go();
    co_return true;
  });
  ASSERT_TRUE(sock);
  ASSERT_TRUE(sock->first_answers.has_value());
  EXPECT_LE(*sock->first_answers, 4u);
}

// Sixteen new clients' first packets are read and set aside; an open
// connection's datagram comes in the next read, while they wait: the server
// reads it after answering at most one newcomer, not a group of them.
TEST(QuicLink, AnOpenConnectionsDatagramReadBehindWaitingHandshakesWaitsForOneAtMost) {
  auto sock = through_held_handshakes([](HeldBackSocket& s) -> asio::awaitable<bool> {
    s.peer_later = true;
    s.let_go();
    // The first read took the newcomers' packets alone; the next waits for the test.
    if (!co_await test::until([&] { return s.waiting(); }, 10000ms)) co_return false;
    s.hand_on_later();
    co_return true;
  });
  ASSERT_TRUE(sock);
  ASSERT_TRUE(sock->answered_when_peer_read.has_value());
  EXPECT_LE(*sock->answered_when_peer_read - sock->answered_at_hand_on, 1u);
}

// A connection on a manual clock whose server side sends and reads through
// a counting socket.
struct ClockedPair {
  std::shared_ptr<SegmentCountingSocket> sock;
  std::shared_ptr<korvan::ManualClock> clock;
  std::optional<ServerEndpoint> ep;
  std::optional<Connected> client;
  std::optional<Link> server;
};

asio::awaitable<ClockedPair> clocked_pair(std::shared_ptr<ServerTls> tls) {
  ClockedPair p;
  auto udp = UdpSocket::bind(co_await asio::this_coro::executor, kLoopback);
  if (!udp) co_return p;
  p.sock = std::make_shared<SegmentCountingSocket>(*udp, false);
  p.clock = std::make_shared<korvan::ManualClock>();
  ServerOptions so;
  so.clock = p.clock;
  p.ep.emplace(server_endpoint_on(p.sock, std::move(tls), so));
  ClientOptions co;
  co.clock = p.clock;
  auto c = co_await connect(p.ep->local_endpoint(), std::nullopt, co);
  auto sl = co_await p.ep->accept();
  if (c && sl) {
    p.client.emplace(std::move(*c));
    p.server.emplace(std::move(*sl));
  }
  co_return p;
}

TEST(QuicLink, TransportStatsCountDatagramsBytesAndLosses) {
  auto tls = fresh_server_tls();
  ASSERT_TRUE(tls);
  run_loop([&]() -> asio::awaitable<void> {
    auto p = co_await clocked_pair(*tls);
    CO_ASSERT_TRUE(p.client && p.server);
    auto& sock = p.sock;
    auto& clock = p.clock;
    auto& ep = *p.ep;
    auto* c = &*p.client;
    auto* sl = &*p.server;
    const Bytes d(120, 1);
    // One datagram a packet: 10 arrive, 10 are lost on the way, 10 arrive and
    // have the lost ones declared lost.
    for (int round = 0; round < 3; ++round) {
      sock->drop = round == 1;
      for (int i = 0; i < 10; ++i) {
        CO_ASSERT_TRUE(link::send_datagram(*sl, d));
        co_await advance(*clock, 2ms);
      }
      // Whatever was queued in the lossy round has left before the path heals.
      if (round == 1) co_await advance(*clock, 50ms);
      sock->drop = false;
      if (round == 1) continue;
      for (int i = 0; i < 10; ++i) {
        auto got = co_await link::read_datagram(c->link);
        CO_ASSERT_TRUE(got);
      }
    }
    co_await advance(*clock, 300ms);
    const auto server = link::transport_stats(*sl);
    const auto client = link::transport_stats(c->link);
    EXPECT_EQ(server.sent, 30u);
    EXPECT_EQ(server.lost, 10u);
    EXPECT_EQ(client.sent, 0u);
    EXPECT_GT(server.bytes_sent, 30u * 120u);
    EXPECT_GT(server.bytes_received, 0u);
    // What the client got is what the server sent, less what the path lost.
    EXPECT_LT(client.bytes_received, server.bytes_sent);
    EXPECT_GT(client.bytes_received, 20u * 120u);
    ep.close(0, std::string_view("done"));
  });
}

// A listener of voice sends nothing but acknowledgements: it acknowledges a
// run of datagrams in one packet, not every one, whether they come from one
// talker or several at once.
TEST(QuicLink, AListenerAcknowledgesDatagramsInRuns) {
  auto tls = fresh_server_tls();
  ASSERT_TRUE(tls);
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;  // between datagrams
    std::size_t per_ack;            // datagrams each acknowledgement covers at least
  };
  for (const Case k : {Case{"one talker", 20ms, 2}, Case{"several talkers", 4ms, 8}}) {
    SCOPED_TRACE(k.name);
    run_loop([&]() -> asio::awaitable<void> {
      auto p = co_await clocked_pair(*tls);
      CO_ASSERT_TRUE(p.client && p.server);
      auto& sock = p.sock;
      auto& clock = p.clock;
      auto* c = &*p.client;
      auto* sl = &*p.server;
      co_await advance(*clock, 200ms);
      const std::size_t before = sock->received;
      constexpr std::size_t kDatagrams = 200;
      const Bytes d(120, 1);
      for (std::size_t i = 0; i < kDatagrams; ++i) {
        CO_ASSERT_TRUE(link::send_datagram(*sl, d));
        co_await advance(*clock, k.gap);
      }
      for (std::size_t i = 0; i < kDatagrams; ++i) CO_ASSERT_TRUE(co_await link::read_datagram(c->link));
      const std::size_t acks = sock->received - before;
      EXPECT_GT(acks, 0u);
      EXPECT_LE(acks * k.per_ack, kDatagrams) << acks << " packets from the listener";
      p.ep->close(0, std::string_view("done"));
    });
  }
}

// A side that holds back the acknowledgements of the voice it hears still
// recovers its own lost stream data in time: its loss detection is not held.
TEST(QuicLink, StreamDataLostWhileVoiceArrivesStillArrives) {
  auto tls = fresh_server_tls();
  ASSERT_TRUE(tls);
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto udp = UdpSocket::bind(ex, kLoopback);
    CO_ASSERT_TRUE(udp);
    auto sock = std::make_shared<SegmentCountingSocket>(*udp, false);
    auto ep = server_endpoint_on(sock, *tls);
    auto c = co_await connect(ep.local_endpoint(), std::nullopt);
    auto sl = co_await ep.accept();
    CO_ASSERT_TRUE(c && sl);
    auto talking = std::make_shared<bool>(true);
    asio::co_spawn(
        ex,
        [talking, l = c->link]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          while (*talking) {
            (void)link::send_datagram(l, Bytes(120, 1));
            t.expires_after(2ms);
            co_await t.async_wait(asio::use_awaitable);
          }
        },
        asio::detached);
    auto s = co_await link::open_bi(*sl);
    CO_ASSERT_TRUE(s);
    Bytes data(3000, 3);
    sock->drop = true;
    CO_ASSERT_TRUE(co_await link::write(s->first, ByteSpan(data)));
    CO_ASSERT_TRUE(co_await link::finish(s->first));
    asio::steady_timer t(ex);
    t.expires_after(5ms);
    co_await t.async_wait(asio::use_awaitable);
    sock->drop = false;
    auto a = co_await link::accept_bi(c->link);
    CO_ASSERT_TRUE(a);
    auto got = co_await link::read_to_end(a->second, 4000);
    *talking = false;
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, data);
    ep.close(0, std::string_view("done"));
  });
}

// The client opens the control stream with a Ping and the server reads it:
// the client's stream, then the server's.
asio::awaitable<std::optional<std::pair<control::Stream, control::Stream>>> control_with_ping(const Link& client,
                                                                                             const Link& server) {
  auto ctl = co_await control::open(client);
  if (!ctl || !co_await control::send(ctl->send, proto::Envelope::of(proto::Ping{5, 0}, 1))) co_return std::nullopt;
  auto sctl = co_await control::accept(server);
  if (!sctl) co_return std::nullopt;
  auto first = co_await control::recv(sctl->reader);
  EXPECT_TRUE(first && *first && (*first)->get<proto::Ping>());
  co_return std::pair{std::move(*ctl), std::move(*sctl)};
}

TEST(QuicLink, CloseReachesThePeerAndEndsEveryOperation) {
  auto id = identity::Identity::generate();
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex, id);
    auto c = co_await connect(s.addr, std::nullopt);
    auto sl = co_await s.ep.accept();
    EXPECT_TRUE(c && sl);
    auto pair = co_await control_with_ping(c->link, *sl);
    CO_ASSERT_TRUE(pair);
    auto& sctl = pair->second;

    link::close(*sl, 4, std::string_view("kicked: spam"));
    EXPECT_EQ(link::close_reason(*sl), std::optional<std::string>(std::string("closed")));
    auto w = co_await link::write(sctl.send, Bytes(1, 1));
    EXPECT_FALSE(w);
    EXPECT_EQ(w.error().kind, LinkError::Kind::Connection);
    {
      auto r_ = co_await link::open_uni(*sl);
      EXPECT_FALSE(r_);
    }
    EXPECT_FALSE(link::send_datagram(*sl, Bytes(1, 1)));

    auto end = co_await control::recv(pair->first.reader);
    EXPECT_FALSE(end);
    auto info = link::close_info(c->link);
    EXPECT_TRUE(info);
    if (info) {
      EXPECT_EQ(info->kind, link::CloseInfo::Kind::ApplicationClosed);
      EXPECT_EQ(info->code, 4u);
      EXPECT_EQ(std::string(info->reason.begin(), info->reason.end()), std::string("kicked: spam"));
    }
    s.ep.close(0, std::string_view("done"));
  });
}

// What the watches of one link were handed, and whether each had its last call.
struct Watched {
  std::vector<Bytes> datagrams;
  std::vector<Bytes> streams;  // each stream's bytes, once it ended
  std::vector<proto::Envelope> messages;
  std::optional<std::string> datagrams_end, uni_end, control_end;
  int calls_after_end = 0;
};

TEST(QuicLink, WatchesHandOnDatagramsStreamsAndMessagesThenTheEndAndLetGo) {
  auto id = identity::Identity::generate();
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex, id);
    auto c = co_await connect(s.addr, std::nullopt);
    auto sl = co_await s.ep.accept();
    CO_ASSERT_TRUE(c && sl);
    // Read once the usual way: the watch goes on from what the reader holds.
    auto pair = co_await control_with_ping(c->link, *sl);
    CO_ASSERT_TRUE(pair);
    auto& ctl = pair->first;
    auto& sctl = pair->second;

    auto w = std::make_shared<Watched>();
    // Each callback holds this; once the connection is over they all let go.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> alive = held;
    link::watch_datagrams(*sl, ex, [w, held](link::Result<Bytes> d) {
      if (w->datagrams_end) ++w->calls_after_end;
      if (d) w->datagrams.push_back(*d);
      else w->datagrams_end = d.error().text();
    });
    link::watch_uni(*sl, ex, [w, held, ex](link::Result<link::RecvStream> r) {
      if (w->uni_end) ++w->calls_after_end;
      if (!r) {
        w->uni_end = r.error().text();
        return;
      }
      auto got = std::make_shared<Bytes>();
      link::watch(*r, ex, 1000, [w, got, held](link::Result<std::optional<Bytes>> piece) {
        EXPECT_TRUE(piece);
        if (piece && *piece) {
          EXPECT_LE((*piece)->size(), 1000u);
          got->insert(got->end(), (*piece)->begin(), (*piece)->end());
        } else {
          w->streams.push_back(*got);
        }
      });
    });
    control::watch(std::move(sctl.reader), ex, [w, held](link::Result<std::optional<proto::Envelope>> m) {
      if (w->control_end) ++w->calls_after_end;
      if (m && *m) w->messages.push_back(**m);
      else w->control_end = m ? "end" : m.error().text();
    });
    held.reset();

    for (std::uint8_t i = 0; i < 5; ++i) EXPECT_TRUE(link::send_datagram(c->link, Bytes(100, i)));
    Bytes long_one(5000);
    for (std::size_t i = 0; i < long_one.size(); ++i) long_one[i] = static_cast<std::uint8_t>(i * 13);
    const Bytes* bodies[] = {&long_one, nullptr};
    for (const Bytes* body : bodies) {
      auto u = co_await link::open_uni(c->link);
      CO_ASSERT_TRUE(u);
      if (body) {
        CO_ASSERT_TRUE(co_await link::write(*u, *body));
      }
      CO_ASSERT_TRUE(co_await link::finish(*u));
    }
    for (std::uint32_t i = 2; i <= 4; ++i)
      CO_ASSERT_TRUE(co_await control::send(ctl.send, proto::Envelope::of(proto::Ping{i, 0}, i)));
    CO_ASSERT_TRUE(co_await test::until(
        [&] { return w->datagrams.size() == 5 && w->streams.size() == 2 && w->messages.size() == 3; }));
    for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(w->datagrams[i], Bytes(100, i));
    std::sort(w->streams.begin(), w->streams.end());
    EXPECT_EQ(w->streams, (std::vector<Bytes>{Bytes(), long_one}));
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(w->messages[i].request_id, i + 2);
    EXPECT_FALSE(w->datagrams_end || w->uni_end || w->control_end);

    // The control stream's clean end, then the connection's.
    CO_ASSERT_TRUE(co_await link::finish(ctl.send));
    CO_ASSERT_TRUE(co_await test::until([&] { return w->control_end.has_value(); }));
    EXPECT_EQ(w->control_end, std::optional<std::string>("end"));
    EXPECT_FALSE(alive.expired());
    link::close(c->link, 0, std::string_view("bye"));
    CO_ASSERT_TRUE(co_await test::until([&] { return w->datagrams_end && w->uni_end; }));
    EXPECT_EQ(w->calls_after_end, 0);
    CO_ASSERT_TRUE(co_await test::until([&] { return alive.expired(); }));
    s.ep.close(0, std::string_view("done"));
  });
}

// Voice goes on where it was read: datagrams watched this way reach their
// callback with no turn of the executor given (one that never runs here),
// a datagram sent from the callback leaves, and the end comes last.
TEST(QuicLink, DatagramsWatchedWhereReadNeedNoTurnOfTheGivenExecutor) {
  auto id = identity::Identity::generate();
  asio::io_context never_run;
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex, id);
    auto c = co_await connect(s.addr, std::nullopt);
    auto sl = co_await s.ep.accept();
    CO_ASSERT_TRUE(c && sl);
    auto w = std::make_shared<Watched>();
    std::atomic<int> got{0};
    std::atomic<bool> ended{false};
    link::watch_datagrams_where_read(*sl, never_run.get_executor(), [w, &got, &ended, echo = *sl](link::Result<Bytes> d) {
      if (!d) {
        ended = true;
        return;
      }
      EXPECT_FALSE(ended.load());
      w->datagrams.push_back(*d);
      EXPECT_TRUE(link::send_datagram(echo, *d));
      ++got;
    });
    for (std::uint8_t i = 0; i < 5; ++i) EXPECT_TRUE(link::send_datagram(c->link, Bytes(100, i)));
    std::vector<Bytes> echoed;
    while (echoed.size() < 5) {
      auto d = co_await link::read_datagram(c->link);
      CO_ASSERT_TRUE(d);
      echoed.push_back(*d);
    }
    CO_ASSERT_TRUE(co_await test::until([&] { return got == 5; }));
    std::sort(echoed.begin(), echoed.end());
    for (std::uint8_t i = 0; i < 5; ++i) {
      EXPECT_EQ(w->datagrams[i], Bytes(100, i));
      EXPECT_EQ(echoed[i], Bytes(100, i));
    }
    link::close(c->link, 0, std::string_view("bye"));
    CO_ASSERT_TRUE(co_await test::until([&] { return ended.load(); }));
    s.ep.close(0, std::string_view("done"));
  });
}

TEST(QuicLink, StreamsCarryLargeDataAndResetsAreReported) {
  auto id = identity::Identity::generate();
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve(ex, id);
    auto c = co_await connect(s.addr, std::nullopt);
    auto sl = co_await s.ep.accept();
    EXPECT_TRUE(c && sl);
    Bytes big(3 * 1024 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    auto send = co_await link::open_uni(c->link);
    EXPECT_TRUE(send);
    {
      auto r_ = co_await link::write(*send, big);
      EXPECT_TRUE(r_);
    }
    {
      auto r_ = co_await link::finish(*send);
      EXPECT_TRUE(r_);
    }
    auto finish_again = co_await link::finish(*send);
    EXPECT_EQ(finish_again.error().text(), std::string("connection: closed stream"));
    auto recv = co_await link::accept_uni(*sl);
    EXPECT_TRUE(recv);
    auto all = co_await link::read_to_end(*recv, big.size());
    EXPECT_TRUE(all);
    EXPECT_TRUE(*all == big);
    co_await link::stopped(*send);
    // A second read after the end gives the end again.
    auto again = co_await link::read(*recv, 10);
    EXPECT_TRUE(again && !*again);

    auto short_limit = co_await link::open_uni(c->link);
    {
      auto r_ = co_await link::write(*short_limit, Bytes(5000, 1));
      EXPECT_TRUE(r_);
    }
    {
      auto r_ = co_await link::finish(*short_limit);
      EXPECT_TRUE(r_);
    }
    auto r2 = co_await link::accept_uni(*sl);
    auto too_long = co_await link::read_to_end(*r2, 4999);
    CO_ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().text(), std::string("protocol error: stream too long"));
    s.ep.close(0, std::string_view("done"));
  });
}

// A client whose program stopped reading: once deaf, whatever arrives is
// dropped unread, so the server hears no acknowledgement.
class DeafSocket final : public DatagramSocket {
 public:
  explicit DeafSocket(std::shared_ptr<UdpSocket> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> deaf{false};
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  void async_wait_readable(WaitHandler done) override { inner_->async_wait_readable(std::move(done)); }
  void async_wait_writable(WaitHandler done) override { inner_->async_wait_writable(std::move(done)); }
  expected<std::size_t, std::error_code> try_recv(std::span<RecvSlot> slots) override {
    auto r = inner_->try_recv(slots);
    if (r && deaf) return std::size_t{0};
    return r;
  }
  expected<std::size_t, std::error_code> try_send(std::span<const SendItem> items) override {
    return inner_->try_send(items);
  }
  expected<Udp::endpoint, std::error_code> local_endpoint() const override { return inner_->local_endpoint(); }
  std::size_t max_send_segments() const override { return inner_->max_send_segments(); }
  std::size_t max_recv_segments() const override { return inner_->max_recv_segments(); }
  bool may_fragment() const override { return inner_->may_fragment(); }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<UdpSocket> inner_;
};

// A peer of the budget's tests, as both ends see it.
struct BudgetPeer {
  std::shared_ptr<DeafSocket> socket;
  Connected client;
  Link at_server;
};

// A peer connects through a socket that can turn deaf; false when it could not.
asio::awaitable<bool> budget_peer(const asio::any_io_executor& ex, Served& s, BudgetPeer& p,
                                  const ClientOptions& options) {
  auto bound = UdpSocket::bind(ex, kLoopback);
  if (!bound) co_return false;
  p.socket = std::make_shared<DeafSocket>(*bound);
  auto connecting = connect_over(p.socket, s.addr, std::nullopt, options);
  auto c = co_await std::move(connecting);
  if (!c) co_return false;
  p.client = std::move(*c);
  auto accepted = co_await s.ep.accept();
  if (!accepted) co_return false;
  p.at_server = *accepted;
  co_return true;
}

// A server whose connections count against `budget`.
Served serve_counted(const asio::any_io_executor& ex, const identity::Identity& id, std::shared_ptr<SendBudget> budget) {
  ServerOptions o;
  o.send_budget = std::move(budget);
  return serve(ex, id, o);
}

// The server writes `bytes` to the peer on a stream of their own.
asio::awaitable<bool> write_to_peer(const BudgetPeer& p, std::size_t bytes) {
  auto out = co_await link::open_uni(p.at_server);
  if (!out) co_return false;
  auto written = co_await link::write(*out, Bytes(bytes, 7));
  co_return written.has_value();
}

// Three peers stop reading while the server writes to them, a fourth keeps
// reading: past the server-wide budget every holder that took nothing for a
// while is cut, the small ones too, with "queue full or connection gone",
// while the reader's own burst passes and its data all arrives.
TEST(QuicSendBudget, EveryPeerThatStoppedReadingIsCutPastTheLimit) {
  auto id = identity::Identity::generate();
  auto clock = std::make_shared<korvan::ManualClock>();
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  auto budget = std::make_shared<SendBudget>(3 * kMiB, clock);
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ServerOptions o;
    o.transport.send_window = 4 * kMiB;
    o.send_budget = budget;
    auto s = serve(ex, id, o);
    const ClientOptions plain;
    std::vector<BudgetPeer> peers(4);
    for (auto& p : peers) {
      const bool joined = co_await budget_peer(ex, s, p, plain);
      CO_ASSERT_TRUE(joined);
    }
    const std::size_t deaf_sizes[] = {3 * kMiB / 2, kMiB, 2 * kMiB / 5};
    for (std::size_t i = 0; i < 3; ++i) {
      peers[i].socket->deaf = true;
      CO_ASSERT_TRUE(co_await write_to_peer(peers[i], deaf_sizes[i]));
    }
    EXPECT_EQ(budget->held(), deaf_sizes[0] + deaf_sizes[1] + deaf_sizes[2]);
    clock->advance(budget::kStalled);
    auto& reader = peers[3];
    CO_ASSERT_TRUE(co_await write_to_peer(reader, kMiB));
    EXPECT_EQ(budget->check(), 3u);
    auto in = co_await link::accept_uni(reader.client.link);
    CO_ASSERT_TRUE(in);
    auto all = co_await link::read_to_end(*in, 2 * kMiB);
    CO_ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), kMiB);
    for (std::size_t i = 0; i < 3; ++i) {
      auto cut = link::close_info(peers[i].at_server);
      CO_ASSERT_TRUE(cut);
      EXPECT_EQ(cut->code, 1u);
      EXPECT_EQ(std::string(cut->reason.begin(), cut->reason.end()), "queue full or connection gone");
    }
    EXPECT_FALSE(link::close_info(reader.at_server));
    for (auto& p : peers) link::close(p.client.link, 0, std::string_view("done"));
    s.ep.close(0, std::string_view("done"));
  });
}

// What counts a connection's queue in the budget (a session's queue holds
// its connection's record to report what waits) does not keep the
// connection: once the last handle of the link goes, the connection ends,
// its record counts nothing more, and the budget has nobody to cut.
TEST(QuicSendBudget, AQueueHoldingItsConnectionsRecordDoesNotKeepTheConnection) {
  auto id = identity::Identity::generate();
  auto clock = std::make_shared<korvan::ManualClock>();
  auto budget = std::make_shared<SendBudget>(1000, clock);
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve_counted(ex, id, budget);
    BudgetPeer p;
    const ClientOptions plain;
    const bool joined = co_await budget_peer(ex, s, p, plain);
    CO_ASSERT_TRUE(joined);
    std::function<void(std::size_t)> count = [share = link::send_share(p.at_server)](std::size_t bytes) {
      share->set_waiting(bytes);
    };
    count(5000);
    EXPECT_EQ(budget->held(), 5000u);
    p.at_server = Link();
    CO_ASSERT_TRUE(co_await test::until([&] { return link::close_info(p.client.link).has_value(); }));
    count(7000);
    EXPECT_EQ(budget->held(), 0u) << "the ended connection's record still counts";
    clock->advance(budget::kGiveUp);
    EXPECT_EQ(budget->check(), 0u);
    s.ep.close(0, std::string_view("done"));
  });
}

// Past the limit, a holder whose peer left its whole receive window unread
// while more waits counts as not reading sooner than any other must take
// nothing for. None of these ever stalls that long here.
TEST(QuicSendBudget, AFullReceiveWindowCountsAsNotReadingSooner) {
  struct Holder {
    std::size_t bytes;
    bool window_full;
  };
  struct Row {
    const char* name;
    std::vector<Holder> holders;
    std::vector<std::size_t> cut;
  };
  const Row rows[] = {
      {"under the limit nobody goes", {{60, true}, {30, true}}, {}},
      {"past it a full window goes", {{60, true}, {50, false}}, {0}},
      {"every full window, the largest first", {{30, true}, {50, true}, {40, false}}, {1, 0}},
      {"a larger holder with room in its window stays", {{80, false}, {30, true}}, {1}},
      {"a full window with nothing waiting is no holder", {{0, true}, {110, false}}, {}},
  };
  for (const auto& row : rows) {
    auto clock = std::make_shared<korvan::ManualClock>();
    auto budget = std::make_shared<SendBudget>(100, clock);
    std::vector<std::size_t> cut;
    std::vector<std::shared_ptr<SendShare>> shares;
    for (std::size_t i = 0; i < row.holders.size(); ++i) {
      shares.push_back(budget->join([&cut, i] { cut.push_back(i); }));
      shares[i]->set_window_full(row.holders[i].window_full);
      shares[i]->set(row.holders[i].bytes);
    }
    budget->check();
    EXPECT_TRUE(cut.empty()) << row.name << ": a window just filled may be a reader's";
    clock->advance(budget::kWindowFullStalled);
    budget->check();
    EXPECT_EQ(cut, row.cut) << row.name;
  }
}

// Past the budget, the server's side of a connection whose peer reads
// nothing within its small window goes sooner than a peer that merely took
// nothing: what waits for it is held back by its window. A
// larger holder whose peer hears nothing is held back by the path, not by
// its window, and keeps the whole while.
TEST(QuicSendBudget, APeerThatLeavesItsWindowFullGoesSoonerPastTheLimit) {
  auto id = identity::Identity::generate();
  auto clock = std::make_shared<korvan::ManualClock>();
  constexpr std::size_t kKiB = 1024;
  constexpr std::uint64_t kWindow = 64 * kKiB;
  auto budget = std::make_shared<SendBudget>(1024 * kKiB, clock);
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve_counted(ex, id, budget);
    const ClientOptions plain;
    ClientOptions small;
    small.transport.stream_window = small.transport.connection_window = kWindow;
    BudgetPeer full, deaf;
    const bool full_joined = co_await budget_peer(ex, s, full, small);
    const bool deaf_joined = co_await budget_peer(ex, s, deaf, plain);
    CO_ASSERT_TRUE(full_joined && deaf_joined);
    CO_ASSERT_TRUE(co_await write_to_peer(full, 600 * kKiB));
    CO_ASSERT_TRUE(co_await test::until([&] { return link::peer_window_full(full.at_server); }));
    EXPECT_FALSE(link::close_info(full.at_server)) << "within the budget";
    clock->advance(budget::kWindowFullStalled);
    deaf.socket->deaf = true;
    CO_ASSERT_TRUE(co_await write_to_peer(deaf, 900 * kKiB));
    budget->check();
    CO_ASSERT_TRUE(co_await test::until([&] { return link::close_info(full.at_server).has_value(); }));
    auto cut = link::close_info(full.at_server);
    EXPECT_EQ(std::string(cut->reason.begin(), cut->reason.end()), "queue full or connection gone");
    EXPECT_FALSE(link::close_info(deaf.at_server));
    EXPECT_FALSE(link::peer_window_full(deaf.at_server));
    link::close(full.client.link, 0, std::string_view("done"));
    link::close(deaf.client.link, 0, std::string_view("done"));
    s.ep.close(0, std::string_view("done"));
  });
}

// A member on a slow path takes one large write a little at a time while a
// crowd that stopped reading holds the budget past its limit. The write is
// kept whole until its last byte is acknowledged, but every acknowledgement
// is progress: the crowd goes once it has taken nothing for a while, the
// reader never does, however long its write takes.
TEST(QuicSendBudget, AReaderTakingALargeWriteSlowlyIsNeverCut) {
  auto id = identity::Identity::generate();
  auto clock = std::make_shared<korvan::ManualClock>();
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * kKiB;
  constexpr std::size_t kWrite = 8 * kMiB, kPiece = 64 * kKiB;
  auto budget = std::make_shared<SendBudget>(4 * kMiB, clock);
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = serve_counted(ex, id, budget);
    ClientOptions slow;
    slow.transport.stream_window = slow.transport.connection_window = 4 * kPiece;
    BudgetPeer reader;
    CO_ASSERT_TRUE(co_await budget_peer(ex, s, reader, slow));
    const ClientOptions plain;
    std::vector<BudgetPeer> deaf(12);
    for (auto& p : deaf) {
      CO_ASSERT_TRUE(co_await budget_peer(ex, s, p, plain));
      p.socket->deaf = true;
      CO_ASSERT_TRUE(co_await write_to_peer(p, kMiB));
    }
    asio::co_spawn(ex, write_to_peer(reader, kWrite), asio::detached);
    auto in = co_await link::accept_uni(reader.client.link);
    CO_ASSERT_TRUE(in);
    std::size_t got = 0, at_tick = 0;
    for (;;) {
      auto piece = co_await link::read(*in, kPiece);
      CO_ASSERT_TRUE(piece);
      if (!*piece) break;
      got += (*piece)->size();
      if (got - at_tick < kPiece) continue;
      at_tick = got;
      // A tick of the budget's time passes for every piece the reader takes.
      clock->advance(budget::kTick);
      budget->check();
      EXPECT_FALSE(link::close_info(reader.at_server)) << "the reader was cut after " << got << " bytes";
      CO_ASSERT_FALSE(link::close_info(reader.at_server));
    }
    EXPECT_EQ(got, kWrite);
    for (std::size_t i = 0; i < deaf.size(); ++i) EXPECT_TRUE(link::close_info(deaf[i].at_server)) << i;
    link::close(reader.client.link, 0, std::string_view("done"));
    for (auto& p : deaf) link::close(p.client.link, 0, std::string_view("done"));
    s.ep.close(0, std::string_view("done"));
  });
}

// The budget counts what the server keeps, not the bytes the peer has yet
// to take: a write the peer took part of stays whole until its last byte is
// acknowledged, and a buffer handed over with room to spare keeps that room.
TEST(QuicSendBudget, AWriteCountsWithAllItKeepsUntilItsLastByteIsAcknowledged) {
  constexpr std::size_t kKiB = 1024;
  struct Row {
    const char* name;
    std::uint64_t window;  // the peer's receive windows; 0: the defaults
    bool deaf;
    std::size_t size, capacity;
  };
  const Row rows[] = {
      {"the peer's window took a quarter of it", 256 * kKiB, false, 1024 * kKiB, 1024 * kKiB},
      {"room beside the bytes", 0, true, 512 * kKiB, 2048 * kKiB},
  };
  auto id = identity::Identity::generate();
  for (const auto& row : rows) {
    auto budget = std::make_shared<SendBudget>(SendBudget::kDefaultLimit, std::make_shared<korvan::ManualClock>());
    run_loop([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      ServerOptions o;
      o.send_budget = budget;
      auto s = serve(ex, id, o);
      ClientOptions options;
      if (row.window) options.transport.stream_window = options.transport.connection_window = row.window;
      BudgetPeer p;
      CO_ASSERT_TRUE(co_await budget_peer(ex, s, p, options));
      p.socket->deaf = row.deaf;
      auto out = co_await link::open_uni(p.at_server);
      CO_ASSERT_TRUE(out);
      Bytes data;
      data.reserve(row.capacity);
      data.resize(row.size, 7);
      CO_ASSERT_TRUE(co_await link::write(*out, std::move(data)));
      if (row.window) {
        CO_ASSERT_TRUE(co_await test::until([&] { return link::peer_window_full(p.at_server); }));
      }
      EXPECT_EQ(budget->held(), row.capacity) << row.name;
      link::close(p.client.link, 0, std::string_view("done"));
      s.ep.close(0, std::string_view("done"));
    });
  }
}

TEST(QuicLink, SplitEndpointServesQuicAndSetsAsideStun) {
  auto id = identity::Identity::generate();
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto split = server_endpoint_split(ex, id, kLoopback);
    EXPECT_TRUE(split);
    auto rx = split->socket->subscribe(512);
    auto addr = split->endpoint.local_endpoint();
    auto c = co_await connect(addr, identity::fingerprint(id.public_key()));
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    auto sl = co_await split->endpoint.accept();
    EXPECT_TRUE(sl);
    Udp::socket browser(ex, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Bytes stun(20, 0);
    stun[1] = 1;
    stun[4] = 0x21;
    stun[5] = 0x12;
    stun[6] = 0xA4;
    stun[7] = 0x42;
    browser.send_to(asio::buffer(stun), addr);
    auto item = co_await rx->recv();
    EXPECT_TRUE(item);
    EXPECT_EQ(item->peer, browser.local_endpoint());
    EXPECT_TRUE(split->socket->send_to(item->peer, Bytes(1, 9)));
    std::array<std::uint8_t, 16> back;
    Udp::endpoint from;
    auto n = co_await browser.async_receive_from(asio::buffer(back), from, asio::use_awaitable);
    EXPECT_EQ(n, 1u);
    // QUIC goes on beside it.
    EXPECT_TRUE(link::send_datagram(c->link, Bytes(2, 1)));
    {
      auto r_ = co_await link::read_datagram(*sl);
      EXPECT_TRUE(r_);
    }
    split->endpoint.close(0, std::string_view("done"));
  });
}

TEST(Tls, KeyExchangeGroupFallsBackToWhatTheLibraryHas) {
  const auto g = tls::key_exchange_group();
  EXPECT_TRUE(g == "X25519MLKEM768" || g == "X25519");
  EXPECT_NE(tls::priority().find("VERS-TLS1.3"), std::string::npos);
  EXPECT_NE(tls::priority().find("SIGN-EDDSA-ED25519"), std::string::npos);
  // What the library makes of the settings: the three TLS 1.3 suites, the
  // one whose key schedule hashes with SHA-256 in hardware first.
  gnutls_priority_t p = nullptr;
  ASSERT_EQ(gnutls_priority_init2(&p, tls::priority().c_str(), nullptr, 0), GNUTLS_E_SUCCESS);
  std::vector<std::string> suites;
  unsigned index = 0;
  for (unsigned i = 0; gnutls_priority_get_cipher_suite_index(p, i, &index) != GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE;
       ++i)
    if (const char* name = gnutls_cipher_suite_info(index, nullptr, nullptr, nullptr, nullptr, nullptr)) suites.push_back(name);
  gnutls_priority_deinit(p);
  EXPECT_EQ(suites, (std::vector<std::string>{"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                              "TLS_CHACHA20_POLY1305_SHA256"}));
}

}  // namespace
}  // namespace korvan::quic
