#pragma once
// An operation under a deadline: nothing when the sleep ends first (the
// operation is then cancelled).
#include <asio/experimental/awaitable_operators.hpp>
#include <optional>

#include "korvan/server/session/session.hpp"

namespace korvan::session {

template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, const Waits& waits, std::chrono::milliseconds d) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || waits.sleep(d));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

}  // namespace korvan::session
