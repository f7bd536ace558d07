// The AI's connection to its own server: log in, find the channel, go back
// when moved, deliver replies and notices, take blobs in.
#include "korvan/server/ai/bot/connection.hpp"

#include "relay/coro_warnings.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>

#include "ai/bot/participant.hpp"
#include "session/within.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/crypto/e2e/session.hpp"
#include "korvan/net/blob.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/server/ai/bot/reply.hpp"
#include "korvan/server/core/version.hpp"

namespace korvan::bot {

using ai::Bell;
using ai::Inbox;
namespace {

using namespace std::chrono_literals;

// Waits on the given clock rather than on an asio timer, so the clock's owner decides how time
// passes. The callback shares the bell, and the timer stays alive in this frame until the wait is
// over.
asio::awaitable<void> pause_on(Clock& clock, std::chrono::nanoseconds d) {
  auto ex = co_await asio::this_coro::executor;
  auto bell = std::make_shared<Bell>(ex);
  auto timer = clock.timer(ex);
  timer->arm(clock.now() + d, [bell] { bell->ring(); });
  co_await bell->wait();
}

// What the connection's helpers share with it; all of them run on the
// connection's strand.
struct Wire {
  quic::Connected conn;
  control::Stream stream;
  std::shared_ptr<Bell> bell;
  std::deque<proto::Envelope> received;
  bool closed = false;  // the control stream ended or failed
  bool tick_due = true;
  bool over = false;
  // Optional because the timer needs an executor, which a default-made Wire doesn't have;
  // run_connection puts it in before tick starts.
  std::optional<asio::steady_timer> ticker;
};

asio::awaitable<void> read_control(std::shared_ptr<Wire> w) {
  while (!w->over) {
    auto env = co_await control::recv(w->stream.reader);
    if (!env || !*env) break;
    w->received.push_back(std::move(**env));
    w->bell->ring();
  }
  // Set before the ring, so the woken loop finds it. Envelopes queued earlier are still
  // dispatched, because the loop drains them before it looks at closed.
  w->closed = true;
  w->bell->ring();
}

asio::awaitable<void> tick(std::shared_ptr<Wire> w) {
  while (!w->over) {
    w->ticker->expires_after(kTickPeriod);
    std::error_code ec;
    co_await w->ticker->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Cancelling the timer also ends the wait, and its error is swallowed by ec; this check keeps
    // a finished connection from marking another tick.
    if (w->over) break;
    w->tick_due = true;
    w->bell->ring();
  }
}

session::Waits waits_on(std::shared_ptr<Clock> clock) {
  session::Waits w;
  w.clock = std::move(clock);
  return w;
}

// A blob arrives whole within its minute or not at all: one still coming
// then is stopped.
asio::awaitable<void> receive_blob(session::Waits waits, std::shared_ptr<Inbox<BlobIn>> blobs,
                                   link::RecvStream stream) {
  auto got = co_await session::within(blob::recv(stream, blob::kMaxBlob), waits, kBlobDeadline);
  // Two layers of result: an empty outer one means the deadline passed and the stream must be
  // stopped, while an empty inner one means the receive itself failed. An id that isn't 16 bytes
  // long is dropped silently.
  if (!got) {
    link::stop(stream);
    co_return;
  }
  if (!*got || (*got)->header.blob_id.size() != 16) co_return;
  blobs->push(BlobIn{std::move((*got)->header.blob_id), std::move((*got)->blob)});
}

asio::awaitable<void> accept_blobs(std::shared_ptr<Wire> w, std::shared_ptr<Clock> clock,
                                   std::shared_ptr<Inbox<BlobIn>> blobs) {
  auto ex = co_await asio::this_coro::executor;
  while (!w->over) {
    auto stream = co_await link::accept_uni(w->conn.link);
    if (!stream) break;
    // Each stream gets its own coroutine, so a slow blob doesn't delay accepting the next one.
    asio::co_spawn(ex, receive_blob(waits_on(clock), blobs, std::move(*stream)), asio::detached);
  }
}

// Sent within its minute, or given up; the outcome is not looked at.
asio::awaitable<void> send_picture(session::Waits waits, Link link, proto::BlobHeader header, Bytes sealed) {
  (void)co_await session::within(blob::send(link, header, sealed), waits, kBlobDeadline);
}

}  // namespace

// Has no exit of its own: whatever string ends a connection is logged, and after the same pause a
// new one starts from scratch. It therefore runs until its coroutine is destroyed or cancelled
// from outside.
asio::awaitable<void> supervise(std::shared_ptr<AiContext> context, std::string path, identity::Identity id) {
  for (;;) {
    const std::string error = co_await run_connection(context, path, id);
    spdlog::info("AI disconnected channel={} error={}", path, error);
    co_await pause_on(*context->clock, kReconnectPause);
  }
}

asio::awaitable<std::string> run_connection(std::shared_ptr<AiContext> context, std::string path,
                                            identity::Identity id) {
  AiContext& ctx = *context;
  auto ex = co_await asio::this_coro::executor;
  // The key view below reads 32 bytes, so any other length has to be refused first. The resulting
  // fingerprint tells connect which server to expect.
  if (ctx.server_key.size() != 32) co_return std::string("no server key");
  const std::string fingerprint = identity::fingerprint(identity::KeyView(ctx.server_key.data(), 32));
  auto connected = co_await quic::connect(ctx.server_address, fingerprint);
  if (!connected) co_return connected.error().text();
  auto wire = std::make_shared<Wire>();
  wire->conn = std::move(*connected);
  // Whatever ends this connection ends its helpers too.
  struct Ending {
    std::shared_ptr<Wire> w;
    ~Ending() {
      w->over = true;
      if (w->ticker) w->ticker->cancel();
      link::close(w->conn.link, 0, std::string_view("done"));
    }
  } ending{wire};

  // The exporter value belongs to this one TLS connection, and passing it to the session binds the
  // login to it. Without it the connection is given up.
  auto binding = tls::auth_exporter(wire->conn.link);
  if (!binding) co_return std::string("TLS exporter not available");
  identity::Identity own = id;
  e2e::SessionConfig config{ctx.settings.name, "korvan-ai", std::string(server::kVersion), {}, {}};
  auto session = e2e::Session::create(std::move(own), config, wire->conn.server_key, *binding);
  if (!session) co_return session.error().text();
  auto stream = co_await control::open(wire->conn.link);
  if (!stream) co_return stream.error().text();
  wire->stream = std::move(*stream);
  // Bell and ticker must exist before the helpers are spawned, since read_control and tick use
  // them unchecked.
  wire->bell = std::make_shared<Bell>(ex);
  wire->ticker.emplace(ex);

  Participant st(context, path, std::move(*session), wire->bell);
  asio::co_spawn(ex, read_control(wire), asio::detached);
  asio::co_spawn(ex, tick(wire), asio::detached);
  asio::co_spawn(ex, accept_blobs(wire, ctx.clock, st.blobs()), asio::detached);

  for (;;) {
    // Sending comes before the wait because the end of the previous pass may have queued messages;
    // waiting first could leave them lying until something else rang the bell.
    while (auto out = st.session().pop_outgoing()) {
      const proto::Envelope env = std::move(*out);
      auto sent = co_await control::send(wire->stream.send, env);
      if (!sent) co_return sent.error().text();
    }
    for (auto& p : st.take_pictures_to_send()) {
      asio::co_spawn(ex, send_picture(waits_on(ctx.clock), wire->conn.link, std::move(p.header), std::move(p.sealed)),
                     asio::detached);
    }
    // Waits only if nothing is pending. Envelopes, a close or a tick may have arrived while the
    // sends above were suspended.
    if (wire->received.empty() && !wire->closed && !wire->tick_due) co_await wire->bell->wait();

    while (!wire->received.empty()) {
      const proto::Envelope env = std::move(wire->received.front());
      wire->received.pop_front();
      if (auto r = st.session().dispatch(env); !r) co_return r.error().text();
      // Events are handled after each envelope, so their effects are in place before the next one
      // changes the session.
      st.handle_events();
    }
    if (wire->closed) co_return std::string("connection closed");
    st.handle_queues();
    if (wire->tick_due) {
      // Cleared before the call, so that a tick marked later is kept for the next pass.
      wire->tick_due = false;
      st.on_tick();
    }
    st.handle_events();
    st.update_primary();
  }
}

}  // namespace korvan::bot
