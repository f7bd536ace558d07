#pragma once
// Runs an operation on a strand and awaits its completion.
#include <asio/dispatch.hpp>

#include "quic_types.hpp"

namespace korvan::quic::detail {

LinkError cancelled_error();

// Runs fn(Completion) on the strand and awaits its completion.
template <class R, class Fn>
asio::awaitable<R> on_strand(const Strand& strand, Fn fn, R cancelled) {
  return net::detail::initiate<R>(
      strand,
      [strand, fn = std::move(fn)](Completion<R> done) mutable {
        asio::dispatch(strand, [fn = std::move(fn), done = std::move(done)]() mutable { fn(std::move(done)); });
      },
      std::move(cancelled));
}

}  // namespace korvan::quic::detail
