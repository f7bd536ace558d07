/*
 * Lets a session run with no network beneath it. What the test pushes through the client-side
 * methods waits in channels until the session's coroutines read it, and what the session writes is
 * appended to plain vectors that the test inspects. PipeRecv and CaptureSend are the two
 * directions of a stream: ScriptLink pairs one of each as the control stream and makes further
 * ones for pictures and for streams the server opens. Closing the link ends the waits on its own
 * channels, while TestWaits ends deadlines by moving a separate clock.
 */
#pragma once
// A scripted transport link for session tests: the test plays the client,
// writing control frames, datagrams and picture streams into the link and
// reading what the server sent back. Everything runs on the test's loop; the
// waits are channels, so the server's deadlines can cancel them.
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "korvan/net/link.hpp"
#include "korvan/proto/control.hpp"
#include "korvan/server/session/session.hpp"
#include "korvan/testing/loop.hpp"

namespace korvan::test {

using Chunks = asio::experimental::channel<void(asio::error_code, Bytes)>;
using Signal = asio::experimental::channel<void(asio::error_code, bool)>;

inline link::LinkError fake_gone() { return link::LinkError::connection("fake link closed"); }

// Bytes written by one side, read by the other; an empty piece is the end of
// the stream (a closed channel drops what it still holds).
class PipeRecv final : public link::detail::RecvImpl {
 public:
  // Up to 1024 unread pieces fit. The senders use try_send, which does not wait for room, so a
  // test lets the session read before it queues more.
  explicit PipeRecv(const asio::any_io_executor& ex) : chunks(std::make_shared<Chunks>(ex, 1024)) {}
  std::shared_ptr<Chunks> chunks;
  bool stopped = false;
  bool broken = false;  // the end reads as a reset, not a clean end
  void finish() { chunks->try_send(asio::error_code{}, Bytes{}); }

  // The size asked for is ignored: a read gives one whole piece just as the test pushed it, so the
  // test decides where the stream is split.
  asio::awaitable<link::Result<std::optional<Bytes>>> read(std::size_t) override {
    auto [ec, b] = co_await chunks->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      // A closed channel has two meanings. After ScriptLink::close() broken is set and the read
      // fails; after stop() alone it is not, and the read gives a clean end.
      if (broken || ec == asio::error::operation_aborted) co_return unexpected(fake_gone());
      co_return std::optional<Bytes>{};
    }
    if (b.empty()) co_return std::optional<Bytes>{};
    co_return std::optional<Bytes>{std::move(b)};
  }
  asio::awaitable<link::Result<Bytes>> read_to_end(std::size_t limit) override {
    Bytes all;
    for (;;) {
      auto [ec, b] = co_await chunks->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) {
        if (broken || ec == asio::error::operation_aborted) co_return unexpected(fake_gone());
        co_return all;
      }
      if (b.empty()) co_return all;
      all.insert(all.end(), b.begin(), b.end());
      // Checked after the piece is added, so exactly the limit still passes: with a limit of 10,
      // pieces of 6 and 4 bytes are fine, 6 and 5 fail.
      if (all.size() > limit) co_return unexpected(link::LinkError::protocol("stream too long"));
    }
  }
  void stop() override {
    stopped = true;
    chunks->close();
  }
};

// What the server writes on a stream; `hold` keeps delivery from completing.
class CaptureSend final : public link::detail::SendImpl {
 public:
  explicit CaptureSend(const asio::any_io_executor& ex) : never(std::make_shared<Signal>(ex, 1)) {}
  Bytes bytes;
  bool finished = false;
  bool hold = false;
  // Nothing is sent on this channel. A held delivered() waits on it until ScriptLink::close()
  // closes it, and then reports the link as gone.
  std::shared_ptr<Signal> never;

  asio::awaitable<link::Result<void>> write(ByteSpan data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    co_return link::Result<void>{};
  }
  asio::awaitable<link::Result<void>> finish() override {
    finished = true;
    co_return link::Result<void>{};
  }
  asio::awaitable<link::Result<void>> delivered() override {
    if (hold) {
      auto [ec, v] = co_await never->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      (void)v;
      co_return unexpected(fake_gone());
    }
    co_return link::Result<void>{};
  }
};

// The test and the session hold the same object, so link_kind and peer are set before the session
// task starts, as Harness::start does.
class ScriptLink final : public link::detail::LinkImpl {
  asio::any_io_executor ex_;

 public:
  explicit ScriptLink(const asio::any_io_executor& ex)
      : ex_(ex),
        control_in(std::make_shared<PipeRecv>(ex)),
        control_out(std::make_shared<CaptureSend>(ex)),
        bi_(std::make_shared<Signal>(ex, 1)),
        datagrams_in_(std::make_shared<Chunks>(ex, 4096)),
        uni_in_(std::make_shared<asio::experimental::channel<void(asio::error_code, link::RecvStream)>>(ex, 64)) {
    // Both sides use this one array: auth_exporter() hands it to the server, and Harness::auth
    // signs over it for a native client.
    exporter.fill(7);
  }

  Kind link_kind = Kind::Quic;
  asio::ip::udp::endpoint peer{asio::ip::make_address("10.0.0.1"), 40000};
  std::array<std::uint8_t, 32> exporter{};
  std::shared_ptr<PipeRecv> control_in;
  std::shared_ptr<CaptureSend> control_out;
  std::vector<std::pair<std::uint32_t, std::string>> closes;
  std::vector<Bytes> datagrams_out;
  std::vector<std::shared_ptr<CaptureSend>> uni_out;
  // Copied into a stream when open_uni() makes it, so a later change leaves the streams already
  // open as they were.
  bool hold_blobs = false;

  // ---- the client's side ----
  void open_control() { bi_->try_send(asio::error_code{}, true); }
  // Each frame goes in as one piece. The encoding is dereferenced unchecked, so the envelope has
  // to be one that encode_frame accepts.
  void send(const proto::Envelope& e) { control_in->chunks->try_send(asio::error_code{}, *control::encode_frame(e)); }
  // Takes raw bytes, for split or malformed frames. An empty value reads as the end of the stream,
  // the same as end_control().
  void send_bytes(Bytes b) { control_in->chunks->try_send(asio::error_code{}, std::move(b)); }
  void end_control() { control_in->finish(); }
  void send_datagram_in(Bytes d) { datagrams_in_->try_send(asio::error_code{}, std::move(d)); }
  // The test feeds the returned pipe through its chunks and ends it with finish(); closing the
  // link does not touch this pipe.
  std::shared_ptr<PipeRecv> open_picture() {
    auto r = std::make_shared<PipeRecv>(ex_);
    uni_in_->try_send(asio::error_code{}, link::RecvStream(r));
    return r;
  }
  // Every Envelope the server has written so far.
  std::vector<proto::Envelope> received() const {
    // Decoding consumes the buffer, so it works on a copy; each call starts again from the first
    // byte kept in control_out.
    Bytes buf = control_out->bytes;
    std::vector<proto::Envelope> out;
    while (auto e = control::decode_frame(buf)) out.push_back(std::move(*e));
    return out;
  }
  template <class M>
  std::vector<M> received_of() const {
    std::vector<M> out;
    for (auto& e : received())
      if (auto* m = e.get<M>()) out.push_back(*m);
    return out;
  }
  bool closed() const { return !closes.empty(); }

  // ---- the server's side ----
  Kind kind() const override { return link_kind; }
  // The control stream comes from the client's side through open_control(), so this fails even
  // while the link is open.
  asio::awaitable<link::Result<link::BiStream>> open_bi() override { co_return unexpected(fake_gone()); }
  asio::awaitable<link::Result<link::BiStream>> accept_bi() override {
    auto [ec, v] = co_await bi_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)v;
    if (ec) co_return unexpected(fake_gone());
    co_return link::BiStream{link::SendStream(control_out), link::RecvStream(control_in)};
  }
  asio::awaitable<link::Result<link::SendStream>> open_uni() override {
    // close() wakes only the streams already in uni_out; a held one added afterwards would wait
    // for its delivery with nothing to end it.
    if (closed()) co_return unexpected(fake_gone());
    auto s = std::make_shared<CaptureSend>(ex_);
    s->hold = hold_blobs;
    uni_out.push_back(s);
    co_return link::SendStream(s);
  }
  asio::awaitable<link::Result<link::RecvStream>> accept_uni() override {
    auto [ec, s] = co_await uni_in_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return unexpected(fake_gone());
    co_return s;
  }
  link::Result<void> send_datagram(ByteSpan data) override {
    if (closed()) return unexpected(fake_gone());
    datagrams_out.emplace_back(data.begin(), data.end());
    return {};
  }
  asio::awaitable<link::Result<Bytes>> read_datagram() override {
    auto [ec, d] = co_await datagrams_in_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return unexpected(fake_gone());
    co_return d;
  }
  // Every call is recorded, but only the first shuts the channels. After close(5, "a") and
  // close(0, "b") there are two entries in closes, and close_info() still gives 5 and "a".
  void close(std::uint32_t code, ByteSpan reason) override {
    closes.emplace_back(code, std::string(reason.begin(), reason.end()));
    if (closes.size() > 1) return;
    for (auto& s : uni_out) s->never->close();
    bi_->close();
    // Makes a control read that is waiting, or comes later, fail as a lost link instead of looking
    // like a client that finished its stream.
    control_in->broken = true;
    control_in->chunks->close();
    datagrams_in_->close();
    uni_in_->close();
  }
  std::optional<link::CloseInfo> close_info() const override {
    if (!closed()) return std::nullopt;
    link::CloseInfo i;
    // Fixed, whichever side the test means to be closing: both go through the same close().
    i.kind = link::CloseInfo::Kind::LocallyClosed;
    i.code = closes.front().first;
    i.text = closes.front().second;
    return i;
  }
  std::size_t max_datagram_size() const override { return 1200; }
  std::optional<asio::ip::udp::endpoint> peer_address() const override { return peer; }
  std::optional<std::chrono::microseconds> rtt() const override { return std::chrono::microseconds(0); }
  link::TransportStats transport_stats() const override { return {}; }
  std::optional<std::array<std::uint8_t, 32>> auth_exporter() const override {
    if (link_kind != Kind::Quic) return std::nullopt;  // as on the real browser links
    return exporter;
  }

 private:
  std::shared_ptr<Signal> bi_;
  std::shared_ptr<Chunks> datagrams_in_;
  std::shared_ptr<asio::experimental::channel<void(asio::error_code, link::RecvStream)>> uni_in_;
};

// The session's deadlines on a clock the test moves: `expire(d)` ends the
// waits under way that are due within d, `expire_all()` every one.
class TestWaits {
 public:
  explicit TestWaits(const asio::any_io_executor&) {}
  // Each call hands out the same clock, so one expire() reaches all sessions started with these
  // waits. Harness::clock is a different clock and does not move with it.
  session::Waits waits() {
    session::Waits w;
    w.clock = clock_;
    return w;
  }
  ~TestWaits() { expire_all(); }
  TestWaits(const TestWaits&) = delete;
  TestWaits& operator=(const TestWaits&) = delete;
  // Ends waits due within 24 hours of the clock's present time. The clock stays moved, so later
  // deadlines count from the new time.
  void expire_all() { clock_->advance(std::chrono::hours(24)); }
  void expire(std::chrono::milliseconds d) { clock_->advance(d); }

 private:
  std::shared_ptr<korvan::ManualClock> clock_ = std::make_shared<korvan::ManualClock>();
};

}  // namespace korvan::test
