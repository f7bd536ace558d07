#pragma once
// The control stream of a Link: framed Envelopes on its one bidirectional
// stream. One task reads and one task writes.
#include <asio/awaitable.hpp>
#include <functional>
#include <optional>

#include "korvan/net/link.hpp"
#include "korvan/proto/control.hpp"

namespace korvan::control {

// The receiving side with the bytes not yet decoded.
struct Reader {
  link::RecvStream stream;
  Bytes buffer;
  bool ended = false;
};

struct Stream {
  link::SendStream send;
  Reader reader;
};

inline constexpr std::size_t kReadPiece = 16384;

// The connecting side opens, the accepting side accepts; the opener speaks first.
asio::awaitable<link::Result<Stream>> open(const Link& link);
asio::awaitable<link::Result<Stream>> accept(const Link& link);

asio::awaitable<link::Result<void>> send(const link::SendStream& send, const proto::Envelope& envelope);
// The next Envelope, or nothing at a clean end between messages.
asio::awaitable<link::Result<std::optional<proto::Envelope>>> recv(Reader& reader);
// Each Envelope to fn on ex as it comes, instead of a task waiting in recv;
// the last call carries the clean end (nothing) or the error. What the
// reader holds already comes first. fn is held until that last call.
void watch(Reader reader, asio::any_io_executor ex,
           std::function<void(link::Result<std::optional<proto::Envelope>>)> fn);
// Ends the send half and waits until the peer has taken everything.
asio::awaitable<link::Result<void>> finish(const link::SendStream& send);

}  // namespace korvan::control
