/*
 * Runs a client session on its own POSIX thread and hands the caller a handle to it. Both sides
 * share one CommandQueue: the handle pushes commands under its mutex, and a notify callback can
 * wake the session's runtime. Events come back through the sink, behind a guard that lets a single
 * end event pass. A process-wide count of running threads lets a caller wait, up to a limit, until
 * they have finished. On the way out the queue is closed before the runtime is destroyed.
 */
#include <condition_variable>
#include <mutex>
#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>

#include "korvan/client/session.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvan::client {

// Returns false, dropping the command, once the receiving side has closed. notify_ runs with m_
// held, so the callback must not call back into this queue: the mutex is not recursive.
bool CommandQueue::push(Command c) {
  std::lock_guard lock(m_);
  if (receiving_closed_) return false;
  items_.push_back(std::move(c));
  if (notify_) notify_();
  return true;
}

void CommandQueue::close_sending() {
  std::lock_guard lock(m_);
  sending_closed_ = true;
  if (notify_) notify_();
}

std::optional<Command> CommandQueue::pop() {
  std::lock_guard lock(m_);
  if (items_.empty()) return std::nullopt;
  Command c = std::move(items_.front());
  items_.pop_front();
  return c;
}

bool CommandQueue::sending_closed() const {
  std::lock_guard lock(m_);
  // Queued commands come first: after push(Disconnect) and close_sending() this stays false until
  // the Disconnect has been popped.
  return sending_closed_ && items_.empty();
}

void CommandQueue::set_notify(std::function<void()> notify) {
  std::lock_guard lock(m_);
  notify_ = std::move(notify);
}

void CommandQueue::close_receiving() {
  std::lock_guard lock(m_);
  receiving_closed_ = true;
  // Cleared under the same lock that push() holds while calling it, so once this returns no push
  // can still be inside the callback.
  notify_ = nullptr;
  items_.clear();
}

std::uint64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before the epoch gives a negative count; -5 becomes 0 here, where a plain cast
  // would wrap to a huge value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- the thread ----

struct SessionHandle::Thread {
  pthread_t id{};
  bool joinable = false;
  ~Thread() {
    // A handle dropped without disconnect() leaves the thread to finish alone; detaching lets the
    // system reclaim it without a join.
    if (joinable) pthread_detach(id);
  }
};

namespace {

constexpr std::size_t kStackSize = 2 * 1024 * 1024;

struct Body {
  std::function<void()> fn;
};

// Session threads still running; counted from before their start.
struct Running {
  std::mutex m;
  std::condition_variable cv;
  std::size_t n = 0;
};
Running& running() {
  static Running r;
  return r;
}
void count_start() {
  std::lock_guard lock(running().m);
  ++running().n;
}
void count_end() {
  auto& r = running();
  std::lock_guard lock(r.m);
  --r.n;
  r.cv.notify_all();
}

void* thread_main(void* arg) {
  std::unique_ptr<Body> body(static_cast<Body*>(arg));
  pthread_setname_np(pthread_self(), "korvan-session");
  body->fn();
  // The closure and what it captured are destroyed before the count drops, so wait_for_sessions()
  // cannot see zero while they are still being torn down.
  body.reset();
  count_end();
  return nullptr;
}

// The thread body: its own single-threaded runtime, then `ended`.
void session_thread_main(SessionConfig config, Settings settings, std::shared_ptr<CommandQueue> queue,
                         EventSink sink, SessionOptions options) {
  // Whatever happens below, exactly one `ended` goes out.
  auto ended = std::make_shared<bool>(false);
  // Copies of this function share the flag through the shared_ptr. Whatever follows the end is
  // dropped, not just a second end.
  EventSink once = [sink, ended](UiEvent e) {
    if (*ended) return;
    if (std::holds_alternative<ev::Ended>(e)) *ended = true;
    sink(std::move(e));
  };
  auto fail = [&](std::string text) {
    queue->close_receiving();
    once(ev::Ended{EndReason::failed, std::move(text), true});
  };
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    fail(e.what());
    return;
  }
  try {
    asio::co_spawn(*io, run_session(std::move(config), std::move(settings), queue, once, std::move(options)),
                   [&](std::exception_ptr e) {
                     // Tasks the session left behind (the relay's renewal) go with the runtime.
                     io->stop();
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       fail(x.what());
                     }
                   });
    io->run();
  } catch (const std::exception& e) {
    fail(e.what());
  }
  // No command may wake a runtime that is gone.
  queue->close_receiving();
  io.reset();
  if (!*ended) once(ev::Ended{EndReason::failed, "the session stopped without an end", true});
}

}  // namespace

bool wait_for_sessions(std::chrono::milliseconds limit) {
  auto& r = running();
  std::unique_lock lock(r.m);
  return r.cv.wait_for(lock, limit, [&] { return r.n == 0; });
}

SessionHandle SessionHandle::spawn(SessionConfig config, Settings settings, EventSink sink, SessionOptions options) {
  return spawn_with(std::move(config), std::move(settings), std::move(sink), std::move(options), nullptr);
}

SessionHandle SessionHandle::spawn_with(SessionConfig config, Settings settings, EventSink sink, SessionOptions options,
                                        ThreadStart start) {
  SessionHandle h;
  h.queue_ = std::make_shared<CommandQueue>();
  auto queue = h.queue_;
  auto thread = std::make_shared<Thread>();
  std::function<void()> fn = [config = std::move(config), settings = std::move(settings), queue, sink,
                              options = std::move(options)]() mutable {
    session_thread_main(std::move(config), std::move(settings), queue, sink, std::move(options));
  };
  std::error_code ec;
  if (start) {
    // A start function passed in by the caller gets the body uncounted, and joinable stays false,
    // so neither wait_for_sessions() nor disconnect() waits for it.
    ec = start(std::move(fn));
  } else {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    auto* body = new Body{std::move(fn)};
    // Counted before creation: a short session could otherwise reach count_end() first and take n
    // below 0, which wraps for a size_t.
    count_start();
    const int rc = pthread_create(&thread->id, &attr, &thread_main, body);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      count_end();
      delete body;
      ec = std::error_code(rc, std::generic_category());
    } else {
      thread->joinable = true;
    }
  }
  if (ec) {
    // No thread will ever report; the end is told here, once.
    queue->close_receiving();
    sink(ev::Ended{EndReason::failed, "the session thread cannot start: " + ec.message(), true});
  }
  h.thread_ = std::move(thread);
  return h;
}

SessionHandle& SessionHandle::operator=(SessionHandle&& o) noexcept {
  if (this != &o) {
    if (queue_) {
      queue_->push(cmd::Disconnect{});
      queue_->close_sending();
    }
    queue_ = std::move(o.queue_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

SessionHandle::~SessionHandle() {
  if (!queue_) return;
  queue_->push(cmd::Disconnect{});
  queue_->close_sending();
}

void SessionHandle::send(Command c) {
  if (queue_) queue_->push(std::move(c));
}

void SessionHandle::disconnect() {
  if (!queue_) return;
  // Pushed before the join, which would otherwise wait for a session that nobody told to leave.
  queue_->push(cmd::Disconnect{});
  if (thread_ && thread_->joinable) {
    pthread_join(thread_->id, nullptr);
    thread_->joinable = false;
  }
  queue_->close_sending();
  queue_.reset();
}

}  // namespace korvan::client
