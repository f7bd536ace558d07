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

namespace {

using Next = Result<std::optional<proto::Envelope>>;

// The buffer's next whole message; nothing while it is incomplete.
Next take_frame(Bytes& buffer) {
  auto env = decode_frame(buffer);
  if (!env) {
    if (env.error().kind != WireError::Kind::incomplete) return unexpected(LinkError::protocol(env.error().text()));
    return std::optional<proto::Envelope>();
  }
  // A connection waits between messages far longer than it reads: the
  // space of the last message is not kept for the next.
  if (buffer.empty()) Bytes().swap(buffer);
  return std::optional<proto::Envelope>(std::move(*env));
}

// What the end of the stream means with these bytes left over.
Next at_end(const Bytes& buffer) {
  if (!buffer.empty()) return unexpected(LinkError::protocol("stream closed halfway through a message"));
  return std::optional<proto::Envelope>();
}

}  // namespace

asio::awaitable<Next> recv(Reader& r) {
  if (r.ended) co_return std::optional<proto::Envelope>();
  for (;;) {
    auto next = take_frame(r.buffer);
    if (!next || *next) co_return next;
    auto piece = co_await link::read(r.stream, kReadPiece);
    if (!piece) co_return unexpected(piece.error());
    if (!*piece) {
      auto last = at_end(r.buffer);
      r.ended = last.has_value();
      co_return last;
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
  std::function<void(Next)> fn;

  void end(Next last) {
    over = true;
    fn(std::move(last));
  }
  // Hands on every whole message in the buffer.
  void decode() {
    while (!over) {
      auto next = take_frame(buffer);
      if (!next) return end(std::move(next));
      if (!*next) return;
      fn(std::move(next));
    }
  }
};

}  // namespace

void watch(Reader r, asio::any_io_executor ex, std::function<void(Result<std::optional<proto::Envelope>>)> fn) {
  auto w = std::make_shared<Watch>(Watch{r.stream, std::move(r.buffer), false, std::move(fn)});
  asio::post(ex, [w, ex, ended = r.ended]() mutable {
    if (ended) return w->end(std::optional<proto::Envelope>());
    w->decode();
    if (w->over) return;
    link::watch(w->stream, std::move(ex), kReadPiece, [w](Result<std::optional<Bytes>> piece) {
      if (w->over) return;
      if (!piece) return w->end(unexpected(piece.error()));
      if (!*piece) return w->end(at_end(w->buffer));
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
