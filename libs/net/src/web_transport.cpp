/*
 * Runs a WebTransport session over one HTTP/3 connection and shows it to callers as a Link.
 * start_server or start_client spawns tasks on the connection's strand: one sends our control
 * stream, two accept the peer's streams and give each a task. The peer's SETTINGS release
 * wait_settings, then the CONNECT exchange reaches established(), whose session id later streams
 * and datagrams must name. Stream queues and waiters belong to the strand, while session_id_,
 * closed_ and info_ are also read outside it. A session's close travels as a capsule on the
 * CONNECT stream before the connection itself is closed.
 */
#include "web_transport.hpp"

#include "coro_warnings.hpp"
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "korvan/net/udp_socket.hpp"
#include "quic_endpoint.hpp"
#include "quic_link.hpp"

namespace korvan::web::detail {
namespace {

using quic::detail::on_strand;
using R = Result<std::shared_ptr<Stream>>;

template <class T>
class Callback final : public Completion<T>::Base {
 public:
  explicit Callback(std::function<void(T)> f) : f_(std::move(f)) {}
  void finish(T r) override { f_(std::move(r)); }

 private:
  std::function<void(T)> f_;
};
template <class T>
Completion<T> callback(std::function<void(T)> f) {
  return Completion<T>(std::make_shared<Callback<T>>(std::move(f)));
}
template <class T>
Completion<T> ignore() {
  return callback<T>([](T) {});
}

LinkError not_connected() { return LinkError::connection("not connected"); }

// Built outside the coroutine: GCC 12 at -O3 loses track of the temporaries.
h3::Fields connect_fields(const Session::ClientRequest& r) {
  // Given fields replace the whole default request, pseudo-headers included, so a test client can
  // send a list of its own.
  if (r.fields) return *r.fields;
  return {{":method", "CONNECT"},  {":protocol", "webtransport"}, {":scheme", "https"},
          {":authority", r.authority}, {":path", r.path},             {"origin", "http://127.0.0.1"}};
}

Bytes varint_bytes(std::uint64_t v) {
  Bytes b;
  h3::write_varint(b, v);
  return b;
}

// Reads one QUIC varint a byte at a time, so nothing after it is taken.
asio::awaitable<std::optional<std::uint64_t>> read_varint(const link::RecvStream& rx) {
  Bytes b;
  std::size_t need = 1;
  while (b.size() < need) {
    auto r = co_await link::read(rx, need - b.size());
    if (!r || !*r) co_return std::nullopt;
    b.insert(b.end(), (*r)->begin(), (*r)->end());
    // The top two bits of the first byte give the length: 0x7b has 01 there, so need becomes 2,
    // and 0xc0 has 11, so it becomes 8.
    if (!b.empty()) need = std::size_t{1} << (b[0] >> 6);
  }
  std::uint64_t v = 0;
  ByteReader(b).read_quic_varint(v);
  co_return v;
}

// Collects exactly n bytes over as many reads as it takes, or gives nullopt if the stream ends
// first. With n of 0 it returns empty bytes without reading. Callers cap n beforehand, as the
// length comes from the peer.
asio::awaitable<std::optional<Bytes>> read_exact(const link::RecvStream& rx, std::size_t n) {
  Bytes out;
  while (out.size() < n) {
    auto r = co_await link::read(rx, n - out.size());
    if (!r || !*r) co_return std::nullopt;
    out.insert(out.end(), (*r)->begin(), (*r)->end());
  }
  co_return out;
}

std::string peer_close_text(std::uint32_t code, const std::string& reason) {
  return reason.empty() ? fmt::format("closed by peer: {}", code) : fmt::format("closed by peer: {} ({})", code, reason);
}

class WebLink final : public link::detail::LinkImpl {
 public:
  explicit WebLink(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  // Dropping the last Link ends the session with code 0; if either side has closed it already,
  // close() finds info_ set and returns.
  ~WebLink() override { s_->close(0, {}); }
  Kind kind() const override { return Kind::WebTransport; }
  asio::awaitable<Result<link::BiStream>> open_bi() override { return s_->open_bi(); }
  asio::awaitable<Result<link::BiStream>> accept_bi() override { return s_->accept_bi(); }
  asio::awaitable<Result<link::SendStream>> open_uni() override { return s_->open_uni(); }
  asio::awaitable<Result<link::RecvStream>> accept_uni() override { return s_->accept_uni(); }
  Result<void> send_datagram(ByteSpan data) override { return s_->send_datagram(data); }
  asio::awaitable<Result<Bytes>> read_datagram() override { return s_->read_datagram(); }
  void close(std::uint32_t code, ByteSpan reason) override { s_->close(code, reason); }
  std::optional<link::CloseInfo> close_info() const override { return s_->close_info(); }
  std::size_t max_datagram_size() const override { return s_->max_datagram_size(); }
  std::optional<asio::ip::udp::endpoint> peer_address() const override { return s_->quic()->peer_address(); }
  std::optional<std::chrono::microseconds> rtt() const override { return s_->quic()->rtt(); }
  link::TransportStats transport_stats() const override { return s_->quic()->transport_stats(); }
  // The session's streams share the connection's window.
  bool peer_window_full() const override { return s_->quic()->peer_window_full(); }
  std::shared_ptr<quic::SendShare> send_share() const override { return s_->quic()->send_share(); }
  // Browser links are bound by the server key, not by the TLS session.
  std::optional<std::array<std::uint8_t, 32>> auth_exporter() const override { return std::nullopt; }

 private:
  std::shared_ptr<Session> s_;
};

}  // namespace

// Each WebLink closes the session when it goes, so with two of them for one session the first to
// go would end it for both.
Link make_link(std::shared_ptr<Session> s) { return Link(std::make_shared<WebLink>(std::move(s))); }

// Each task holds the session for as long as it runs: member coroutines
// hold only `this`.
asio::awaitable<void> control_task(std::shared_ptr<Session> self) {
  auto r = co_await self->send_control_stream();
  if (!r) self->connection_error(h3::kClosedCriticalStream, "control stream not opened");
}
asio::awaitable<void> run_uni_task(std::shared_ptr<Session> self) { co_await self->run_uni_streams(); }
asio::awaitable<void> run_bidi_task(std::shared_ptr<Session> self) { co_await self->run_bidi_streams(); }
asio::awaitable<void> serve_uni_task(std::shared_ptr<Session> self, std::shared_ptr<Stream> s) {
  co_await self->serve_uni(std::move(s));
}
asio::awaitable<void> serve_bidi_task(std::shared_ptr<Session> self, std::shared_ptr<Stream> s) {
  co_await self->serve_bidi(std::move(s));
}
asio::awaitable<void> connect_stream_task(std::shared_ptr<Session> self, link::RecvStream rx) {
  co_await self->read_connect_stream(std::move(rx));
}
asio::awaitable<Result<Link>> start_client_task(std::shared_ptr<Session> self,
                                                std::shared_ptr<const Session::ClientRequest> request) {
  co_return co_await self->start_client(std::move(request));
}

Session::Session(std::shared_ptr<link::detail::LinkImpl> quic, std::shared_ptr<Conn> conn,
                 std::shared_ptr<korvan::Clock> clock, bool client)
    : quic_(std::move(quic)), c_(std::move(conn)), clock_(clock ? std::move(clock) : korvan::system_clock()),
      client_(client) {}

Session::~Session() {
  if (deadline_) deadline_->cancel();
  if (close_timer_) close_timer_->cancel();
}

// Lets go without sending anything. closed_ is raised first so that calls from outside already
// fail, then waiters are completed with an error. ready_ is dropped uncalled, and the queued
// streams and the CONNECT stream are released.
void Session::abandon() {
  closed_.store(true);
  if (deadline_) deadline_->cancel();
  if (close_timer_) close_timer_->cancel();
  deadline_.reset();
  close_timer_.reset();
  fail_waiters("closed");
  for (auto& w : settings_waiters_) w.complete(unexpected(LinkError::connection("closed")));
  settings_waiters_.clear();
  ready_ = nullptr;
  in_bi_ = {};
  in_uni_ = {};
  connect_tx_ = {};
  connect_.reset();
}

link::SendStream Session::send_half(std::shared_ptr<Stream> s) const {
  return quic::detail::make_quic_send(quic_, c_, std::move(s));
}
link::RecvStream Session::recv_half(std::shared_ptr<Stream> s) const {
  return quic::detail::make_quic_recv(quic_, c_, std::move(s));
}

// ---- set-up ----

void Session::start_server(std::function<void(Result<Link>)> ready, std::chrono::milliseconds deadline) {
  // ready_ and the deadline are in place before the tasks start, so an early failure has somewhere
  // to be reported.
  ready_ = std::move(ready);
  deadline_ = clock_->timer(c_->strand());
  std::weak_ptr<Session> weak = shared_from_this();
  deadline_->arm(clock_->now() + deadline, [weak] {
    // The session owns the timer, hence the weak pointer. A set ready_ means the set-up is still
    // open; once report() has cleared it, a late timer leaves the connection alone.
    if (auto s = weak.lock(); s && s->ready_) s->connection_error(h3::kRequestCancelled, "set-up took too long");
  });
  auto self = shared_from_this();
  asio::co_spawn(c_->strand(), control_task(self), asio::detached);
  asio::co_spawn(c_->strand(), run_uni_task(self), asio::detached);
  asio::co_spawn(c_->strand(), run_bidi_task(self), asio::detached);
}

// Sends the stream type and our SETTINGS in one write and then stays suspended in stream_stopped,
// keeping the sending half alive in its frame. An error comes back if opening or writing failed,
// and control_task turns it into a connection error.
asio::awaitable<Result<void>> Session::send_control_stream() {
  // Built outside the co_await: GCC 12 destroys temporaries of its operand twice.
  auto op1 = on_strand<R>(
      c_->strand(), [c = c_](Completion<R> done) { c->open_stream(false, std::move(done)); },
      unexpected(quic::detail::cancelled_error()));
  auto opened = co_await std::move(op1);
  if (!opened) co_return unexpected(opened.error());
  Bytes b = varint_bytes(h3::kControlStream);
  const auto settings = h3::encode_settings(h3::server_settings());
  b.insert(b.end(), settings.begin(), settings.end());
  // The stream stays open as long as the connection: its half is kept by the coroutine frame.
  auto tx = send_half(*opened);
  auto w = co_await link::write(tx, b);
  if (!w) co_return unexpected(w.error());
  // Held until the connection ends; a finished control stream is a connection error.
  auto s = *opened;
  auto op2 = on_strand<Result<void>>(
      c_->strand(), [c = c_, s](Completion<Result<void>> done) { c->stream_stopped(s, std::move(done)); },
      Result<void>{});
  (void)co_await std::move(op2);
  co_return Result<void>{};
}

asio::awaitable<Result<Link>> Session::start_client(std::shared_ptr<const ClientRequest> req) {
  // req is held by value in the frame, so this reference stays good across the suspensions below.
  const ClientRequest& request = *req;
  auto self = shared_from_this();
  asio::co_spawn(c_->strand(), control_task(self), asio::detached);
  asio::co_spawn(c_->strand(), run_uni_task(self), asio::detached);
  asio::co_spawn(c_->strand(), run_bidi_task(self), asio::detached);
  // A second control stream makes serve_uni on the other side end the connection, which is what a
  // test asks for with this option.
  if (request.second_control_stream) asio::co_spawn(c_->strand(), control_task(self), asio::detached);
  // Without a CONNECT the session id is not set, so opening streams or sending datagrams on this
  // Link answers "not connected".
  if (!request.send_connect) co_return make_link(self);
  // The CONNECT waits for the server's SETTINGS, from which take_settings also chooses the draft.
  auto settings = co_await wait_settings();
  if (!settings) co_return unexpected(settings.error());
  auto op3 = on_strand<R>(
      c_->strand(), [c = c_](Completion<R> done) { c->open_stream(true, std::move(done)); },
      unexpected(quic::detail::cancelled_error()));
  auto opened = co_await std::move(op3);
  if (!opened) co_return unexpected(opened.error());
  auto s = *opened;
  auto tx = send_half(s);
  auto rx = recv_half(s);
  const h3::Fields fields = connect_fields(request);
  auto section = encoder_.encode(s->id(), fields);
  if (!section) co_return unexpected(LinkError::protocol(section.error().text()));
  Bytes frame;
  ByteWriter w(frame);
  h3::write_frame(w, h3::kHeaders, *section);
  if (auto r = co_await link::write(tx, frame); !r) co_return unexpected(r.error());
  // The answer: HEADERS first (unknown frames skipped).
  for (;;) {
    auto type = co_await read_varint(rx);
    auto len = co_await read_varint(rx);
    // The length is the server's word, so it is bounded before read_exact buffers that much.
    if (!type || !len || *len > h3::kMaxFieldSection) co_return unexpected(LinkError::protocol("no answer"));
    auto payload = co_await read_exact(rx, static_cast<std::size_t>(*len));
    if (!payload) co_return unexpected(LinkError::protocol("no answer"));
    if (*type != h3::kHeaders) continue;
    auto answer = decoder_.decode(s->id(), *payload);
    if (!answer) co_return unexpected(LinkError::protocol(answer.error().text()));
    for (const auto& f : *answer)
      if (f.name == ":status" && f.value != "200") co_return unexpected(LinkError::connect("status " + f.value));
    break;
  }
  established(s, std::move(tx), rx);
  co_return make_link(self);
}

// Returns at once if the SETTINGS are here. Otherwise the check is repeated on the strand, where
// take_settings also runs, so they cannot arrive unnoticed between the check and the push_back. A
// waiter is answered by take_settings, by the end of run_uni_streams or by abandon().
asio::awaitable<Result<void>> Session::wait_settings() {
  if (peer_settings_) co_return Result<void>{};
  auto self = shared_from_this();
  auto op4 = on_strand<Result<void>>(
      c_->strand(),
      [self](Completion<Result<void>> done) {
        if (self->peer_settings_)
          done.complete(Result<void>{});
        else if (self->c_->over())
          done.complete(unexpected(LinkError::connection(self->end_text())));
        else
          self->settings_waiters_.push_back(std::move(done));
      },
      unexpected(quic::detail::cancelled_error()));
  co_return co_await std::move(op4);
}

void Session::take_settings(h3::Settings s) {
  // The draft and settings are stored before the waiters are completed, because serve_request
  // reads draft_ as soon as it resumes.
  draft_ = h3::choose_draft(s);
  peer_settings_ = std::move(s);
  auto waiters = std::move(settings_waiters_);
  settings_waiters_.clear();
  for (auto& w : waiters) w.complete(Result<void>{});
}

// Ends the whole connection; during set-up it also gives the failure to ready_. Later on report()
// finds no callback and returns.
void Session::connection_error(std::uint64_t code, std::string_view why) {
  c_->close_from_user(static_cast<std::uint32_t>(code), as_bytes(why));
  report(unexpected(LinkError::connection(std::string(why))));
}

// Delivers the set-up's outcome at most once. ready_ is emptied before the call, so an error that
// follows, or one raised from inside f, finds nothing to report to.
void Session::report(Result<Link> r) {
  if (!ready_) return;
  auto f = std::move(ready_);
  ready_ = nullptr;
  if (deadline_) deadline_->cancel();
  f(std::move(r));
}

// ---- incoming streams ----

asio::awaitable<void> Session::run_uni_streams() {
  auto self = shared_from_this();
  for (;;) {
      auto op5 = on_strand<R>(
        c_->strand(), [c = c_](Completion<R> done) { c->accept_stream(false, std::move(done)); },
        unexpected(quic::detail::cancelled_error()));
    auto s = co_await std::move(op5);
    if (!s) break;
    asio::co_spawn(c_->strand(), serve_uni_task(self, *s), asio::detached);
  }
  // Once accept_stream fails no further stream will come, so what still waits is released here:
  // accepts, waits for SETTINGS and the set-up itself, whose callback frees the endpoint's slot.
  fail_waiters(end_text());
  for (auto& w : settings_waiters_) w.complete(unexpected(LinkError::connection(end_text())));
  settings_waiters_.clear();
  report(unexpected(LinkError::connection(end_text())));
}

asio::awaitable<void> Session::run_bidi_streams() {
  auto self = shared_from_this();
  for (;;) {
      auto op6 = on_strand<R>(
        c_->strand(), [c = c_](Completion<R> done) { c->accept_stream(true, std::move(done)); },
        unexpected(quic::detail::cancelled_error()));
    auto s = co_await std::move(op6);
    if (!s) break;
    asio::co_spawn(c_->strand(), serve_bidi_task(self, *s), asio::detached);
  }
  fail_waiters(end_text());
}

// Reads the type that opens the peer's one-way stream and treats the rest accordingly. Control and
// QPACK streams are read here for as long as they last, WebTransport streams are handed on, others
// aborted.
asio::awaitable<void> Session::serve_uni(std::shared_ptr<Stream> s) {
  auto rx = recv_half(s);
  auto type = co_await read_varint(rx);
  if (!type) co_return;
  // Feeds chunks to fn until it returns false or the stream ends. rx is captured by reference,
  // which holds because both live in this coroutine's frame.
  auto pump = [&](auto&& fn) -> asio::awaitable<bool> {
    for (;;) {
      auto r = co_await link::read(rx, 65536);
      if (!r || !*r) co_return false;
      if (!fn(ByteSpan(**r))) co_return true;
    }
  };
  switch (*type) {
    case h3::kControlStream: {
      // Tasks for several streams share these flags. Check and set happen on the strand with no
      // suspension between them, so two streams cannot both pass.
      if (control_seen_) {
        connection_error(h3::kStreamCreationError, "second control stream");
        co_return;
      }
      control_seen_ = true;
      h3::ControlStream control;
      std::optional<h3::Error> bad;
      co_await pump([&](ByteSpan d) {
        auto r = control.feed(d);
        if (!r) {
          bad = r.error();
          return false;
        }
        if (control.settings() && !peer_settings_) take_settings(*control.settings());
        return true;
      });
      // The peer's control stream must last as long as the connection, so its end without a parse
      // error is an error too, unless the connection is already over.
      if (bad)
        connection_error(bad->code(), bad->text());
      else if (!c_->over())
        connection_error(h3::kClosedCriticalStream, "control stream closed");
      co_return;
    }
    case h3::kQpackEncoderStream:
    case h3::kQpackDecoderStream: {
      bool& seen = *type == h3::kQpackEncoderStream ? encoder_seen_ : decoder_seen_;
      if (seen) {
        connection_error(h3::kStreamCreationError, "second QPACK stream");
        co_return;
      }
      seen = true;
      std::optional<h3::Error> bad;
      const bool enc = *type == h3::kQpackEncoderStream;
      // The directions cross: what the peer's encoder writes goes to our decoder, and what its
      // decoder acknowledges goes to our encoder.
      co_await pump([&](ByteSpan d) {
        auto r = enc ? decoder_.read_encoder_stream(d) : encoder_.read_decoder_stream(d);
        if (!r) bad = r.error();
        return r.has_value();
      });
      if (bad) connection_error(bad->code(), bad->text());
      co_return;
    }
    case h3::kWebTransportUniStream: {
      auto id = co_await read_varint(rx);
      if (!id) co_return;
      // A stream for another session, or one ahead of ours, is aborted on its receiving side, the
      // one side it has. A varint holds at most 62 bits, so the cast stays non-negative and cannot
      // equal the negative id that means no session.
      if (static_cast<std::int64_t>(*id) != session_id_.load() || closed_.load()) {
        c_->stream_abort(s, h3::to_http3_code(0), true, false);
        co_return;
      }
      hand_stream(s, std::move(rx));
      co_return;
    }
    default:
      // Push streams (a client may not open them), reserved and unknown types.
      if (*type == h3::kPushStream && !client_) {
        connection_error(h3::kStreamCreationError, "push stream from a client");
        co_return;
      }
      // An unknown type costs the peer just this stream; the connection goes on.
      c_->stream_abort(s, h3::kStreamCreationError, true, false);
      co_return;
  }
}

// Called once the type and session id have been read off, so the receiver starts at the
// application's first byte. The stream goes to the oldest accept that still takes it, else into
// the queue. bi and rx are copied into each attempt, as complete() may turn one down.
void Session::hand_stream(std::shared_ptr<Stream> s, link::RecvStream rx) {
  s->webtransport = true;
  if (s->bidi()) {
    link::BiStream bi(send_half(s), std::move(rx));
    while (!bi_waiters_.empty())
      if (bi_waiters_.take_front().complete(Result<link::BiStream>(bi))) return;
    in_bi_.push_back(std::move(bi));
  } else {
    while (!uni_waiters_.empty())
      if (uni_waiters_.take_front().complete(Result<link::RecvStream>(rx))) return;
    in_uni_.push_back(std::move(rx));
  }
}

// Sorts the peer's two-way streams by their first varint: a WebTransport signal followed by the
// session id, or HTTP/3 frames leading to a request. The signal counts at the very start only;
// after a skipped frame the same number is an ordinary frame type.
asio::awaitable<void> Session::serve_bidi(std::shared_ptr<Stream> s) {
  auto rx = recv_half(s);
  bool first = true;
  for (;;) {
    auto type = co_await read_varint(rx);
    if (!type) co_return;
    if (first && *type == h3::kWebTransportBidiSignal) {
      auto id = co_await read_varint(rx);
      if (!id) co_return;
      if (static_cast<std::int64_t>(*id) != session_id_.load() || closed_.load()) {
        c_->stream_abort(s, h3::to_http3_code(0), true, true);
        co_return;
      }
      hand_stream(s, std::move(rx));
      co_return;
    }
    first = false;
    // A client takes no requests, so what is not a WebTransport stream is refused there. On the
    // server the listed frame types may not come before HEADERS, and the error stays with the
    // stream.
    if (client_ || *type == h3::kData || *type == 0x02 || *type == 0x06 || *type == 0x08 || *type == 0x09 ||
        *type == h3::kSettings || *type == h3::kGoaway) {
      c_->stream_abort(s, h3::kFrameUnexpected, true, true);
      co_return;
    }
    if (*type == h3::kHeaders) {
      co_await serve_request(s, std::move(rx));
      co_return;
    }
    // Unknown and GREASE frames before HEADERS are skipped.
    auto len = co_await read_varint(rx);
    if (!len || *len > h3::kMaxFieldSection) {
      c_->stream_abort(s, h3::kExcessiveLoad, true, true);
      co_return;
    }
    // Read just to be thrown away, which puts rx at the next frame's type.
    if (!co_await read_exact(rx, static_cast<std::size_t>(*len))) co_return;
  }
}

// Answers one request: decodes the fields, waits for the peer's SETTINGS, sends the reply and, if
// accepted, turns the stream into the session's CONNECT stream. A refusal leaves the set-up open,
// so the browser may send another request on the same connection until the deadline.
asio::awaitable<void> Session::serve_request(std::shared_ptr<Stream> s, link::RecvStream rx) {
  auto len = co_await read_varint(rx);
  if (!len) co_return;
  if (*len > h3::kMaxFieldSection) {
    c_->stream_abort(s, h3::kExcessiveLoad, true, true);
    co_return;
  }
  auto section = co_await read_exact(rx, static_cast<std::size_t>(*len));
  if (!section) co_return;
  auto fields = decoder_.decode(s->id(), *section);
  if (!fields) {
    // Oversized fields fail this request alone. Other decoding errors end the connection, because
    // the decoder's state is shared by its streams.
    if (fields.error().kind == h3::Error::Kind::excessive_load)
      c_->stream_abort(s, h3::kExcessiveLoad, true, true);
    else
      connection_error(fields.error().code(), fields.error().text());
    co_return;
  }
  // The draft comes from the browser's SETTINGS, which may still be on their way.
  if (!co_await wait_settings()) co_return;
  // Read after the wait, during which another request may have become the session; then, or after
  // a close, the answer is worked out with Draft::none.
  const bool free = session_id_.load() < 0 && !closed_.load();
  auto answer = h3::answer_request(*fields, free ? draft_ : h3::Draft::none);
  auto encoded = encoder_.encode(s->id(), answer.fields);
  if (!encoded) {
    connection_error(encoded.error().code(), encoded.error().text());
    co_return;
  }
  Bytes frame;
  ByteWriter w(frame);
  h3::write_frame(w, h3::kHeaders, *encoded);
  auto tx = send_half(s);
  if (!co_await link::write(tx, frame)) co_return;
  if (!answer.accepted) {
    (void)co_await link::finish(tx);
    link::stop(rx);
    co_return;
  }
  // The session id must be stored before the Link is reported, or an open_bi() by its new owner
  // would answer "not connected".
  established(s, std::move(tx), std::move(rx));
  report(make_link(shared_from_this()));
}

// The stream and its sending half are stored ahead of session_id_, whose value opens the way for
// calls from other threads. The reading half goes to a task that watches for the close.
void Session::established(std::shared_ptr<Stream> connect, link::SendStream tx, link::RecvStream rx) {
  connect_ = connect;
  connect_tx_ = std::move(tx);
  session_id_.store(connect->id());
  asio::co_spawn(c_->strand(), connect_stream_task(shared_from_this(), std::move(rx)), asio::detached);
}

// Unpacks three layers: stream bytes into HTTP/3 frames, DATA payloads into capsules, capsules
// into a close. Both readers are kept outside the loops because a frame may be split over reads
// and a capsule over DATA frames; a close cut in two is completed by the second piece.
asio::awaitable<void> Session::read_connect_stream(link::RecvStream rx) {
  auto self = shared_from_this();
  h3::FrameReader frames;
  h3::CapsuleReader capsules;
  for (;;) {
    auto r = co_await link::read(rx, 65536);
    if (!r || !*r) break;
    frames.feed(**r);
    for (;;) {
      auto f = frames.next();
      if (!f) {
        connection_error(f.error().code(), f.error().text());
        co_return;
      }
      if (!*f) break;
      if ((*f)->type != h3::kData) continue;
      capsules.feed((*f)->payload);
      for (;;) {
        auto c = capsules.next();
        if (!c) {
          connection_error(c.error().code(), c.error().text());
          co_return;
        }
        if (!*c) break;
        if ((*c)->type == h3::kCloseWebTransportSession) {
          auto close = h3::read_close((*c)->payload);
          if (!close) {
            connection_error(h3::kMessageError, "malformed close");
            co_return;
          }
          ended_by_peer(close->code, std::move(close->reason));
          co_return;
        }
        // DRAIN and unknown capsules need nothing.
      }
    }
  }
  // The CONNECT stream's end without a close ends the session as a close with code 0.
  if (!c_->over()) ended_by_peer(0, {});
}

// Handles the peer's close, or its end of the CONNECT stream as code 0. An info_ already set
// stays: after our own close(3), a peer ending with 0 does not change what close_info() shows.
void Session::ended_by_peer(std::uint32_t code, std::string reason) {
  {
    std::unique_lock lock(info_m_);
    if (!info_)
      info_ = link::CloseInfo{link::CloseInfo::Kind::ApplicationClosed, code, Bytes(reason.begin(), reason.end()),
                              peer_close_text(code, reason)};
  }
  closed_.store(true);
  fail_waiters(end_text());
  if (close_sent_) {
    // The peer's answer to our close: the connection carries our code.
    const auto i = close_info();
    finish_close(i ? i->code : code, i ? i->reason : Bytes(reason.begin(), reason.end()));
    return;
  }
  // Our side of the CONNECT stream is finished, unless that was already asked for, before the
  // connection is closed with the peer's code.
  if (connect_ && !connect_->fin_requested && !connect_->closed) c_->stream_finish(connect_, ignore<Result<void>>());
  c_->close_from_user(code, as_bytes(reason));
}

// ---- the Link ----

std::string Session::end_text() const {
  if (auto i = close_info()) return i->text;
  return "connection lost";
}

void Session::fail_waiters(const std::string& text) {
  while (!bi_waiters_.empty()) bi_waiters_.take_front().complete(unexpected(LinkError::connection(text)));
  while (!uni_waiters_.empty()) uni_waiters_.take_front().complete(unexpected(LinkError::connection(text)));
}

// The session's own record comes before the connection's, which tells how the transport ended and
// serves when the session recorded nothing.
std::optional<link::CloseInfo> Session::close_info() const {
  {
    std::unique_lock lock(info_m_);
    if (info_) return info_;
  }
  return c_->close_info();
}

asio::awaitable<Result<link::BiStream>> Session::accept_bi() {
  using B = Result<link::BiStream>;
  auto self = shared_from_this();
  auto op7 = on_strand<B>(
      c_->strand(),
      [self](Completion<B> done) {
        // Streams already queued are given out even after the end; then comes the error, and
        // otherwise the wait. These checks run on the strand, like hand_stream, so a stream cannot
        // arrive unseen between the look at the queue and the push_back.
        if (!self->in_bi_.empty())
          done.complete(B(self->in_bi_.take_front()));
        else if (self->closed_.load() || self->c_->over())
          done.complete(unexpected(LinkError::connection(self->end_text())));
        else
          self->bi_waiters_.push_back(std::move(done));
      },
      unexpected(quic::detail::cancelled_error()));
  co_return co_await std::move(op7);
}

asio::awaitable<Result<link::RecvStream>> Session::accept_uni() {
  using U = Result<link::RecvStream>;
  auto self = shared_from_this();
  auto op8 = on_strand<U>(
      c_->strand(),
      [self](Completion<U> done) {
        if (!self->in_uni_.empty())
          done.complete(U(self->in_uni_.take_front()));
        else if (self->closed_.load() || self->c_->over())
          done.complete(unexpected(LinkError::connection(self->end_text())));
        else
          self->uni_waiters_.push_back(std::move(done));
      },
      unexpected(quic::detail::cancelled_error()));
  co_return co_await std::move(op8);
}

// Opens a QUIC stream and writes the signal and session id before handing it over, so the
// application's bytes follow them. The receiving half needs no such step, as the peer answers
// without a prefix.
asio::awaitable<Result<link::BiStream>> Session::open_bi() {
  const auto id = session_id_.load();
  if (id < 0 || closed_.load()) co_return unexpected(not_connected());
  auto op9 = on_strand<R>(
      c_->strand(), [c = c_](Completion<R> done) { c->open_stream(true, std::move(done)); },
      unexpected(quic::detail::cancelled_error()));
  auto s = co_await std::move(op9);
  // The session may have closed while the stream was being opened; that is then reported as "not
  // connected" instead of the transport's error.
  if (!s) co_return unexpected(closed_.load() ? not_connected() : s.error());
  (*s)->webtransport = true;
  auto tx = send_half(*s);
  Bytes prefix = varint_bytes(h3::kWebTransportBidiSignal);
  h3::write_varint(prefix, static_cast<std::uint64_t>(id));
  if (auto w = co_await link::write(tx, prefix); !w) co_return unexpected(w.error());
  co_return link::BiStream(std::move(tx), recv_half(*s));
}

asio::awaitable<Result<link::SendStream>> Session::open_uni() {
  const auto id = session_id_.load();
  if (id < 0 || closed_.load()) co_return unexpected(not_connected());
  auto op10 = on_strand<R>(
      c_->strand(), [c = c_](Completion<R> done) { c->open_stream(false, std::move(done)); },
      unexpected(quic::detail::cancelled_error()));
  auto s = co_await std::move(op10);
  if (!s) co_return unexpected(closed_.load() ? not_connected() : s.error());
  (*s)->webtransport = true;
  auto tx = send_half(*s);
  // One-way streams open with their stream type in place of the signal; the session id follows as
  // in open_bi.
  Bytes prefix = varint_bytes(h3::kWebTransportUniStream);
  h3::write_varint(prefix, static_cast<std::uint64_t>(id));
  if (auto w = co_await link::write(tx, prefix); !w) co_return unexpected(w.error());
  co_return tx;
}

// What is left after the quarter stream id. For session id 0 that prefix is one byte; for 256 it
// is the number 64 and takes two, so 1200 becomes 1199 or 1198. Without a session, or if the
// transport gives no more than the prefix, the result is 0.
std::size_t Session::max_datagram_size() const {
  const auto id = session_id_.load();
  if (id < 0 || closed_.load()) return 0;
  const std::size_t prefix = varint_bytes(static_cast<std::uint64_t>(id) / 4).size();
  const std::size_t m = quic_->max_datagram_size();
  return m > prefix ? m - prefix : 0;
}

Result<void> Session::send_datagram(ByteSpan data) {
  const auto id = session_id_.load();
  if (id < 0 || closed_.load() || c_->over()) return unexpected(not_connected());
  // The quarter stream id of the CONNECT stream (RFC 9297), then the payload.
  thread_local Bytes buf;
  // The buffer keeps its capacity between calls on a thread. This function does not suspend, so
  // another call cannot touch the contents before they are sent.
  buf.clear();
  h3::write_varint(buf, static_cast<std::uint64_t>(id) / 4);
  buf.insert(buf.end(), data.begin(), data.end());
  auto r = quic_->send_datagram(buf);
  if (!r) {
    // The cause is recognised by its text, so these strings must match those of the QUIC layer
    // word for word; other errors become "not connected".
    if (r.error().detail == "datagrams not supported by peer")
      return unexpected(LinkError::connection("peer does not support datagrams"));
    if (r.error().detail == "datagram too large") return unexpected(LinkError::connection("datagram payload too large"));
    return unexpected(not_connected());
  }
  return {};
}

asio::awaitable<Result<Bytes>> Session::read_datagram() {
  for (;;) {
    if (closed_.load()) co_return unexpected(not_connected());
    auto read = quic_->read_datagram();
    auto d = co_await std::move(read);
    if (!d) co_return unexpected(closed_.load() ? not_connected() : d.error());
    ByteReader r(*d);
    std::uint64_t quarter = 0;
    const auto id = session_id_.load();
    // Datagrams of another session, or before ours, are dropped.
    if (!r.read_quic_varint(quarter) || id < 0 || quarter != static_cast<std::uint64_t>(id) / 4) continue;
    // size minus remaining is the length of the prefix just read: 101 bytes with 100 left means
    // one byte is cut off the front.
    d->erase(d->begin(), d->begin() + static_cast<std::ptrdiff_t>(d->size() - r.remaining()));
    co_return std::move(*d);
  }
}

// May be called from outside the strand, so it records the close under the lock and posts the
// rest. The first end, ours or the peer's, is kept and later calls return, which lets WebLink's
// destructor follow an explicit close.
void Session::close(std::uint32_t code, ByteSpan reason) {
  {
    std::unique_lock lock(info_m_);
    if (info_) return;
    info_ = link::CloseInfo{link::CloseInfo::Kind::LocallyClosed, code, Bytes(reason.begin(), reason.end()), "closed"};
  }
  closed_.store(true);
  auto self = shared_from_this();
  asio::post(c_->strand(), [self, code, r = Bytes(reason.begin(), reason.end())] {
    self->fail_waiters("closed");
    if (self->close_sent_) return;
    self->close_sent_ = true;
    auto s = self->connect_;
    // Without a usable CONNECT stream nothing can carry the capsule, so the connection is closed
    // straight away.
    if (!s || self->c_->over() || s->fin_requested || s->closed) {
      self->finish_close(code, r);
      return;
    }
    // The session's close goes on the CONNECT stream with its end; the
    // connection follows once the peer ends its side (its answer), or a
    // second later.
    self->c_->stream_write(s, h3::encode_close(code, as_chars(r)), ignore<Result<void>>());
    self->c_->stream_finish(s, ignore<Result<void>>());
    // Covers a peer that does not answer. The handler holds the session, so that finish_close
    // still runs when the last Link is gone.
    self->close_timer_ = self->clock_->timer(self->c_->strand());
    self->close_timer_->arm(self->clock_->now() + std::chrono::seconds(1),
                            [self, code, r] { self->finish_close(code, r); });
  });
}

void Session::finish_close(std::uint32_t code, Bytes reason) {
  if (close_timer_) close_timer_->cancel();
  const auto cut = h3::cut_reason(as_chars(reason), h3::kMaxCloseReason);
  // The session's close already told the peer why. Chromium reports any
  // application close of the connection as a lost connection if it comes
  // before the page has been told of the session's close.
  c_->close_from_user(code, as_bytes(cut), true);
}

// ---- the test client ----

asio::awaitable<Result<Client>> connect(quic::Udp::endpoint server, std::array<std::uint8_t, 32> cert_hash,
                                        ClientOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const quic::Udp::endpoint any(server.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                         : asio::ip::address(asio::ip::address_v4::any()),
                                0);
  auto sock = net::UdpSocket::bind(ex, any);
  if (!sock) co_return unexpected(LinkError::io_error(sock.error()));
  auto core = std::make_shared<quic::detail::EndpointCore>(std::move(*sock), false, options.quic.clock);
  core->start();
  quic::ClientEndpoint handle(core);
  // The handle taken here is given back by drop on each way out, early error returns included.
  core->add_handle();
  struct Drop {
    std::shared_ptr<quic::detail::EndpointCore> core;
    ~Drop() { core->drop_handle(); }
  } drop{core};
  auto conn = std::make_shared<Conn>(*core, core->strand(), false, options.quic.transport);
  // Set before the handshake, in which the server presents the certificate that must match.
  conn->pin_cert_hash(cert_hash);
  auto op = quic::detail::client_handshake(core, conn, server, std::nullopt, "h3");
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(r.error());
  auto quic_link = quic::detail::make_quic_link(core, conn);
  auto session = std::make_shared<Session>(quic_link, conn, options.quic.clock, true);
  net::Teardown::enrol(conn->strand(), session);
  auto request = std::make_shared<const Session::ClientRequest>(std::move(options.request));
  // start_client touches session state, so it runs on the connection's strand while this coroutine
  // waits on its own executor.
  auto start = asio::co_spawn(conn->strand(), start_client_task(session, request), asio::use_awaitable);
  auto link = co_await std::move(start);
  if (!link) {
    // No Link was made whose destructor would close the connection, so it is closed here.
    conn->close_from_user(0, {});
    co_return unexpected(link.error());
  }
  co_return Client{std::move(handle), std::move(*link)};
}

// The application's code is mapped into the range HTTP/3 sets apart for WebTransport, so it cannot
// be taken for one of HTTP/3's own errors.
void reset_stream(const link::SendStream& s, std::uint32_t code) {
  quic::detail::abort_stream(s, h3::to_http3_code(code));
}

void stop_stream(const link::RecvStream& s, std::uint32_t code) {
  quic::detail::abort_stream(s, h3::to_http3_code(code));
}

}  // namespace korvan::web::detail

namespace korvan::web {

asio::awaitable<Result<Client>> connect(quic::Udp::endpoint server, std::array<std::uint8_t, 32> cert_hash,
                                        quic::ClientOptions options) {
  // The request part keeps its defaults; the caller chooses just the QUIC options.
  detail::ClientOptions o;
  o.quic = std::move(options);
  auto op = detail::connect(server, cert_hash, std::move(o));
  co_return co_await std::move(op);
}

}  // namespace korvan::web
