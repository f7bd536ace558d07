#pragma once
// One connection to one peer, whatever carries it: one bidirectional control
// stream, unidirectional blob streams and unreliable datagrams. A Link is a
// shared handle; copies refer to the same connection and may be used from
// several tasks at once. Every operation that waits is a coroutine that may be
// awaited from any executor.
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/net/link_error.hpp"

namespace korvan::quic {
class SendShare;
}

namespace korvan::link {

template <class T>
using Result = expected<T, LinkError>;

// Why a connection ended, as far as the transport knows.
struct CloseInfo {
  enum class Kind {
    ApplicationClosed,  // the peer closed with an application code and reason
    ConnectionClosed,   // the peer closed with a transport error
    LocallyClosed,
    TimedOut,
    Reset,              // stateless reset
    Failed,             // a local transport or TLS failure
    ServerKeyChanged,   // the server's key did not have the pinned fingerprint
  };
  Kind kind = Kind::Failed;
  std::uint64_t code = 0;
  Bytes reason;
  std::string text;  // what close_reason gives
};

// Counts since the connection opened.
struct TransportStats {
  // Voice datagrams declared lost and sent: what the link's loss rate is made of.
  std::uint64_t lost = 0;
  std::uint64_t sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
};

class Link;
class RecvStream;

namespace detail {

class SendImpl {
 public:
  virtual ~SendImpl() = default;
  virtual asio::awaitable<Result<void>> write(ByteSpan data) = 0;
  // The same, with bytes the stream may keep instead of a copy.
  virtual asio::awaitable<Result<void>> write_owned(Bytes data);
  virtual asio::awaitable<Result<void>> finish() = 0;
  // Until the peer has everything (success) or stopped the stream or the
  // connection ended first (failure).
  virtual asio::awaitable<Result<void>> delivered() = 0;
};

class RecvImpl {
 public:
  virtual ~RecvImpl() = default;
  // Nothing at the end of the stream.
  virtual asio::awaitable<Result<std::optional<Bytes>>> read(std::size_t max) = 0;
  virtual asio::awaitable<Result<Bytes>> read_to_end(std::size_t limit) = 0;
  virtual void stop() = 0;
  // What read gives, piece by piece, to fn on ex as it comes, up to the end
  // or an error; instead of a task waiting in read. `self` is this stream.
  virtual void watch(const RecvStream& self, asio::any_io_executor ex, std::size_t max,
                     std::function<void(Result<std::optional<Bytes>>)> fn);
};

}  // namespace detail

class SendStream {
 public:
  SendStream() = default;
  explicit SendStream(std::shared_ptr<detail::SendImpl> impl) : impl_(std::move(impl)) {}
  detail::SendImpl& impl() const { return *impl_; }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<detail::SendImpl> impl_;
};

class RecvStream {
 public:
  RecvStream() = default;
  explicit RecvStream(std::shared_ptr<detail::RecvImpl> impl) : impl_(std::move(impl)) {}
  detail::RecvImpl& impl() const { return *impl_; }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<detail::RecvImpl> impl_;
};

using BiStream = std::pair<SendStream, RecvStream>;

namespace detail {

class LinkImpl {
 public:
  enum class Kind { Quic, WebTransport, WebRtc };
  virtual ~LinkImpl() = default;
  virtual Kind kind() const = 0;
  virtual asio::awaitable<Result<BiStream>> open_bi() = 0;
  virtual asio::awaitable<Result<BiStream>> accept_bi() = 0;
  virtual asio::awaitable<Result<SendStream>> open_uni() = 0;
  virtual asio::awaitable<Result<RecvStream>> accept_uni() = 0;
  virtual Result<void> send_datagram(ByteSpan data) = 0;
  virtual asio::awaitable<Result<Bytes>> read_datagram() = 0;
  // What read_datagram and accept_uni give, one by one, to fn on ex as it
  // comes, up to the error that ends the connection; instead of a task
  // waiting in them. `self` is this link.
  virtual void watch_datagrams(const Link& self, asio::any_io_executor ex, std::function<void(Result<Bytes>)> fn);
  // The same, but fn may run where the transport reads each datagram (its
  // own strand), without a trip through ex. By default as watch_datagrams.
  virtual void watch_datagrams_where_read(const Link& self, asio::any_io_executor ex,
                                          std::function<void(Result<Bytes>)> fn) {
    watch_datagrams(self, std::move(ex), std::move(fn));
  }
  virtual void watch_uni(const Link& self, asio::any_io_executor ex, std::function<void(Result<RecvStream>)> fn);
  virtual void close(std::uint32_t code, ByteSpan reason) = 0;
  virtual std::optional<CloseInfo> close_info() const = 0;
  // The largest datagram the path takes now; 0 when none can be sent.
  virtual std::size_t max_datagram_size() const = 0;
  virtual std::optional<asio::ip::udp::endpoint> peer_address() const = 0;
  virtual std::optional<std::chrono::microseconds> rtt() const = 0;
  virtual TransportStats transport_stats() const = 0;
  // TLS keying material of the connection (QUIC only).
  virtual std::optional<std::array<std::uint8_t, 32>> auth_exporter() const = 0;
  // Whether data waits that the peer's flow control holds back: the peer
  // left its whole receive window unread. Stays as it was once the
  // connection ends. Never waits.
  virtual bool peer_window_full() const { return false; }
  // The connection's record in the server's send budget, for what waits
  // above it to be counted with it; none without a budget.
  virtual std::shared_ptr<quic::SendShare> send_share() const { return nullptr; }
};

}  // namespace detail

class Link {
 public:
  using Kind = detail::LinkImpl::Kind;
  Link() = default;
  explicit Link(std::shared_ptr<detail::LinkImpl> impl) : impl_(std::move(impl)) {}
  detail::LinkImpl& impl() const { return *impl_; }
  Kind kind() const { return impl_->kind(); }
  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const Link& o) const { return impl_ == o.impl_; }

 private:
  std::shared_ptr<detail::LinkImpl> impl_;
};

inline asio::awaitable<Result<BiStream>> open_bi(const Link& l) { return l.impl().open_bi(); }
inline asio::awaitable<Result<BiStream>> accept_bi(const Link& l) { return l.impl().accept_bi(); }
inline asio::awaitable<Result<SendStream>> open_uni(const Link& l) { return l.impl().open_uni(); }
inline asio::awaitable<Result<RecvStream>> accept_uni(const Link& l) { return l.impl().accept_uni(); }
// Never waits.
inline Result<void> send_datagram(const Link& l, ByteSpan data) { return l.impl().send_datagram(data); }
inline asio::awaitable<Result<Bytes>> read_datagram(const Link& l) { return l.impl().read_datagram(); }
// Each datagram, or each stream the peer opens one way, goes to fn on ex as
// it comes; the last call carries the error that ended the connection.
// Nothing waits in between, so an idle connection keeps no task for it.
// fn is held until that last call.
inline void watch_datagrams(const Link& l, asio::any_io_executor ex, std::function<void(Result<Bytes>)> fn) {
  l.impl().watch_datagrams(l, std::move(ex), std::move(fn));
}
// For voice: fn runs, one call at a time, where the transport reads each
// datagram, ahead of whatever waits on ex; it must be quick and never wait.
// Transports that cannot do so call it on ex.
inline void watch_datagrams_where_read(const Link& l, asio::any_io_executor ex,
                                       std::function<void(Result<Bytes>)> fn) {
  l.impl().watch_datagrams_where_read(l, std::move(ex), std::move(fn));
}
inline void watch_uni(const Link& l, asio::any_io_executor ex, std::function<void(Result<RecvStream>)> fn) {
  l.impl().watch_uni(l, std::move(ex), std::move(fn));
}
// Never waits; every copy of the link ends.
inline void close(const Link& l, std::uint32_t code, ByteSpan reason) { l.impl().close(code, reason); }
inline void close(const Link& l, std::uint32_t code, std::string_view reason) { close(l, code, as_bytes(reason)); }
// The text of the connection's end, or nothing while it is open.
std::optional<std::string> close_reason(const Link& l);
inline std::optional<CloseInfo> close_info(const Link& l) { return l.impl().close_info(); }
inline std::size_t max_datagram_size(const Link& l) { return l.impl().max_datagram_size(); }
inline std::optional<asio::ip::udp::endpoint> peer_address(const Link& l) { return l.impl().peer_address(); }
inline std::optional<std::chrono::microseconds> rtt(const Link& l) { return l.impl().rtt(); }
// Never fails.
inline TransportStats transport_stats(const Link& l) { return l.impl().transport_stats(); }
inline bool peer_window_full(const Link& l) { return l.impl().peer_window_full(); }
inline std::shared_ptr<quic::SendShare> send_share(const Link& l) { return l.impl().send_share(); }

inline asio::awaitable<Result<void>> write(const SendStream& s, ByteSpan data) { return s.impl().write(data); }
// Hands the bytes over: a writer waiting for room holds no copy of its own.
inline asio::awaitable<Result<void>> write(const SendStream& s, Bytes&& data) {
  return s.impl().write_owned(std::move(data));
}
inline asio::awaitable<Result<void>> finish(const SendStream& s) { return s.impl().finish(); }
// Until the peer has everything or stopped the stream; the outcome is not reported.
asio::awaitable<void> stopped(const SendStream& s);
inline asio::awaitable<Result<std::optional<Bytes>>> read(const RecvStream& s, std::size_t max) {
  return s.impl().read(max);
}
inline asio::awaitable<Result<Bytes>> read_to_end(const RecvStream& s, std::size_t limit) {
  return s.impl().read_to_end(limit);
}
// The stream in pieces of at most max bytes to fn on ex as they come; the
// last call carries the end (nothing) or the error. fn is held until then.
inline void watch(const RecvStream& s, asio::any_io_executor ex, std::size_t max,
                  std::function<void(Result<std::optional<Bytes>>)> fn) {
  s.impl().watch(s, std::move(ex), max, std::move(fn));
}
// Tells the sender to stop; later reads give the end.
inline void stop(const RecvStream& s) { s.impl().stop(); }

}  // namespace korvan::link

namespace korvan {
using link::Link;
}
