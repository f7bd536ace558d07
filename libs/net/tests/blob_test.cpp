#include <gtest/gtest.h>

#include "korvan/net/blob.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/proto/control.hpp"
#include "korvan/testing/loop.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace korvan::blob {
namespace {

// The blob limit handed to recv in the first test. The whole stream may hold 1024 bytes more, that
// is 3024.
constexpr std::size_t M = 2000;

// Encodes only the header frame, with a stated size that need not match what follows. The channel
// 3 set here is what the accepted cases check for.
Bytes header_frame(std::uint32_t size) {
  return *control::encode_frame(proto::Envelope::of(proto::BlobHeader{3, Bytes(16, 0xAB), size}));
}

// Appends `extra` filler bytes to a copy, so the caller's frame stays as it was.
Bytes join(Bytes a, std::size_t extra, std::uint8_t fill = 5) {
  a.resize(a.size() + extra, fill);
  return a;
}

TEST(BlobStream, ReceiveLimits) {
  Bytes ping = *control::encode_frame(proto::Envelope::of(proto::Ping{1, 0}));
  // Measured from the frame that states M, because the last two cases count it in their total: hf
  // + (M + 1024 - hf) is exactly 3024 bytes, which still gets as far as the size check, and one
  // byte more fails as too long.
  const std::size_t hf = header_frame(static_cast<std::uint32_t>(M)).size();
  const Bytes ten = header_frame(10);
  struct Case {
    const char* what;
    Bytes stream;
    std::optional<std::string> error;  // nothing: accepted
  } cases[] = {
      {"empty blob", header_frame(0), std::nullopt},
      {"exactly M", join(header_frame(M), M), std::nullopt},
      {"size M + 1 with M + 1 bytes", join(header_frame(M + 1), M + 1),
       "protocol error: blob does not have the stated size"},
      {"one byte more than the size", join(header_frame(10), 11), "protocol error: blob does not have the stated size"},
      {"one byte less than the size", join(header_frame(10), 9), "protocol error: blob does not have the stated size"},
      {"part of the header frame", Bytes(ten.begin(), ten.begin() + 5),
       "protocol error: blob without a valid header"},
      {"another body", join(ping, 4), "protocol error: blob without a valid header"},
      {"nothing at all", Bytes{}, "protocol error: blob without a valid header"},
      {"header beyond 1032 bytes", join(Bytes{0x80, 0x00, 0x05, 0x00}, 1300), "protocol error: blob without a valid header"},
      {"exactly M + 1024 bytes", join(header_frame(M), M + 1024 - hf), "protocol error: blob does not have the stated size"},
      {"M + 1025 bytes", join(header_frame(M), M + 1025 - hf),
       "protocol error: blob: protocol error: stream too long"},
  };
  auto id = identity::Identity::generate();
  test::run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ep = quic::server_endpoint(ex, id, quic::Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    CO_ASSERT_TRUE(ep);
    auto c = co_await quic::connect(ep->local_endpoint(), std::nullopt);
    CO_ASSERT_TRUE(c);
    auto sl = co_await ep->accept();
    CO_ASSERT_TRUE(sl);
    // Each case has a stream of its own on the one connection, so a refused stream must not harm
    // the next. The bytes are written and finished before the stream is accepted, which relies on
    // the cases being small enough to send with no reader.
    for (auto& k : cases) {
      auto s = co_await link::open_uni(c->link);
      CO_ASSERT_TRUE(s);
      auto w = co_await link::write(*s, k.stream);
      EXPECT_TRUE(w);
      auto f = co_await link::finish(*s);
      EXPECT_TRUE(f);
      auto rs = co_await link::accept_uni(*sl);
      CO_ASSERT_TRUE(rs);
      auto got = co_await recv(*rs, M);
      if (!k.error) {
        EXPECT_TRUE(got) << k.what << ": " << (got ? "" : got.error().text());
        if (got) {
          EXPECT_EQ(got->header.channel, 3u) << k.what;
          // For the empty blob both sides are 0, so a header with nothing after it counts as a
          // complete blob.
          EXPECT_EQ(got->blob.size(), got->header.size) << k.what;
        }
      } else {
        EXPECT_FALSE(got) << k.what;
        if (!got) {
          EXPECT_EQ(got.error().text(), *k.error) << k.what;
        }
      }
    }
    ep->close(0, std::string_view("done"));
  });
}

TEST(BlobStream, SendAndTheRefusedCase) {
  auto id = identity::Identity::generate();
  test::run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ep = quic::server_endpoint(ex, id, quic::Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    CO_ASSERT_TRUE(ep);
    auto c = co_await quic::connect(ep->local_endpoint(), std::nullopt);
    CO_ASSERT_TRUE(c);
    auto sl = co_await ep->accept();
    CO_ASSERT_TRUE(sl);

    Bytes blob(5000, 0x42);
    proto::BlobHeader h{7, Bytes(16, 1), static_cast<std::uint32_t>(blob.size())};
    auto sent = co_await send(c->link, h, blob);
    EXPECT_TRUE(sent);
    auto rs = co_await link::accept_uni(*sl);
    CO_ASSERT_TRUE(rs);
    // No limit is given here, so the 5000 bytes are held against recv's default and not against M.
    auto got = co_await recv(*rs);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->header, h);
    EXPECT_EQ(got->blob, blob);

    // A receiver that stops the stream refuses the blob: the sender hears of it.
    Bytes large(4 * 1024 * 1024, 0x33);
    proto::BlobHeader h2{7, Bytes(16, 2), static_cast<std::uint32_t>(large.size())};
    bool stopped = false;
    // The receiver has to run beside the send: awaited first it would wait for a stream nobody has
    // opened. It holds the locals by reference, so they must outlive it.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto r = co_await link::accept_uni(*sl);
          if (!r) co_return;
          // One read comes first, so the stop falls into a transfer that has begun. 4 MiB are on
          // offer and at most 100 bytes are asked for.
          auto first = co_await link::read(*r, 100);
          (void)first;
          link::stop(*r);
          stopped = true;
        },
        asio::detached);
    auto refused = co_await send(c->link, h2, large);
    // The flag is set right after the stop, with no suspension between, so it shows that the
    // failure below followed the receiver's stop.
    EXPECT_TRUE(stopped);
    CO_ASSERT_FALSE(refused);
    // A stopped stream reaches the sender as a link failure, not as one of the protocol errors
    // checked elsewhere here.
    EXPECT_EQ(refused.error().kind, link::LinkError::Kind::Connection);

    // The 70000 byte field makes the header too large by itself; the blob is empty and its stated
    // size of 0 is true, so nothing else can be the cause.
    proto::BlobHeader huge{1, Bytes(70000, 1), 0};
    Bytes nothing;
    auto too_big = co_await send(c->link, huge, nothing);
    CO_ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().text(), std::string("protocol error: header too large"));
    ep->close(0, std::string_view("done"));
  });
}

}  // namespace
}  // namespace korvan::blob
