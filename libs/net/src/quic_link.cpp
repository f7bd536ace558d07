// The Link over one QUIC connection: every operation goes to the
// connection's strand, except the datagram calls that need no strand.
#include "coro_warnings.hpp"
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "quic_endpoint.hpp"
#include "quic_link.hpp"

namespace korvan::quic::detail {

// Puts the Link interface and its stream halves on top of a Conn. Stream calls go through
// on_strand, which runs the Conn operation on the strand and resumes the caller when its
// Completion is called. The watch calls use callbacks instead, each round arming the next until an
// error or the end. A stream half holds the link that owns it, so the QuicLink destructor, which
// closes the connection, waits for the last half to go. The free functions at the end turn handles
// back into their Conn or Stream, or wrap a Stream in a half.
LinkError cancelled_error() { return LinkError::connection("operation cancelled"); }

namespace {

class QuicLink;

// What a handle does on its way out goes to the strand, unless the runtime
// is gone: its Teardown has ended the connection already.
template <class Fn>
void post_to(const std::shared_ptr<Conn>& c, Fn fn) {
  // post, unlike dispatch, does not run fn inside this call, so a handle destroyed in the middle
  // of a strand handler does not re-enter Conn. When the runtime is gone, fn is dropped along with
  // the pointers it captured.
  if (!c->runtime_gone()) asio::post(c->strand(), std::move(fn));
}

class QuicSend final : public link::detail::SendImpl {
 public:
  QuicSend(std::shared_ptr<link::detail::LinkImpl> l, std::shared_ptr<Conn> c, std::shared_ptr<Stream> s)
      : link_(std::move(l)), conn_(std::move(c)), s_(std::move(s)) {}
  // The task works on copies, as the members are gone when it runs. l is not used in it but has to
  // be there: if this half held the last reference, the link's destructor would otherwise ask for
  // the close before the finish is handled.
  ~QuicSend() override {
    // An abandoned send half still ends cleanly.
    post_to(conn_, [l = link_, c = conn_, s = s_] {
      // These fields belong to the strand, so they are tested here and not in the destructor. The
      // Completion is empty because nobody waits for the result.
      if (!s->fin_requested && !s->closed && !s->stop_code && !c->over())
        c->stream_finish(s, Completion<Result<void>>());
    });
  }
  // Not a coroutine: the bytes are copied during the call itself, so the caller's buffer may go
  // before the result is awaited.
  asio::awaitable<Result<void>> write(ByteSpan data) override { return write_owned(Bytes(data.begin(), data.end())); }
  asio::awaitable<Result<void>> write_owned(Bytes data) override {
    return on_strand<Result<void>>(
        conn_->strand(),
        [c = conn_, s = s_, d = std::move(data)](Completion<Result<void>> done) mutable {
          // d is moved out, so this function can run only once per write.
          c->stream_write(s, std::move(d), std::move(done));
        },
        unexpected(cancelled_error()));
  }
  asio::awaitable<Result<void>> finish() override {
    return on_strand<Result<void>>(
        conn_->strand(), [c = conn_, s = s_](Completion<Result<void>> done) { c->stream_finish(s, std::move(done)); },
        unexpected(cancelled_error()));
  }
  asio::awaitable<Result<void>> delivered() override {
    return on_strand<Result<void>>(
        conn_->strand(), [c = conn_, s = s_](Completion<Result<void>> done) { c->stream_stopped(s, std::move(done)); },
        unexpected(cancelled_error()));
  }

 private:
  // Held for its lifetime only: while a half exists, the link cannot be destroyed and close the
  // connection under it.
  std::shared_ptr<link::detail::LinkImpl> link_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Stream> s_;

 public:
  const std::shared_ptr<Stream>& stream() const { return s_; }
  const std::shared_ptr<Conn>& conn() const { return conn_; }
};

// The state of one watch, handed from round to round through a single shared pointer, so fn is not
// copied for each piece.
struct PieceWatch {
  link::RecvStream keep;
  std::shared_ptr<Conn> c;
  std::shared_ptr<Stream> s;
  asio::any_io_executor ex;
  std::size_t max;
  std::function<void(ReadResult)> fn;
};

// Starts one read, and the next only after fn has returned, so pieces arrive in order and a slow
// fn holds back further reads. An error or the empty optional that marks the end is passed to fn
// too, and ends the watch.
void next_piece(std::shared_ptr<PieceWatch> w) {
  // Taken before w is moved into the handler: the order in which the arguments of dispatch are
  // evaluated is not fixed, so going through w there could read an emptied pointer.
  auto c = w->c;
  asio::dispatch(c->strand(), [w = std::move(w)]() mutable {
    auto s = w->s;
    const auto max = w->max;
    auto done = net::detail::callback<ReadResult>(w->ex, [w](ReadResult r) mutable {
      // Worked out before r is moved away. A piece of zero bytes still counts as more; only an
      // error or an empty optional stops.
      const bool more = r && *r;
      w->fn(std::move(r));
      if (more) next_piece(std::move(w));
    });
    w->c->stream_read(std::move(s), max, std::move(done));
  });
}

class QuicRecv final : public link::detail::RecvImpl {
 public:
  QuicRecv(std::shared_ptr<link::detail::LinkImpl> l, std::shared_ptr<Conn> c, std::shared_ptr<Stream> s)
      : link_(std::move(l)), conn_(std::move(c)), s_(std::move(s)) {}
  ~QuicRecv() override { stop(); }
  asio::awaitable<Result<std::optional<Bytes>>> read(std::size_t max) override {
    return on_strand<ReadResult>(
        conn_->strand(),
        [c = conn_, s = s_, max](Completion<ReadResult> done) { c->stream_read(s, max, std::move(done)); },
        unexpected(cancelled_error()));
  }
  // The limit is inclusive: a stream of exactly limit bytes is returned whole.
  asio::awaitable<Result<Bytes>> read_to_end(std::size_t limit) override {
    // One read takes at most this much, so that the limit is checked as the stream comes.
    constexpr std::size_t kReadPiece = 65536;
    Bytes out;
    for (;;) {
      // The extra byte tells a full stream from one that is too long. With limit 10 and 10 bytes
      // taken, want is 1: the end returns the 10 bytes, while one more byte makes 11 and fails.
      // With limit 100000, a first full piece of 65536 leaves 34465 to ask for.
      const std::size_t want = std::min<std::size_t>(kReadPiece, limit - out.size() + 1);
      auto r = co_await read(want);
      // The error is rewrapped, so the caller gets a protocol error and only the detail text of
      // the first one.
      if (!r) co_return unexpected(LinkError::protocol("read error: " + r.error().detail));
      if (!*r) co_return out;
      if (out.size() + (*r)->size() > limit) {
        // The stream is stopped at once, not when the half is dropped, and the bytes gathered so
        // far are discarded.
        stop();
        co_return unexpected(LinkError::protocol("stream too long"));
      }
      out.insert(out.end(), (*r)->begin(), (*r)->end());
    }
  }
  void stop() override {
    post_to(conn_, [l = link_, c = conn_, s = s_] {
      // Once the reader has seen the end there is nothing left to stop. The task can run twice for
      // one stream, as the destructor posts it again after an explicit stop().
      if (!s->rx_end_seen) c->stream_stop(s);
    });
  }
  void watch(const link::RecvStream& self, asio::any_io_executor ex, std::size_t max,
             std::function<void(ReadResult)> fn) override {
    // The half itself is kept: dropping it stops the stream.
    next_piece(std::make_shared<PieceWatch>(PieceWatch{self, conn_, s_, std::move(ex), max, std::move(fn)}));
  }

 private:
  std::shared_ptr<link::detail::LinkImpl> link_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Stream> s_;

 public:
  const std::shared_ptr<Stream>& stream() const { return s_; }
  const std::shared_ptr<Conn>& conn() const { return conn_; }
};

// Has to be owned by a shared_ptr, as make_quic_link does: the halves take shared_from_this() and
// watch_uni takes weak_from_this().
class QuicLink final : public link::detail::LinkImpl, public std::enable_shared_from_this<QuicLink> {
 public:
  // peer_ is declared after c_ and so is initialised from the member, the parameter being moved
  // from by then. The address is read once, and peer_address() keeps giving this value.
  QuicLink(std::shared_ptr<EndpointCore> ep, std::shared_ptr<Conn> c)
      : ep_(std::move(ep)), c_(std::move(c)), peer_(c_->remote()) {
    ep_->add_handle();
  }
  ~QuicLink() override {
    // The close is asked for while this link still counts as a handle at the endpoint.
    c_->close_from_user(0, {});
    ep_->drop_handle();
  }

  Kind kind() const override { return Kind::Quic; }

  asio::awaitable<Result<link::BiStream>> open_bi() override { return bi(true); }
  asio::awaitable<Result<link::BiStream>> accept_bi() override { return bi(false); }
  asio::awaitable<Result<link::SendStream>> open_uni() override {
    auto s = co_await stream(true, false);
    if (!s) co_return unexpected(s.error());
    co_return link::SendStream(std::make_shared<QuicSend>(shared_from_this(), c_, *s));
  }
  asio::awaitable<Result<link::RecvStream>> accept_uni() override {
    auto s = co_await stream(false, false);
    if (!s) co_return unexpected(s.error());
    co_return link::RecvStream(std::make_shared<QuicRecv>(shared_from_this(), c_, *s));
  }
  Result<void> send_datagram(ByteSpan data) override { return c_->send_datagram(data); }
  // A datagram that arrives after take_datagram() found none is not missed, since the Conn's
  // read_datagram looks for a waiting one before it waits.
  asio::awaitable<Result<Bytes>> read_datagram() override {
    // Datagrams already here need no trip through the strand.
    if (auto d = c_->take_datagram()) co_return std::move(*d);
    // Otherwise it waits in the connection's queue, not on the strand.
    auto op = net::detail::initiate<Result<Bytes>>(
        c_->strand(), [c = c_](Completion<Result<Bytes>> done) { c->read_datagram(std::move(done)); },
        Result<Bytes>(unexpected(cancelled_error())));
    co_return co_await std::move(op);
  }
  // Only the Conn is captured, so a running watch does not by itself keep the link from being
  // destroyed and closing the connection.
  void watch_datagrams(const Link&, asio::any_io_executor ex, std::function<void(Result<Bytes>)> fn) override {
    next_datagram(c_, std::move(ex), std::make_shared<std::function<void(Result<Bytes>)>>(std::move(fn)));
  }
  void watch_datagrams_where_read(const Link&, asio::any_io_executor,
                                  std::function<void(Result<Bytes>)> fn) override {
    next_datagram_here(c_, std::make_shared<std::function<void(Result<Bytes>)>>(std::move(fn)));
  }
  void watch_uni(const Link&, asio::any_io_executor ex, std::function<void(Result<link::RecvStream>)> fn) override {
    next_uni(weak_from_this(), c_, std::move(ex),
             std::make_shared<std::function<void(Result<link::RecvStream>)>>(std::move(fn)));
  }
  // From here to send_share() the calls go straight to the Conn on the caller's thread, so what
  // they use there has to stay usable off the strand.
  void close(std::uint32_t code, ByteSpan reason) override { c_->close_from_user(code, reason); }
  std::optional<CloseInfo> close_info() const override { return c_->close_info(); }
  std::size_t max_datagram_size() const override { return c_->max_datagram_size(); }
  std::optional<Udp::endpoint> peer_address() const override { return peer_; }
  std::optional<std::chrono::microseconds> rtt() const override { return c_->rtt(); }
  link::TransportStats transport_stats() const override { return c_->transport_stats(); }
  std::optional<std::array<std::uint8_t, 32>> auth_exporter() const override { return c_->auth_exporter(); }
  bool peer_window_full() const override { return c_->peer_window_full(); }
  std::shared_ptr<SendShare> send_share() const override { return c_->send_share(); }
  const std::shared_ptr<Conn>& conn() const { return c_; }

 private:
  asio::awaitable<Result<std::shared_ptr<Stream>>> stream(bool open, bool bidi) {
    using R = Result<std::shared_ptr<Stream>>;
    return on_strand<R>(
        c_->strand(),
        [c = c_, open, bidi](Completion<R> done) {
          if (open)
            c->open_stream(bidi, std::move(done));
          else
            c->accept_stream(bidi, std::move(done));
        },
        unexpected(cancelled_error()));
  }
  // This coroutine uses the object after it resumes, so the caller keeps the link alive until the
  // await is over. Both halves share one Stream but end separately: dropping the send half
  // finishes it, dropping the receive half stops it.
  asio::awaitable<Result<link::BiStream>> bi(bool open) {
    auto s = co_await stream(open, true);
    if (!s) co_return unexpected(s.error());
    auto self = shared_from_this();
    co_return link::BiStream(link::SendStream(std::make_shared<QuicSend>(self, c_, *s)),
                             link::RecvStream(std::make_shared<QuicRecv>(self, c_, *s)));
  }

  // GCC 12 takes the value of an expected handed through std::function for
  // read uninitialised where it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  // After each wait, the datagrams already here go on in the same turn, a
  // bounded number of them; the wait itself keeps nothing on the strand.
  static void next_datagram(std::shared_ptr<Conn> c, asio::any_io_executor ex,
                            std::shared_ptr<std::function<void(Result<Bytes>)>> fn) {
    auto done = net::detail::callback<Result<Bytes>>(ex, [c, ex, fn](Result<Bytes> r) mutable {
      const bool more = r.has_value();
      (*fn)(std::move(r));
      if (!more) return;
      // Bounds the time taken from other work on ex. With 100 datagrams waiting, the first round
      // passes on 65, one from the wait and 64 from the loop, and the next round the other 35.
      constexpr int kPerTurn = 64;
      for (int i = 0; i < kPerTurn; ++i) {
        auto d = c->take_datagram();
        if (!d) break;
        (*fn)(std::move(*d));
      }
      // Armed again only after the loop, so this watch has one read outstanding at a time and fn
      // sees the datagrams in order.
      next_datagram(std::move(c), std::move(ex), std::move(fn));
    });
    c->read_datagram(std::move(done));
  }
  // fn runs where the connection hands out each datagram, on its strand as
  // packets are read (or at once, where some already wait); what waits is
  // taken in a loop, not by calling itself again.
  static void next_datagram_here(std::shared_ptr<Conn> c, std::shared_ptr<std::function<void(Result<Bytes>)>> fn) {
    // Unlike next_datagram, this has no bound per turn: the loop goes on until the queue is empty,
    // so a slow fn holds up the connection's strand. An error reaches fn once and ends the watch.
    c->read_datagram(net::detail::callback_here<Result<Bytes>>([c, fn](Result<Bytes> r) mutable {
      const bool more = r.has_value();
      (*fn)(std::move(r));
      if (!more) return;
      while (auto d = c->take_datagram()) (*fn)(std::move(*d));
      next_datagram_here(std::move(c), std::move(fn));
    }));
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  // Holds the link weakly: a stream that comes once every handle is gone is not handed on.
  static void next_uni(std::weak_ptr<QuicLink> self, std::shared_ptr<Conn> c, asio::any_io_executor ex,
                       std::shared_ptr<std::function<void(Result<link::RecvStream>)>> fn) {
    using R = Result<std::shared_ptr<Stream>>;
    asio::dispatch(c->strand(), [self = std::move(self), c, ex = std::move(ex), fn = std::move(fn)]() mutable {
      auto done = net::detail::callback<R>(ex, [self, c, ex, fn](R s) mutable {
        // Locked only when a result is there, so the wait itself does not keep the link alive. The
        // QuicRecv made below then takes l as its owner.
        auto l = self.lock();
        if (!s || !l) {
          (*fn)(unexpected(s ? cancelled_error() : s.error()));
          return;
        }
        (*fn)(link::RecvStream(std::make_shared<QuicRecv>(l, c, *s)));
        // The next accept starts after fn has returned, so streams are handed over one at a time.
        next_uni(std::move(self), std::move(c), std::move(ex), std::move(fn));
      });
      c->accept_stream(false, std::move(done));
    });
  }

  // Kept so that the destructor still has an endpoint to call drop_handle() on.
  std::shared_ptr<EndpointCore> ep_;
  std::shared_ptr<Conn> c_;
  Udp::endpoint peer_;
};

}  // namespace

std::shared_ptr<link::detail::LinkImpl> make_quic_link(std::shared_ptr<EndpointCore> ep, std::shared_ptr<Conn> conn) {
  return std::make_shared<QuicLink>(std::move(ep), std::move(conn));
}

std::shared_ptr<Conn> conn_of(const link::detail::LinkImpl& l) {
  const auto* q = dynamic_cast<const QuicLink*>(&l);
  return q ? q->conn() : nullptr;
}

// The owner may be any LinkImpl, not just a QuicLink, so a link of another kind can hand out
// halves over c.
link::SendStream make_quic_send(std::shared_ptr<link::detail::LinkImpl> owner, std::shared_ptr<Conn> c,
                                std::shared_ptr<Stream> s) {
  return link::SendStream(std::make_shared<QuicSend>(std::move(owner), std::move(c), std::move(s)));
}

// Does nothing for an empty half or one of another kind. The last two arguments of stream_abort
// pick the half: false, true here for sending, and true, false in the overload for receiving.
void abort_stream(const link::SendStream& s, std::uint64_t code) {
  auto* q = s ? dynamic_cast<QuicSend*>(&s.impl()) : nullptr;
  if (!q) return;
  auto c = q->conn();
  post_to(c, [c, st = q->stream(), code] { c->stream_abort(st, code, false, true); });
}

void abort_stream(const link::RecvStream& s, std::uint64_t code) {
  auto* q = s ? dynamic_cast<QuicRecv*>(&s.impl()) : nullptr;
  if (!q) return;
  auto c = q->conn();
  // The task holds its own pointers to the connection and stream, so s may be destroyed before it
  // runs.
  post_to(c, [c, st = q->stream(), code] { c->stream_abort(st, code, true, false); });
}

// Returns nullptr for an empty or foreign half. The Stream's fields belong to the connection's
// strand, so a caller elsewhere only passes the pointer on.
std::shared_ptr<Stream> stream_of(const link::SendStream& s) {
  auto* q = s ? dynamic_cast<QuicSend*>(&s.impl()) : nullptr;
  return q ? q->stream() : nullptr;
}

std::shared_ptr<Stream> stream_of(const link::RecvStream& s) {
  auto* q = s ? dynamic_cast<QuicRecv*>(&s.impl()) : nullptr;
  return q ? q->stream() : nullptr;
}

// The returned half stops the stream when its last copy is dropped, unless the end has been read.
link::RecvStream make_quic_recv(std::shared_ptr<link::detail::LinkImpl> owner, std::shared_ptr<Conn> c,
                                std::shared_ptr<Stream> s) {
  return link::RecvStream(std::make_shared<QuicRecv>(std::move(owner), std::move(c), std::move(s)));
}

}  // namespace korvan::quic::detail
