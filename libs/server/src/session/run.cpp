// GCC 12 mistakes the coroutine frames' own delete for a mismatched one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "korvan/server/session/run.hpp"

#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/remote/remote.hpp"
#include "korvan/server/session/session.hpp"
#include "within.hpp"

namespace korvan::session {
namespace {

using namespace asio::experimental::awaitable_operators;
// (A payload besides the error code: asio 1.24 cannot tell void(error_code) apart.)
using Signal = asio::experimental::channel<void(asio::error_code, bool)>;

// Connections that may be logging in at once; more are dropped unanswered.
constexpr std::uint32_t kMaxLoggingIn = 256;

// The writer task and the signal that it has ended.
struct WriterTask {
  std::shared_ptr<Signal> ended;

  static WriterTask start(const asio::any_io_executor& ex, std::shared_ptr<server::SendQueue> q,
                          link::SendStream send) {
    WriterTask t{std::make_shared<Signal>(ex, 1)};
    asio::co_spawn(ex, writer(std::move(q), std::move(send)),
                   [ended = t.ended](std::exception_ptr) { ended->try_send(asio::error_code{}, true); });
    return t;
  }
  asio::awaitable<void> wait(const Waits& waits) {
    auto ended_wait = [](std::shared_ptr<Signal> s) -> asio::awaitable<void> {
      asio::error_code ec;
      co_await s->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    };
    co_await (ended_wait(ended) || waits.sleep(waits.drain));
  }
};

// Holds one of the places for connections that are not logged in yet.
class LoginSlot {
 public:
  explicit LoginSlot(Server& s) : s_(&s) {
    if (s.logins_in_progress.fetch_add(1) >= kMaxLoggingIn) release();
  }
  ~LoginSlot() { release(); }
  LoginSlot(const LoginSlot&) = delete;
  LoginSlot& operator=(const LoginSlot&) = delete;
  bool held() const { return s_ != nullptr; }
  void release() {
    if (s_) s_->logins_in_progress.fetch_sub(1);
    s_ = nullptr;
  }

 private:
  Server* s_;
};

}  // namespace

asio::awaitable<void> writer(std::shared_ptr<server::SendQueue> queue, link::SendStream send) {
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Signal>(ex, 1);
  queue->set_waker([weak = std::weak_ptr<Signal>(wake), ex] {
    asio::post(ex, [weak] {
      if (auto w = weak.lock()) w->try_send(asio::error_code{}, true);
    });
  });
  for (;;) {
    auto items = queue->take_all();
    if (items.empty()) {
      if (queue->closed()) break;
      asio::error_code ec;
      co_await wake->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      continue;
    }
    // Everything queued leaves in one write, in order, up to a message too
    // large to send, which ends the writer as a failed write does.
    Bytes batch;
    bool too_large = false;
    for (const auto& item : items) {
      if (!item.frame()) {
        too_large = true;
        break;
      }
      batch.insert(batch.end(), item.frame()->begin(), item.frame()->end());
    }
    items.clear();
    bool sent = true;
    if (!batch.empty()) {
      auto written = co_await link::write(send, batch);
      sent = written.has_value();
    }
    if (!sent || too_large) {
      // Later sends find the queue closed and close the link.
      queue->close();
      queue->take_all();
      co_return;
    }
  }
  (void)co_await control::finish(send);  // the session is over either way
}

// Not a coroutine: a frame around the session's own would live as long as it.
asio::awaitable<void> run(Link link, std::shared_ptr<server::Server> server, bool via_relay) {
  return run(std::move(link), std::move(server), via_relay, default_waits());
}

asio::awaitable<void> run(Link link, std::shared_ptr<Server> server, bool via_relay, Waits waits) {
  auto ex = co_await asio::this_coro::executor;
  const auto peer = link::peer_address(link);
  LoginSlot slot(*server);
  if (!slot.held()) co_return;

  auto accepted = co_await within(control::accept(link), waits, waits.control_accept);
  if (!accepted || !*accepted) co_return;
  auto stream = std::move(**accepted);

  auto queue = std::make_shared<server::SendQueue>();
  auto writer_task = WriterTask::start(ex, queue, stream.send);
  auto outcome = co_await within(login(*server, link, stream.reader, queue, peer, via_relay), waits, waits.login);
  slot.release();
  if (outcome && outcome->kind == LoginOutcome::Kind::remote) {
    co_await remote::serve_session(outcome->admin, server, stream.reader, queue);
    queue->close();
    co_await writer_task.wait(waits);
    link::close(link, 0, "goodbye");
    co_return;
  }
  if (!outcome || outcome->kind != LoginOutcome::Kind::session) {
    queue->close();
    co_await writer_task.wait(waits);
    link::close(link, 0, "login failed");
    co_return;
  }
  const std::uint32_t id = outcome->session;

  asio::co_spawn(ex, forward_datagrams(link, server, id), asio::detached);
  asio::co_spawn(ex, forward_images(link, server, id, waits), asio::detached);

  auto budget = RateBucket::full(50.0, 200.0, server->clock->now());
  for (;;) {
    auto envelope = co_await control::recv(stream.reader);
    if (!envelope || !*envelope) break;
    if (!budget.take(server->clock->now())) {
      server->with_state([&](State& s) { reply_error(s, id, (*envelope)->request_id, 259, "too many messages"); });
      continue;
    }
    handle_request(*server, id, **envelope);
  }

  auto reason = link::close_reason(link).value_or("control stream ended");
  SPDLOG_INFO("connection ended session={} reason={} browser={}", id, reason, link.kind() != Link::Kind::Quic);
  remove(*server, id);
  queue->close();
  queue->take_all();
  link::close(link, 0, "goodbye");
}

void remove(Server& server, std::uint32_t session) {
  server.with_state([&](State& s) {
    auto entry = state::erase_session(s, session);
    if (!entry) return;
    std::vector<std::uint32_t> removed;
    if (entry->user.channel != 0) removed = state::leave_channel(s, session, entry->user.channel);
    state::drop_whisper_targets(s, session);
    state::refresh_whisper_routes(s);
    state::broadcast(s, proto::UserLeft{session, 0});
    state::broadcast_channel_removed(s, removed);
    SPDLOG_INFO("left session={}", session);
  });
}

}  // namespace korvan::session
