#pragma once
// Runs one test coroutine on its own io_context, bounded in time.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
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

}  // namespace korvan::test

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT_TRUE(c)                  \
  if (!(c)) {                              \
    ADD_FAILURE() << "assertion failed: " #c; \
    co_return;                             \
  } else                                   \
    (void)0
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
