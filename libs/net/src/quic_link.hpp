#pragma once
// Runs an operation on a strand and awaits its completion.
#include <asio/dispatch.hpp>

#include "quic_types.hpp"

namespace korvan::quic::detail {

LinkError cancelled_error();

class Conn;
class Stream;
// The connection under a QUIC link; nullptr for any other kind.
std::shared_ptr<Conn> conn_of(const link::detail::LinkImpl& l);
// The QUIC link's stream halves over a stream of c; `owner` is kept alive with them.
link::SendStream make_quic_send(std::shared_ptr<link::detail::LinkImpl> owner, std::shared_ptr<Conn> c,
                                std::shared_ptr<Stream> s);
// The QUIC stream under a stream half of a QUIC or WebTransport link.
std::shared_ptr<Stream> stream_of(const link::SendStream& s);
std::shared_ptr<Stream> stream_of(const link::RecvStream& s);
// Resets the sending half, or stops the receiving half, with a code as it goes on the wire.
void abort_stream(const link::SendStream& s, std::uint64_t code);
void abort_stream(const link::RecvStream& s, std::uint64_t code);
link::RecvStream make_quic_recv(std::shared_ptr<link::detail::LinkImpl> owner, std::shared_ptr<Conn> c,
                                std::shared_ptr<Stream> s);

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
