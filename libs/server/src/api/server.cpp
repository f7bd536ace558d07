// The admin API's accept loop and connection tasks. Everything of one loop
// runs on one strand; commands run on the blocking pool. The deadline covers
// waiting for a handling permit and reading and checking the request; once
// a command runs, its connection waits for it and writes the answer, so a
// caller never sees a change that took effect without its answer.
// GCC 12 mistakes the coroutine frames' own delete for a mismatched one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "korvan/server/admin/context.hpp"
#include "korvan/server/api/server.hpp"

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <deque>
#include <list>

#include "korvan/server/api/request.hpp"
#include "korvan/server/core/handle.hpp"

namespace korvan::api {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Code = admin::AdminError::Kind;

// Handling permits, granted in the order they were asked for. Used only on
// the loop's strand.
class Handling : public std::enable_shared_from_this<Handling> {
 public:
  class Permit {
   public:
    explicit Permit(std::shared_ptr<Handling> h) : h_(std::move(h)) {}
    Permit(Permit&& o) noexcept : h_(std::move(o.h_)) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        if (h_) h_->give_back();
        h_ = std::move(o.h_);
      }
      return *this;
    }
    ~Permit() {
      if (h_) h_->give_back();
    }

   private:
    std::shared_ptr<Handling> h_;
  };

  // Nothing when the wait was cancelled.
  asio::awaitable<std::optional<Permit>> take() {
    if (free_ > 0 && queue_.empty()) {
      --free_;
      co_return Permit(shared_from_this());
    }
    auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    queue_.push_back(w);
    asio::error_code ec;
    co_await w->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (w->granted) co_return Permit(shared_from_this());
    std::erase(queue_, w);
    co_return std::nullopt;
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    bool granted = false;
  };

  void give_back() {
    if (queue_.empty()) {
      ++free_;
      return;
    }
    auto w = queue_.front();
    queue_.pop_front();
    w->granted = true;
    w->wake.cancel();
  }

  std::size_t free_ = kHandledAtOnce;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// One accept loop's state, on its strand.
// Starts one command; `done` hears its result on another thread.
using Runner = std::function<void(admin::Command, std::function<void(admin::Result)>)>;

struct Loop {
  Loop(tcp::acceptor l, std::string k, Runner r, ServeOptions o)
      : listener(std::move(l)), key(std::move(k)), run(std::move(r)), options(o) {}
  tcp::acceptor listener;
  const std::string key;
  const Runner run;
  const ServeOptions options;
  std::size_t open = 0;
  std::shared_ptr<Handling> handling = std::make_shared<Handling>();
  // The deadlines of connections still being read.
  std::list<asio::steady_timer*> reading;
  bool stopping = false;

  void stop() {
    stopping = true;
    asio::error_code ignored;
    listener.close(ignored);
    for (auto* t : reading) t->cancel();
  }
};

class ConnectionPermit {
 public:
  explicit ConnectionPermit(std::shared_ptr<Loop> l) : l_(std::move(l)) { ++l_->open; }
  ConnectionPermit(ConnectionPermit&& o) noexcept : l_(std::move(o.l_)) {}
  ConnectionPermit(const ConnectionPermit&) = delete;
  ConnectionPermit& operator=(const ConnectionPermit&) = delete;
  ConnectionPermit& operator=(ConnectionPermit&&) = delete;
  ~ConnectionPermit() {
    if (l_) --l_->open;
  }

 private:
  std::shared_ptr<Loop> l_;
};

struct Prepared {
  std::optional<Handling::Permit> permit;
  Checked checked;
};

asio::awaitable<Prepared> prepare(tcp::socket& socket, std::shared_ptr<Loop> loop) {
  Prepared p;
  p.permit = co_await loop->handling->take();
  if (!p.permit) co_return p;
  RequestReader reader(loop->key);
  char scratch[kReadChunk];
  for (;;) {
    asio::error_code ec;
    auto n = co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    auto step = ec || n == 0 ? reader.ended() : reader.feed(std::string_view(scratch, n));
    if (step == RequestReader::Step::more) continue;
    if (step == RequestReader::Step::refused)
      p.checked = Checked{std::nullopt, reader.refusal(), error_answer(reader.refusal())};
    else
      p.checked = check(reader.request(), loop->key);
    co_return p;
  }
}

admin::Result run_caught(const Execute& execute, admin::Command command) {
  try {
    return execute(std::move(command));
  } catch (const std::exception& e) {
    return unexpected(admin::AdminError::of(Code::failed, std::string("command failed: ") + e.what()));
  } catch (...) {
    return unexpected(admin::AdminError::of(Code::failed, "command failed: unknown error"));
  }
}

// Runs the command off the strand. The result comes back on the strand and
// wakes the connection through a timer of its own, so the coroutine is
// only ever resumed by the strand.
asio::awaitable<admin::Result> run_elsewhere(const Runner& run, admin::Command command) {
  auto ex = co_await asio::this_coro::executor;
  struct Done {
    explicit Done(const asio::any_io_executor& e) : wake(e, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    std::optional<admin::Result> result;
  };
  auto done = std::make_shared<Done>(ex);
  run(std::move(command), [done, ex](admin::Result result) {
    asio::post(ex, [done, result = std::move(result)]() mutable {
      done->result = std::move(result);
      done->wake.cancel();
    });
  });
  while (!done->result) {
    asio::error_code ec;
    co_await done->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::move(*done->result);
}

asio::awaitable<void> write_answer(tcp::socket& socket, std::string bytes, asio::steady_timer::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  asio::error_code wrote, waited;
  auto r = co_await (asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, wrote)) ||
                     timer.async_wait(asio::redirect_error(asio::use_awaitable, waited)));
  asio::error_code ignored;
  if (r.index() == 0 && !wrote) socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<void> serve_connection(tcp::socket socket, [[maybe_unused]] ConnectionPermit permit, std::shared_ptr<Loop> loop) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, loop->options.deadline);
  auto entry = loop->reading.insert(loop->reading.end(), &deadline);
  asio::error_code waited;
  auto first = co_await (prepare(socket, loop) || deadline.async_wait(asio::redirect_error(asio::use_awaitable, waited)));
  loop->reading.erase(entry);
  if (first.index() == 1 || loop->stopping) {
    asio::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  auto p = std::get<0>(std::move(first));
  if (!p.checked.command) {
    auto left = deadline.expiry() - asio::steady_timer::clock_type::now();
    auto limit = std::min<asio::steady_timer::duration>(left, loop->options.write_limit);
    co_await write_answer(socket, answer_bytes(p.checked.status, p.checked.body), limit);
    co_return;
  }
  auto result = co_await run_elsewhere(loop->run, std::move(*p.checked.command));
  co_await write_answer(socket, answer_bytes(Status::ok, admin::answer_json(result)), loop->options.write_limit);
}

asio::awaitable<void> run_loop(std::shared_ptr<Loop> loop) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::error_code ec;
    auto socket = co_await loop->listener.async_accept(ex, asio::redirect_error(asio::use_awaitable, ec));
    if (loop->stopping || !loop->listener.is_open()) break;
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
    if (ec) continue;
    asio::error_code peer_error;
    auto peer = socket.remote_endpoint(peer_error);
    if (peer_error || !peer.address().is_loopback() || loop->open >= kConnections) {
      socket.close(peer_error);
      continue;
    }
    asio::co_spawn(ex, serve_connection(std::move(socket), ConnectionPermit(loop), loop), asio::detached);
  }
  loop->stop();
}

}  // namespace

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::string key, std::shared_ptr<asio::thread_pool> pool,
                                  Execute execute, ServeOptions options) {
  Runner run = [pool = std::move(pool), execute = std::move(execute)](admin::Command command,
                                                                     std::function<void(admin::Result)> done) {
    asio::post(*pool, [execute, command = std::move(command), done = std::move(done)]() mutable {
      done(run_caught(execute, std::move(command)));
    });
  };
  auto loop = std::make_shared<Loop>(std::move(listener), std::move(key), std::move(run), options);
  co_await run_loop(std::move(loop));
}

void spawn(server::ServerHandle& handle, tcp::acceptor listener, std::string key) {
  auto strand = asio::make_strand(listener.get_executor());
  auto server = handle.server;
  // The executor's own road, which keeps the AI's tests off the blocking pool.
  Runner run = [server, pool = handle.admin->blocking](admin::Command command,
                                                        std::function<void(admin::Result)> done) {
    admin::post_blocking(*pool, server, "", std::move(command), std::move(done));
  };
  auto loop = std::make_shared<Loop>(std::move(listener), std::move(key), std::move(run), ServeOptions{});
  // The stop comes from another thread: the loop hears of it on its strand.
  std::weak_ptr<Loop> weak = loop;
  handle.tasks->emplace_back(strand).signal.slot().assign([strand, weak](asio::cancellation_type) {
    asio::post(strand, [weak] {
      if (auto l = weak.lock()) l->stop();
    });
  });
  asio::co_spawn(strand, run_loop(std::move(loop)), asio::detached);
}

}  // namespace korvan::api
