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

struct Writer::Ended {
  explicit Ended(const asio::any_io_executor& ex) : signal(ex, 1) {}
  Signal signal;
};

std::shared_ptr<Writer> Writer::start(asio::any_io_executor ex, std::shared_ptr<server::SendQueue> queue,
                                      link::SendStream send) {
  auto w = std::make_shared<Writer>(ex, std::move(queue), std::move(send));
  w->queue_->set_waker([weak = std::weak_ptr<Writer>(w), ex] {
    asio::post(ex, [weak] {
      if (auto w = weak.lock()) w->kick();
    });
  });
  // What was queued before the start.
  asio::post(ex, [w] { w->kick(); });
  return w;
}

Writer::Writer(asio::any_io_executor ex, std::shared_ptr<server::SendQueue> queue, link::SendStream send)
    : ex_(std::move(ex)), queue_(std::move(queue)), send_(std::move(send)) {}

void Writer::kick() {
  if (running_ || over_) return;
  running_ = true;
  asio::co_spawn(ex_, drain(shared_from_this()), asio::detached);
}

// `self` keeps the writer while its task runs.
asio::awaitable<void> Writer::drain(std::shared_ptr<Writer> /*self*/) {
  for (;;) {
    auto items = queue_->take_all();
    if (items.empty()) {
      if (queue_->closed()) break;
      // An item queued from now on kicks a new task.
      running_ = false;
      co_return;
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
      auto written = co_await link::write(send_, batch);
      sent = written.has_value();
    }
    if (!sent || too_large) {
      // Later sends find the queue closed and close the link.
      queue_->close();
      queue_->take_all();
      end();
      co_return;
    }
  }
  (void)co_await control::finish(send_);  // the session is over either way
  end();
}

void Writer::end() {
  over_ = true;
  running_ = false;
  if (ended_) ended_->signal.try_send(asio::error_code{}, true);
}

asio::awaitable<void> Writer::wait(const Waits& waits) {
  if (over_) co_return;
  if (!ended_) ended_ = std::make_shared<Ended>(ex_);
  auto ended_wait = [](std::shared_ptr<Ended> e) -> asio::awaitable<void> {
    asio::error_code ec;
    co_await e->signal.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  };
  co_await (ended_wait(ended_) || waits.sleep(waits.drain));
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
  auto writer = Writer::start(ex, queue, stream.send);
  auto outcome = co_await within(login(*server, link, stream.reader, queue, peer, via_relay), waits, waits.login);
  slot.release();
  if (outcome && outcome->kind == LoginOutcome::Kind::remote) {
    co_await remote::serve_session(outcome->admin, server, stream.reader, queue);
    queue->close();
    co_await writer->wait(waits);
    link::close(link, 0, "goodbye");
    co_return;
  }
  if (!outcome || outcome->kind != LoginOutcome::Kind::session) {
    queue->close();
    co_await writer->wait(waits);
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
