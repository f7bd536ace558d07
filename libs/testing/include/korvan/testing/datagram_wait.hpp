#pragma once
// Waits on a datagram socket as a QUIC endpoint does, instead of looking at
// it now and then.
#include <asio/async_result.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <system_error>

#include "korvan/net/datagram_socket.hpp"

namespace korvan::test {

// Until the socket has something to read; an error once it is closed or gone.
// No handle is kept while waiting, so the socket goes when its owners let go.
template <class Socket>
asio::awaitable<std::error_code> readable(const std::weak_ptr<Socket>& weak) {
  std::shared_ptr<net::DatagramSocket> s = weak.lock();
  if (!s) co_return std::make_error_code(std::errc::operation_canceled);
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(
      [&s](auto handler) {
        auto held = std::move(s);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        held->async_wait_readable([h](std::error_code e) { (*h)(e); });
      },
      token);
  co_return ec;
}

}  // namespace korvan::test
