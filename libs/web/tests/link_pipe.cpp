// Test-only: the browser's side of the transport for a WebSession that runs
// elsewhere (node, with the WebAssembly build). Connects to a server's
// browser endpoint on loopback as a browser does (certificate pinned by hash),
// opens the control stream and carries it, whole unidirectional streams and
// datagrams over standard input and output.
//
//   korvan-web-link-pipe PORT CERT_HASH_HEX
//
// Frames both ways: one byte kind, a u32 big-endian length, the payload.
//   'c' control stream bytes   'u' one whole unidirectional stream   'd' one datagram
// Out only: 'o' once the control stream is open, 'e' with the end's text
// when the connection ends (then the program exits). Input closed: the
// connection is closed and the program exits.
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "korvan/base/encoding.hpp"
#include "korvan/net/web.hpp"

namespace {

using namespace korvan;

// A blob stream's largest size, its framed header and some room.
constexpr std::size_t kMaxStream = 10486784 + 1032 + 64;
constexpr std::size_t kMaxFrame = kMaxStream;

void emit(char kind, ByteSpan payload) {
  Bytes out;
  out.reserve(payload.size() + 5);
  out.push_back(static_cast<std::uint8_t>(kind));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(payload.size() >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  std::size_t at = 0;
  while (at < out.size()) {
    const ssize_t n = ::write(1, out.data() + at, out.size() - at);
    if (n <= 0) std::_Exit(1);
    at += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void end(const Link& link, std::string why) {
  if (link)
    if (auto r = link::close_reason(link)) why = *r;
  emit('e', as_bytes(why));
  std::_Exit(0);
}

asio::awaitable<void> pump_control(Link link, link::RecvStream rx) {
  for (;;) {
    auto chunk = co_await link::read(rx, 16384);
    if (!chunk) end(link, chunk.error().text());
    if (!*chunk) end(link, "control stream ended");
    emit('c', **chunk);
  }
}

asio::awaitable<void> pump_uni(Link link) {
  for (;;) {
    auto in = co_await link::accept_uni(link);
    if (!in) end(link, in.error().text());
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [rx = std::move(*in)]() -> asio::awaitable<void> {
          auto whole = co_await link::read_to_end(rx, kMaxStream);
          if (whole) emit('u', *whole);
        },
        asio::detached);
  }
}

asio::awaitable<void> pump_datagrams(Link link) {
  for (;;) {
    auto d = co_await link::read_datagram(link);
    if (!d) end(link, d.error().text());
    emit('d', *d);
  }
}

asio::awaitable<void> send_uni(Link link, Bytes data) {
  auto tx = co_await link::open_uni(link);
  if (!tx) co_return;
  if (co_await link::write(*tx, data)) (void)co_await link::finish(*tx);
}

// Input frames in their order; the control stream's writes one after another.
asio::awaitable<void> pump_input(Link link, link::SendStream tx) {
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, ::dup(0));
  std::array<std::uint8_t, 5> head{};
  for (;;) {
    std::error_code ec;
    co_await asio::async_read(in, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const std::size_t n = std::size_t{head[1]} << 24 | std::size_t{head[2]} << 16 | std::size_t{head[3]} << 8 | head[4];
    if (n > kMaxFrame) break;
    Bytes payload(n);
    if (n) co_await asio::async_read(in, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    switch (head[0]) {
      case 'c':
        if (!co_await link::write(tx, payload)) end(link, "control stream write failed");
        break;
      case 'u':
        asio::co_spawn(co_await asio::this_coro::executor, send_uni(link, std::move(payload)), asio::detached);
        break;
      case 'd':
        (void)link::send_datagram(link, payload);
        break;
      default:
        break;
    }
  }
  link::close(link, 0, "done");
  // The close goes out before the program ends.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
  co_await t.async_wait(asio::use_awaitable);
  std::_Exit(0);
}

asio::awaitable<void> run(quic::Udp::endpoint at, std::array<std::uint8_t, 32> hash) {
  auto op = web::connect(at, hash, quic::ClientOptions{});
  auto client = co_await std::move(op);
  if (!client) end(Link{}, client.error().text());
  static web::Client held;  // keeps the endpoint running to the end
  held = std::move(*client);
  auto bi = co_await link::open_bi(held.link);
  if (!bi) end(held.link, bi.error().text());
  emit('o', {});
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, pump_control(held.link, std::move(bi->second)), asio::detached);
  asio::co_spawn(ex, pump_uni(held.link), asio::detached);
  asio::co_spawn(ex, pump_datagrams(held.link), asio::detached);
  co_await pump_input(held.link, std::move(bi->first));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: korvan-web-link-pipe PORT CERT_HASH_HEX\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto hash_bytes = korvan::from_hex(argv[2]);
  if (!hash_bytes || hash_bytes->size() != 32) {
    std::fprintf(stderr, "the certificate hash must be 32 bytes of hex\n");
    return 2;
  }
  std::array<std::uint8_t, 32> hash{};
  std::copy(hash_bytes->begin(), hash_bytes->end(), hash.begin());
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  asio::io_context io;
  asio::co_spawn(io, run(quic::Udp::endpoint(asio::ip::make_address("127.0.0.1"), port), hash), asio::detached);
  io.run();
  return 0;
}
