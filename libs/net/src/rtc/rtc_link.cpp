/*
 * Adapts a WebRTC peer to the link interface by turning stream and datagram calls into commands
 * for the driver behind a shared PeerHandle. Outgoing bytes are cut into messages whose first byte
 * marks data or finish, and each write waits for the driver's answer. Incoming streams and
 * datagrams arrive through queues that the methods pop, and an ended queue becomes a connection
 * error. RtcLink, Send and Recv each hold the handle, so a stream can outlive the link object that
 * made it.
 */
#include "../coro_warnings.hpp"
#include "peer.hpp"

namespace korvan::rtc {
namespace {

constexpr std::size_t kPiece = 16384;

LinkError closed_error() { return LinkError::connection("WebRTC connection closed"); }

// Hands one message to the driver and waits for its answer.
asio::awaitable<link::Result<void>> call_driver(const std::shared_ptr<PeerHandle>& h, std::uint16_t id, Bytes msg) {
  // The promise travels inside the command and the coroutine waits on the answer. A refused push,
  // an answer that never gets a value and an answer of false all become the same closed error.
  auto [promise, answer] = make_answer<bool>();
  if (!h->commands->try_push(PeerCommand{PeerCommand::Write{id, std::move(msg), std::move(promise)}}))
    co_return unexpected(closed_error());
  auto ok = co_await answer->wait();
  if (!ok || !*ok) co_return unexpected(closed_error());
  co_return link::Result<void>{};
}

class Send final : public link::detail::SendImpl {
 public:
  Send(std::shared_ptr<PeerHandle> h, std::uint16_t id) : h_(std::move(h)), id_(id) {}
  asio::awaitable<link::Result<void>> write(ByteSpan data) override {
    // Copied first: the caller's bytes may go once this suspends.
    Bytes all(data.begin(), data.end());
    // For 40,000 bytes the pieces are 16,384, 16,384 and 7,232. Empty data skips the loop, so it
    // succeeds without a message to the driver.
    for (std::size_t off = 0; off < all.size(); off += kPiece) {
      const std::size_t n = std::min(kPiece, all.size() - off);
      Bytes msg;
      // One byte more than the piece, for the marker in front: a full message is 16,385 bytes.
      msg.reserve(n + 1);
      msg.push_back(0x00);
      msg.insert(msg.end(), all.begin() + static_cast<std::ptrdiff_t>(off),
                 all.begin() + static_cast<std::ptrdiff_t>(off + n));
      // Waiting here keeps the pieces in order and at most one of them outstanding per call. If a
      // later piece fails, the earlier ones have already been taken by the driver.
      auto r = co_await call_driver(h_, id_, std::move(msg));
      if (!r) co_return r;
    }
    co_return link::Result<void>{};
  }
  asio::awaitable<link::Result<void>> finish() override {
    // The finish message is the marker alone, with no data after it.
    Bytes fin(1, 0x01);
    co_return co_await call_driver(h_, id_, std::move(fin));
  }
  // Waits until the driver answers WhenClosed, or returns at once if the command is refused. The
  // result is a success in each case, so it tells the caller only that there is nothing more to
  // wait for.
  asio::awaitable<link::Result<void>> delivered() override {
    auto [promise, answer] = make_answer<bool>();
    if (!h_->commands->try_push(PeerCommand{PeerCommand::WhenClosed{id_, std::move(promise)}}))
      co_return link::Result<void>{};
    (void)co_await answer->wait();
    co_return link::Result<void>{};
  }

 private:
  std::shared_ptr<PeerHandle> h_;
  std::uint16_t id_;
};

class Recv final : public link::detail::RecvImpl {
 public:
  Recv(std::shared_ptr<PeerHandle> h, StreamOpen s) : h_(std::move(h)), s_(std::move(s)) {}
  // Tells the queue that nobody will pop from it again. No command goes to the driver here; only
  // stop() asks for the stream to be closed.
  ~Recv() override { s_.reader->q.readers_gone(); }

  // The size argument is ignored: a call returns one queued item whole, whatever its length. An
  // empty optional means the end of the stream, and an ended queue without a finish item means a
  // reset.
  asio::awaitable<link::Result<std::optional<Bytes>>> read(std::size_t) override {
    if (finished_) co_return std::optional<Bytes>{};
    auto item = co_await s_.reader->q.pop();
    if (!item) co_return unexpected(LinkError::connection("stream reset"));
    if (item->finish) {
      // Remembered so that later reads report the end again instead of waiting on a queue that may
      // get nothing more.
      finished_ = true;
      co_return std::optional<Bytes>{};
    }
    // Must come before the move below, which leaves the size of item->data unspecified.
    s_.reader->unread -= item->data.size();
    co_return std::optional<Bytes>(std::move(item->data));
  }
  asio::awaitable<link::Result<Bytes>> read_to_end(std::size_t limit) override {
    Bytes all;
    for (;;) {
      auto piece = co_await read(kPiece);
      if (!piece) co_return unexpected(piece.error());
      if (!*piece) co_return all;
      // The limit is inclusive: with a limit of 100, pieces of 60 and 40 pass, and one more byte
      // stops the stream and fails. The check comes before the insert, so the result never grows
      // past the limit.
      if (all.size() + (*piece)->size() > limit) {
        stop();
        co_return unexpected(LinkError::protocol("stream too long"));
      }
      all.insert(all.end(), (*piece)->begin(), (*piece)->end());
    }
  }
  void stop() override {
    // Set even if the command below is refused, so a read started after this returns the end of
    // the stream at once.
    finished_ = true;
    (void)h_->commands->try_push(PeerCommand{PeerCommand::CloseStream{s_.id}});
  }

 private:
  std::shared_ptr<PeerHandle> h_;
  StreamOpen s_;
  bool finished_ = false;
};

class RtcLink final : public link::detail::LinkImpl {
 public:
  explicit RtcLink(std::shared_ptr<PeerHandle> h) : h_(std::move(h)) {}
  Kind kind() const override { return Kind::WebRtc; }

  asio::awaitable<link::Result<link::BiStream>> open_bi() override {
    // Makes no channel itself: it waits for the next stream on the control queue, so a second call
    // waits for another one.
    auto s = co_await h_->control->pop();
    if (!s) co_return unexpected(closed_error());
    // Copied out first because *s is moved into Recv below; both halves of the stream use the same
    // id.
    const auto id = s->id;
    co_return link::BiStream{link::SendStream(std::make_shared<Send>(h_, id)),
                             link::RecvStream(std::make_shared<Recv>(h_, std::move(*s)))};
  }
  // Takes from the same queue as open_bi, so a stream popped by one is not seen by the other.
  asio::awaitable<link::Result<link::BiStream>> accept_bi() override { return open_bi(); }
  asio::awaitable<link::Result<link::SendStream>> open_uni() override {
    // The driver picks the stream's id, so no Send can be built before its answer arrives.
    auto [promise, answer] = make_answer<std::uint16_t>();
    if (!h_->commands->try_push(PeerCommand{PeerCommand::OpenUni{std::move(promise)}}))
      co_return unexpected(closed_error());
    auto id = co_await answer->wait();
    if (!id) co_return unexpected(closed_error());
    co_return link::SendStream(std::make_shared<Send>(h_, *id));
  }
  asio::awaitable<link::Result<link::RecvStream>> accept_uni() override {
    auto s = co_await h_->incoming->pop();
    if (!s) co_return unexpected(closed_error());
    co_return link::RecvStream(std::make_shared<Recv>(h_, std::move(*s)));
  }
  // Does not wait: success means that the driver's queue took a copy of the bytes, not that they
  // were sent.
  link::Result<void> send_datagram(ByteSpan data) override {
    if (!h_->commands->try_push(PeerCommand{PeerCommand::Datagram{Bytes(data.begin(), data.end())}}))
      return unexpected(closed_error());
    return {};
  }
  asio::awaitable<link::Result<Bytes>> read_datagram() override {
    auto d = co_await h_->datagrams->pop();
    if (!d) co_return unexpected(closed_error());
    co_return std::move(*d);
  }
  void close(std::uint32_t code, ByteSpan reason) override {
    (void)h_->commands->try_push(PeerCommand{PeerCommand::Close{code, Bytes(reason.begin(), reason.end())}});
  }
  std::optional<link::CloseInfo> close_info() const override {
    auto r = h_->close_reason();
    if (!r) return std::nullopt;
    link::CloseInfo info;
    info.kind = link::CloseInfo::Kind::LocallyClosed;
    info.text = *r;
    return info;
  }
  std::size_t max_datagram_size() const override { return h_->close_reason() ? 0 : kPiece; }
  std::shared_ptr<quic::SendShare> send_share() const override {
    // The share is read under the handle's mutex and returned as a copy of the pointer, so the
    // caller can use it after the lock is released.
    std::unique_lock lock(h_->m);
    return h_->share;
  }
  std::optional<asio::ip::udp::endpoint> peer_address() const override { return h_->remote; }
  std::optional<std::chrono::microseconds> rtt() const override {
    auto s = h_->stats();
    if (!s.has_rtt) return std::nullopt;
    // Widened to 64 bits before the multiplication, so 25 ms becomes 25,000 microseconds and a
    // large value is not cut off.
    return std::chrono::microseconds(std::uint64_t{s.rtt_ms} * 1000);
  }
  link::TransportStats transport_stats() const override {
    auto s = h_->stats();
    link::TransportStats t;
    t.bytes_received = s.bytes_received;
    t.bytes_sent = s.bytes_sent;
    return t;
  }
  std::optional<std::array<std::uint8_t, 32>> auth_exporter() const override { return h_->exporter(); }

 private:
  std::shared_ptr<PeerHandle> h_;
};

}  // namespace

Link make_link(std::shared_ptr<PeerHandle> handle) { return Link(std::make_shared<RtcLink>(std::move(handle))); }

}  // namespace korvan::rtc
