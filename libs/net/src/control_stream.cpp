#include "coro_warnings.hpp"
#include "korvan/net/control.hpp"

#include <asio/post.hpp>

namespace korvan::control {

using link::LinkError;
using link::Result;

asio::awaitable<Result<Stream>> open(const Link& l) {
  auto bi = co_await link::open_bi(l);
  if (!bi) co_return unexpected(bi.error());
  co_return Stream{std::move(bi->first), Reader{std::move(bi->second), {}, false}};
}

asio::awaitable<Result<Stream>> accept(const Link& l) {
  auto bi = co_await link::accept_bi(l);
  if (!bi) co_return unexpected(bi.error());
  co_return Stream{std::move(bi->first), Reader{std::move(bi->second), {}, false}};
}

asio::awaitable<Result<void>> send(const link::SendStream& s, const proto::Envelope& envelope) {
  auto frame = encode_frame(envelope);
  if (!frame) co_return unexpected(LinkError::protocol("message too large"));
  co_return co_await link::write(s, *frame);
}

asio::awaitable<Result<std::optional<proto::Envelope>>> recv(Reader& r) {
  using Out = std::optional<proto::Envelope>;
  if (r.ended) co_return Out{};
  for (;;) {
    auto env = decode_frame(r.buffer);
    if (env) {
      // A connection waits between messages far longer than it reads: the
      // space of the last message is not kept for the next.
      if (r.buffer.empty()) Bytes().swap(r.buffer);
      co_return Out{std::move(*env)};
    }
    if (env.error().kind != WireError::Kind::incomplete) co_return unexpected(LinkError::protocol(env.error().text()));
    auto piece = co_await link::read(r.stream, kReadPiece);
    if (!piece) co_return unexpected(piece.error());
    if (!*piece) {
      if (!r.buffer.empty()) co_return unexpected(LinkError::protocol("stream closed halfway through a message"));
      r.ended = true;
      co_return Out{};
    }
    r.buffer.insert(r.buffer.end(), (*piece)->begin(), (*piece)->end());
  }
}

// GCC 12 takes the value of an expected handed through std::function for
// read uninitialised where it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace {

struct Watch {
  link::RecvStream stream;  // kept: dropping it stops the stream
  Bytes buffer;
  bool over = false;
  std::function<void(Result<std::optional<proto::Envelope>>)> fn;

  void end(Result<std::optional<proto::Envelope>> last) {
    over = true;
    fn(std::move(last));
  }
  // Hands on every whole message in the buffer.
  void decode() {
    while (!over) {
      auto env = decode_frame(buffer);
      if (!env) {
        if (env.error().kind != WireError::Kind::incomplete) end(unexpected(LinkError::protocol(env.error().text())));
        break;
      }
      fn(std::optional<proto::Envelope>(std::move(*env)));
    }
    if (buffer.empty()) Bytes().swap(buffer);
  }
};

}  // namespace

void watch(Reader r, asio::any_io_executor ex, std::function<void(Result<std::optional<proto::Envelope>>)> fn) {
  auto w = std::make_shared<Watch>(Watch{r.stream, std::move(r.buffer), false, std::move(fn)});
  asio::post(ex, [w, ex, ended = r.ended]() mutable {
    if (ended) return w->end(Result<std::optional<proto::Envelope>>());
    w->decode();
    if (w->over) return;
    link::watch(w->stream, std::move(ex), kReadPiece, [w](Result<std::optional<Bytes>> piece) {
      if (w->over) return;
      if (!piece) return w->end(unexpected(piece.error()));
      if (!*piece) {
        if (!w->buffer.empty())
          return w->end(unexpected(LinkError::protocol("stream closed halfway through a message")));
        return w->end(Result<std::optional<proto::Envelope>>());
      }
      w->buffer.insert(w->buffer.end(), (*piece)->begin(), (*piece)->end());
      w->decode();
    });
  });
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

asio::awaitable<Result<void>> finish(const link::SendStream& s) {
  auto r = co_await link::finish(s);
  if (!r) co_return r;
  co_await link::stopped(s);
  co_return Result<void>{};
}

}  // namespace korvan::control
