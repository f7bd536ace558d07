#pragma once
// Runs one test coroutine on its own io_context, bounded in time.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvan::test {

template <class F>
void run_loop(F body, std::chrono::seconds limit = std::chrono::seconds(20)) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  io.run_for(limit);
  ASSERT_TRUE(done) << "the test coroutine did not finish in time";
  // Everything the test made shuts down once its handles are gone.
  io.restart();
  io.run_for(std::chrono::seconds(5));
  if (failure) std::rethrow_exception(failure);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Lets the loop run whatever is ready, without a timer: loopback packets are
// queued at the receiver within the send, so a few turns of the reactor carry
// them across.
inline asio::awaitable<void> settle(int turns = 64) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < turns; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Turns the loop until pred holds or `limit` of real time has passed (for a
// peer in another process, which runs on its own time); true when it held.
// A costly pred, or one that waits on a slow peer, is checked every `pause`
// instead of at every turn, which leaves the CPU to that peer.
template <class Pred>
asio::awaitable<bool> until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                            std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  auto ex = co_await asio::this_coro::executor;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    if (pause.count() == 0) {
      co_await asio::post(ex, asio::use_awaitable);
    } else {
      asio::steady_timer t(ex, pause);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  co_return true;
}

}  // namespace korvan::test

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT_TRUE(c)                  \
  if (!(c)) {                              \
    ADD_FAILURE() << "assertion failed: " #c; \
    co_return;                             \
  } else                                   \
    (void)0
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
