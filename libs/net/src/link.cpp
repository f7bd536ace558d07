/*
 * Supplies default ways to watch a link by callback, built on its awaitable reads. Each watch
 * starts a detached task that runs watch_loop: it awaits one result, passes it to the callback and
 * repeats until a result says there is nothing more. Errors reach the callback as the last result.
 * The small functions at the end answer questions about a link or stream through its
 * implementation.
 */
#include "coro_warnings.hpp"
#include "korvan/net/link.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace korvan::link {

namespace {

// The watches of a link that has no way of its own: a task that reads and
// hands on until the last result.
template <class T, class Read>
asio::awaitable<void> watch_loop(Read read, std::function<void(Result<T>)> fn, bool (*more)(const Result<T>&)) {
  for (;;) {
    auto r = co_await read();
    // Asked before the result is moved into the callback, which may leave r empty. The last result
    // is still delivered.
    const bool again = more(r);
    fn(std::move(r));
    if (!again) co_return;
  }
}

template <class T>
bool ok(const Result<T>& r) {
  return r.has_value();
}

// Reading goes on while there is a piece. Both an error and an empty optional, the end of the
// stream, stop the loop.
bool piece(const Result<std::optional<Bytes>>& r) { return r && *r; }

}  // namespace

// data is a parameter of the coroutine, so it lives in the frame until the write has finished,
// even when the caller is long gone.
asio::awaitable<Result<void>> detail::SendImpl::write_owned(Bytes data) { co_return co_await write(data); }

// The lambda holds its own copy of the stream handle and is itself kept in the frame of
// watch_loop, so self needn't outlive this call.
void detail::RecvImpl::watch(const RecvStream& self, asio::any_io_executor ex, std::size_t max,
                             std::function<void(Result<std::optional<Bytes>>)> fn) {
  asio::co_spawn(ex,
                 watch_loop<std::optional<Bytes>>([s = self, max] { return link::read(s, max); }, std::move(fn), piece),
                 asio::detached);
}

void detail::LinkImpl::watch_datagrams(const Link& self, asio::any_io_executor ex,
                                       std::function<void(Result<Bytes>)> fn) {
  asio::co_spawn(ex, watch_loop<Bytes>([l = self] { return link::read_datagram(l); }, std::move(fn), ok<Bytes>),
                 asio::detached);
}

void detail::LinkImpl::watch_uni(const Link& self, asio::any_io_executor ex,
                                 std::function<void(Result<RecvStream>)> fn) {
  asio::co_spawn(ex,
                 watch_loop<RecvStream>([l = self] { return link::accept_uni(l); }, std::move(fn), ok<RecvStream>),
                 asio::detached);
}

std::optional<std::string> close_reason(const Link& l) {
  auto info = l.impl().close_info();
  if (!info) return std::nullopt;
  return info->text;
}

// The outcome is thrown away: this returns when delivered() completes, well or not. s is held by
// reference and must outlive the await.
asio::awaitable<void> stopped(const SendStream& s) { (void)co_await s.impl().delivered(); }

}  // namespace korvan::link
