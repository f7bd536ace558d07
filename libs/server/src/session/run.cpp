// GCC 12 mistakes the coroutine frames' own delete for a mismatched one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "korvan/server/session/run.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common.hpp"
#include "korvan/net/teardown.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/session/session.hpp"
#include "within.hpp"

namespace korvan::session {
namespace {

using namespace asio::experimental::awaitable_operators;
// (A payload besides the error code: asio 1.24 cannot tell void(error_code) apart.)
using Signal = asio::experimental::channel<void(asio::error_code, bool)>;

// Reads the control stream, unheard, until the peer ends it or closes.
asio::awaitable<bool> until_ended(control::Reader& reader) {
  for (;;) {
    auto next = co_await control::recv(reader);
    if (!next || !*next) co_return true;
  }
}

// Holds one of the places for connections that are not logged in yet
// (net::Places), on the clock of the session's waits. Relay guests all come
// from the relay's addresses: each is placed by its own relayed address
// inside the relay's share, and none is ever known by it.
class LoginSlot {
 public:
  LoginSlot(Server& s, const std::optional<asio::ip::udp::endpoint>& peer, bool via_relay, const Waits& waits)
      : clock_(waits.clock ? waits.clock : korvan::system_clock()) {
    if (peer) {
      const auto a = via_relay ? net::relay_guest_place(*peer) : peer->address();
      // Read first: the two locks are never held together.
      const bool known =
          !via_relay && s.known_addresses.with([&](const server::KnownAddresses& k) { return k.contains(a); });
      ticket_ = s.login_places.with([&](net::Places& p) { return p.take(a, known, clock_->now()); });
      if (!ticket_.held()) return;
    }
    s.logins_in_progress.fetch_add(1);
    s_ = &s;
  }
  ~LoginSlot() { release(); }
  LoginSlot(const LoginSlot&) = delete;
  LoginSlot& operator=(const LoginSlot&) = delete;
  bool held() const { return s_ != nullptr; }
  // The login read its Auth: its place no longer ages.
  void settle() {
    if (s_) s_->login_places.with([&](net::Places& p) { p.settle(ticket_); });
  }
  bool overdue() const {
    return s_ && s_->login_places.with([&](const net::Places& p) { return p.overdue(ticket_, clock_->now()); });
  }
  bool crowded() const {
    return s_ && s_->login_places.with([&](const net::Places& p) { return p.under_pressure(); });
  }
  std::chrono::milliseconds patience() const {
    return s_ ? s_->login_places.with([&](const net::Places& p) { return p.rules().patience; })
              : std::chrono::milliseconds::max();
  }
  void release() {
    if (!s_) return;
    s_->login_places.with([&](net::Places& p) { p.give_back(ticket_); });
    s_->logins_in_progress.fetch_sub(1);
    s_ = nullptr;
  }

 private:
  std::shared_ptr<korvan::Clock> clock_;
  Server* s_ = nullptr;
  net::Places::Ticket ticket_;
};

// Ends once the slot's place is overdue: looked at when its patience is up,
// then every second.
asio::awaitable<void> aged_out(const LoginSlot& slot, const Waits& waits) {
  co_await waits.sleep(slot.patience());
  while (!slot.overdue()) co_await waits.sleep(std::chrono::seconds(1));
}

// The login, refused where its place ages out first.
asio::awaitable<LoginOutcome> login_in_place(asio::awaitable<LoginOutcome> op, const LoginSlot& slot, const Waits& waits) {
  auto r = co_await (std::move(op) || aged_out(slot, waits));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return LoginOutcome{};
}

// A logged-in person: requests, datagrams and picture streams come to it on
// the session's executor, and the end of the control stream or of the
// connection takes it out. The session table holds it; the link's callbacks
// hold it weakly.
class Live {
 public:
  static void start(const asio::any_io_executor& ex, Link link, std::shared_ptr<Server> server, std::uint32_t id,
                    control::Reader reader, std::shared_ptr<server::SendQueue> queue, std::shared_ptr<Writer> writer,
                    Waits waits, std::shared_ptr<const void> hold) {
    auto live = std::make_shared<Live>(ex, std::move(link), std::move(server), id, std::move(queue),
                                       std::move(writer), std::move(waits), std::move(hold));
    if (!live->server_->with_state([&](State& s) { return state::own_session(s, id, live); })) {
      live->end();  // taken out while logging in
      return;
    }
    std::weak_ptr<Live> weak = live;
    // The session holds the server: if the runtime goes first, the table lets go of it.
    live->runtime_end_ = net::Teardown::on_end(ex, [weak] {
      if (auto l = weak.lock()) l->server_->with_state([&](State& s) { return state::disown_session(s, l->id_); });
    });
    // Voice is sent on where it was read, ahead of the requests and news
    // that wait on the session's executor. Its watch ends with the
    // connection, and holds what counts the connection until then.
    link::watch_datagrams_where_read(live->link_, ex, [weak, hold = live->hold_](link::Result<Bytes> d) {
      auto live = weak.lock();
      if (live && d && !live->over_.load(std::memory_order_relaxed)) live->voice_.forward(*d);
    });
    link::watch_uni(live->link_, ex, [weak](link::Result<link::RecvStream> s) {
      auto live = weak.lock();
      if (live && s && !live->over_) live->images().arrived(std::move(*s));
    });
    control::watch(std::move(reader), ex, [weak](link::Result<std::optional<proto::Envelope>> envelope) {
      auto live = weak.lock();
      if (!live) return;
      if (envelope && *envelope)
        live->request(**envelope);
      else
        live->end();
    });
  }

  Live(const asio::any_io_executor& ex, Link link, std::shared_ptr<Server> server, std::uint32_t id,
       std::shared_ptr<server::SendQueue> queue, std::shared_ptr<Writer> writer, Waits waits,
       std::shared_ptr<const void> hold)
      : link_(std::move(link)),
        server_(server),
        id_(id),
        queue_(std::move(queue)),
        writer_(std::move(writer)),
        budget_(RateBucket::full(50.0, 200.0, server->clock->now())),
        voice_(server, id),
        ex_(ex),
        waits_(std::move(waits)),
        hold_(std::move(hold)) {}

 private:
  // Made for the first picture: most people send none.
  Images& images() {
    if (!images_) images_ = std::make_shared<Images>(ex_, server_, id_, waits_);
    return *images_;
  }

  void request(const proto::Envelope& envelope) {
    if (over_) return;
    if (!budget_.take(server_->clock->now())) {
      server_->with_state(
          [&](State& s) { reply_error(s, id_, envelope.request_id, ErrorCode::too_many, "too many messages"); });
      return;
    }
    handle_request(server_, ex_, id_, envelope);
  }

  void end() {
    if (over_) return;
    over_ = true;
    auto reason = link::close_reason(link_).value_or("control stream ended");
    SPDLOG_INFO("connection ended session={} reason={} browser={}", id_, reason, link_.kind() != Link::Kind::Quic);
    remove(*server_, id_);
    queue_->close();
    queue_->take_all();
    // The other callbacks let go of the session once the connection is over.
    link::close(link_, 0, "goodbye");
  }

  Link link_;
  std::shared_ptr<Server> server_;
  std::uint32_t id_;
  std::shared_ptr<server::SendQueue> queue_;
  std::shared_ptr<Writer> writer_;
  RateBucket budget_;
  Voice voice_;
  asio::any_io_executor ex_;
  Waits waits_;
  std::shared_ptr<Images> images_;
  std::shared_ptr<const void> hold_;
  std::shared_ptr<void> runtime_end_;
  std::atomic<bool> over_{false};  // read where voice is read too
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
    const auto last = std::find_if(items.begin(), items.end(), [](const auto& item) { return !item.frame(); });
    const bool too_large = last != items.end();
    // Sized once: the batch is kept whole until its last byte is
    // acknowledged, so spare room from growing it would be held as long.
    std::size_t total = 0;
    for (auto it = items.begin(); it != last; ++it) total += it->frame()->size();
    Bytes batch;
    batch.reserve(total);
    for (auto it = items.begin(); it != last; ++it) batch.insert(batch.end(), it->frame()->begin(), it->frame()->end());
    items.clear();
    bool sent = true;
    if (!batch.empty()) {
      auto written = co_await link::write(send_, std::move(batch));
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

namespace {

// Messages wait in the queue while the connection's own bytes are at its
// send window: for a peer that reads nothing they are held as long, so they
// count in the connection's record in the send budget, where its peer's
// progress tells whether they wait for a reader. The record holds its
// connection weakly: the queue does not keep the connection alive.
void count_waiting(const Link& link, server::SendQueue& queue) {
  if (auto share = link::send_share(link))
    queue.count_with([share = std::move(share)](std::size_t bytes) { share->set_waiting(bytes); });
}

}  // namespace

// Not a coroutine: a frame around the session's own would live as long as it.
asio::awaitable<void> run(Link link, std::shared_ptr<server::Server> server, bool via_relay,
                          std::shared_ptr<const void> hold) {
  return run(std::move(link), std::move(server), via_relay, default_waits(), std::move(hold));
}

asio::awaitable<void> run(Link link, std::shared_ptr<Server> server, bool via_relay, Waits waits,
                          std::shared_ptr<const void> hold) {
  auto ex = co_await asio::this_coro::executor;
  const auto peer = link::peer_address(link);
  LoginSlot slot(*server, peer, via_relay, waits);
  if (!slot.held()) {
    // Told, so that the client can say so and try again.
    link::close(link, 0, "busy");
    co_return;
  }

  // A crowd holding places without a control stream is let go sooner.
  const auto control_wait = slot.crowded() ? std::min(waits.control_accept, slot.patience()) : waits.control_accept;
  auto accepted = co_await within(control::accept(link), waits, control_wait);
  if (!accepted || !*accepted) co_return;
  auto stream = std::move(**accepted);

  auto queue = std::make_shared<server::SendQueue>();
  count_waiting(link, *queue);
  auto writer = Writer::start(ex, queue, stream.send);
  auto logging_in = login(*server, link, stream.reader, queue, peer, via_relay, [&slot] { slot.settle(); });
  auto outcome = co_await within(login_in_place(std::move(logging_in), slot, waits), waits, waits.login);
  slot.release();
  if (outcome && outcome->kind == LoginOutcome::Kind::remote) {
    co_await server->admin_control.remote_serve(outcome->admin, server, stream.reader, queue);
    queue->close();
    co_await writer->wait(waits);
    link::close(link, 0, "goodbye");
    co_return;
  }
  if (!outcome || outcome->kind != LoginOutcome::Kind::session) {
    queue->close();
    co_await writer->wait(waits);
    // A browser drops what its streams hold once the session closes, so the
    // refusal would be lost: the peer closes after reading it, or the drain
    // wait ends.
    if (outcome) co_await within(until_ended(stream.reader), waits, waits.drain);
    link::close(link, 0, "login failed");
    co_return;
  }
  // From here the connection's callbacks hold the session: an idle person
  // keeps no waiting task.
  Live::start(ex, std::move(link), std::move(server), outcome->session, std::move(stream.reader), std::move(queue),
              std::move(writer), std::move(waits), std::move(hold));
}

void remove(Server& server, std::uint32_t session) {
  std::shared_ptr<void> owner;  // let go of outside the lock
  server.with_state([&](State& s) {
    auto entry = state::erase_session(s, session);
    if (!entry) return;
    owner = std::move(entry->owner);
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
