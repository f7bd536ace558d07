// Browsers over WebRTC in the server: the accept loop with its live count
// and relay admission, and the start on the shared QUIC port.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "korvan/crypto/primitives.hpp"
#include "korvan/server/session/accept.hpp"
#include "korvan/server/host/start.hpp"
#include "korvan/server/session/web.hpp"
#include "korvan/testing/fake_link.hpp"
#include "korvan/testing/loop.hpp"

namespace korvan::server {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::run_loop;

StartConfig loopback() {
  StartConfig c;
  c.name = "Test";
  c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  c.lan = false;
  return c;
}

TEST(RtcAccept, LiveCountAndRelayGuestsOverTheLimitGetBusy) {
  auto id = identity::Identity::generate();
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto started = bind_and_start(ex, loopback(), id);
    CO_ASSERT_TRUE(started);
    auto server = started->server;
    server->update_config([](Config& c) { c.relay_limits.connections_per_minute = 2; });

    for (bool via_relay : {false, true}) {
      auto q = rtc::link_queue();
      auto live = std::make_shared<std::atomic<std::uint32_t>>(0);
      asio::co_spawn(ex, accept_rtc(std::move(q.receiver), server, live, via_relay), asio::detached);
      std::vector<std::shared_ptr<test::FakeLink>> held;
      for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_shared<test::FakeLink>());
        held.back()->link_kind = Link::Kind::WebRtc;
        held.back()->address =
            asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.1"), static_cast<unsigned short>(1000 + i));
        EXPECT_TRUE(co_await q.sender->send(Link(held.back())));
      }
      co_await test::settle();
      // Directly every browser is taken; through the relay the third is over
      // the limit. The sessions end as their links fail, and the count with them.
      using Closes = std::vector<std::pair<std::uint32_t, std::string>>;
      const Closes busy{{0, "busy"}};
      EXPECT_EQ(held[2]->closes, via_relay ? busy : Closes{});
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(std::count(held[i]->closes.begin(), held[i]->closes.end(), busy[0]), 0);
      }
      EXPECT_EQ(live->load(), 0u);
    }
    started->stop();
    co_await test::settle();  // the cancelled tasks finish while the handle holds their slots
    co_await started->drained();
  });
}

// A Binding Request as a browser sends it first.
Bytes binding_request(std::string_view ufrag) {
  const std::string user = std::string(ufrag) + ":brws";
  Bytes m;
  ByteWriter w(m);
  w.u16(0x0001);
  w.u16(0);
  w.u32(0x2112A442);
  w.zeros(12);
  w.u16(0x0006);
  w.u16(static_cast<std::uint16_t>(user.size()));
  w.bytes(user);
  w.zeros((4 - user.size() % 4) % 4);
  auto set_len = [&](std::size_t total) {
    m[2] = static_cast<std::uint8_t>((total - 20) >> 8);
    m[3] = static_cast<std::uint8_t>(total - 20);
  };
  set_len(m.size() + 24);
  const auto mac = crypto::hmac_sha1(as_bytes(ufrag), m);
  w.u16(0x0008);
  w.u16(20);
  w.bytes(ByteSpan(mac.data(), mac.size()));
  set_len(m.size() + 8);
  // FINGERPRINT: CRC-32 of everything before it, xor 0x5354554e.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : m) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  w.u16(0x8028);
  w.u16(4);
  w.u32((crc ^ 0xFFFFFFFFu) ^ 0x5354554E);
  return m;
}

TEST(RtcStart, BrowsersAndNativeClientsShareTheQuicPort) {
  auto id = identity::Identity::generate();
  const auto fp = identity::fingerprint(id.public_key());
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto config = loopback();
    config.web = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    auto started = bind_and_start(ex, config, id);
    CO_ASSERT_TRUE(started);
    auto& h = *started;
    const auto at = h.endpoint->local_endpoint();
    CO_ASSERT_TRUE(h.rtc_socket.lock());

    // The WebCert every login gets names the WebRTC certificate and the QUIC port.
    auto cert = load_rtc_cert(*h.server);
    CO_ASSERT_TRUE(cert);
    auto web_cert = h.server->web_cert.with([](std::optional<proto::WebCert>& w) { return w; });
    CO_ASSERT_TRUE(web_cert);
    const auto hash = crypto::sha256((*cert)->cert_der);
    EXPECT_EQ(web_cert->rtc_hash, Bytes(hash.begin(), hash.end()));
    EXPECT_EQ(web_cert->rtc_port, at.port());
    EXPECT_EQ(web_cert->rtc_not_after, (*cert)->attestation.not_after);
    EXPECT_EQ(web_cert->rtc_signature.size(), 64u);

    // A browser's connectivity check on that port is answered...
    asio::ip::udp::socket browser(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string ufrag(24, 'k');
    co_await browser.async_send_to(asio::buffer(binding_request(ufrag)), at, asio::use_awaitable);
    std::array<std::uint8_t, 1500> buf{};
    asio::ip::udp::endpoint from;
    asio::steady_timer t(ex, 5s);
    auto got = co_await (browser.async_receive_from(asio::buffer(buf), from, asio::use_awaitable) ||
                         t.async_wait(asio::use_awaitable));
    CO_ASSERT_TRUE(got.index() == 0);
    const std::size_t n = std::get<0>(got);
    EXPECT_GE(n, 20u);
    EXPECT_EQ(buf[0], 0x01);  // Binding success
    EXPECT_EQ(buf[1], 0x01);
    EXPECT_EQ(from, at);

    // ...and a native client connects on the same port beside it.
    asio::steady_timer t2(ex, 5s);
    auto native = co_await (quic::connect(at, fp) || t2.async_wait(asio::use_awaitable));
    CO_ASSERT_TRUE(native.index() == 0);
    EXPECT_TRUE(std::get<0>(native));

    h.stop();
    co_await test::settle();
    co_await h.drained();
  });
}

}  // namespace
}  // namespace korvan::server
