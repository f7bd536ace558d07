#pragma once
// One browser peer on the server: the handle its Link holds, the commands the
// Link sends, and the driver core that owns the peer's stack. The core takes
// time from its caller; run_peer is the thin task around it.
#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../completion.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/net/datagram_socket.hpp"
#include "korvan/net/link.hpp"
#include "korvan/net/quic.hpp"
#include "queue.hpp"
#include "stack.hpp"

namespace korvan::rtc {

using net::Udp;

inline constexpr std::uint64_t kStreamLimit = 16'777'216;
inline constexpr std::size_t kStreamBuffered = 1'048'575;
inline constexpr std::size_t kDatagramBuffered = 65'535;
inline constexpr std::size_t kCloseReasonMax = 512;
inline constexpr std::size_t kDatagramQueue = 256;
// A peer exists only once its address is proven, and DTLS, SCTP and the
// control channel take a browser well under a second: one that has not
// finished by then gives its place back.
inline constexpr std::chrono::seconds kHandshakeTimeout{8};
// A Binding Request costs nothing to send; a peer that never starts DTLS
// soon gives its place back.
inline constexpr std::chrono::seconds kFirstRecordTimeout{5};
inline constexpr std::chrono::milliseconds kCloseGrace{500};

enum class StreamKind : std::uint8_t { Control = 0, Datagrams = 1, Blob = 2 };

struct Chunk {
  Bytes data;
  bool finish = false;
};
// A stream's inbound pieces; `unread` counts the payload bytes queued.
struct ChunkQueue {
  Queue<Chunk> q;
  std::atomic<std::uint64_t> unread{0};
};

struct StreamOpen {
  std::uint16_t id = 0;
  std::shared_ptr<ChunkQueue> reader;
};

struct PeerCommand {
  struct Write {
    std::uint16_t stream = 0;
    Bytes data;
    Promise<bool> done;
  };
  struct Datagram {
    Bytes data;
  };
  struct OpenUni {
    Promise<std::uint16_t> reply;  // dropped: failure
  };
  struct CloseStream {
    std::uint16_t stream = 0;
  };
  struct WhenClosed {
    std::uint16_t stream = 0;
    Promise<bool> signal;
  };
  struct Close {
    std::uint32_t code = 0;
    Bytes reason;
  };
  std::variant<Write, Datagram, OpenUni, CloseStream, WhenClosed, Close> v;
};

struct PeerStats {
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint32_t rtt_ms = 0;
  bool has_rtt = false;
};

// Shared by the Link, the supervisor and the driver.
struct PeerHandle {
  Udp::endpoint remote;
  std::shared_ptr<Queue<PeerCommand>> commands = std::make_shared<Queue<PeerCommand>>();
  std::shared_ptr<Queue<StreamOpen>> control = std::make_shared<Queue<StreamOpen>>(1);
  std::shared_ptr<Queue<StreamOpen>> incoming = std::make_shared<Queue<StreamOpen>>();
  std::shared_ptr<Queue<Bytes>> datagrams = std::make_shared<Queue<Bytes>>(kDatagramQueue);

  std::optional<std::string> close_reason() const;
  PeerStats stats() const;
  std::optional<std::array<std::uint8_t, 32>> exporter() const;

  mutable std::mutex m;
  std::optional<std::string> reason;
  PeerStats st;
  std::optional<std::array<std::uint8_t, 32>> keying;
  std::shared_ptr<quic::SendShare> share;  // its record in the send budget, if any
};

struct PeerSetup {
  Udp::endpoint local;
  Udp::endpoint remote;
  std::function<void(const Udp::endpoint&, ByteSpan)> transmit;
  // Told once the DTLS handshake is complete.
  std::function<void()> established;
  std::uint16_t control_id = 0;
  std::uint16_t datagram_id = 2;
  // What the peer is sent and has not taken counts against it, as a QUIC
  // connection's does; none: no bound over all peers.
  std::shared_ptr<quic::SendBudget> send_budget;
};

class PeerCore {
 public:
  PeerCore(std::unique_ptr<Stack> stack, PeerSetup setup, std::shared_ptr<PeerHandle> handle, Promise<bool> opened,
           TimePoint now);

  // The checks of one pass; the next wake-up, or nothing once an end reason is set.
  std::optional<TimePoint> step(TimePoint now);
  void feed_datagram(ByteSpan data, TimePoint now);
  void inbound_closed() { end("relay closed"); }
  void apply_command(PeerCommand cmd, TimePoint now);
  void wake(TimePoint now) { stack_->handle_timeout(now); }
  // Hands queued writes to the stack while it has room, then tells the
  // budget what the peer holds.
  void pump_streams();
  // Closes the stack, lets go of every waiter and publishes the reason.
  std::string wind_down(TimePoint now);
  // The runtime goes: every waiter is let go, and nothing more is sent.
  void abandon();
  bool ended() const { return reason_.has_value(); }

 private:
  struct Entry {
    StreamKind kind = StreamKind::Blob;
    bool open = false;
    std::deque<std::pair<Bytes, Promise<bool>>> outgoing;
    std::vector<Promise<bool>> waiters;
    std::shared_ptr<ChunkQueue> inbound;
    std::uint64_t received = 0;
  };
  std::optional<TimePoint> drain_output();
  void on_event(StackEvent& e);
  void on_message(std::uint16_t id, Entry& entry, ByteSpan msg);
  void remove_entry(std::uint16_t id);
  void let_go(const std::string& reason);
  std::shared_ptr<ChunkQueue> open_reader(Entry& entry);
  // The link tells the reason from here on: a stream that ends on the way
  // down (a reset control channel) must not read as ended without one.
  void end(std::string reason) {
    reason_ = reason;
    std::unique_lock lock(handle_->m);
    handle_->reason = std::move(reason);
  }

  std::unique_ptr<Stack> stack_;
  PeerSetup setup_;
  std::shared_ptr<PeerHandle> handle_;
  Promise<bool> opened_;
  std::map<std::uint16_t, Entry> streams_;
  std::map<std::uint16_t, Promise<std::uint16_t>> pending_opens_;
  std::optional<std::string> reason_;
  std::optional<std::pair<std::string, TimePoint>> closing_;
  std::optional<TimePoint> handshake_deadline_;
  std::optional<TimePoint> first_record_deadline_;
  TimePoint now_;
  std::shared_ptr<quic::SendShare> budget_share_;
  std::size_t stack_queued_ = 0;  // what the stack held after the last pump
  std::size_t reported_ = 0;      // what the budget was last told
};

// [0x02][code][reason cut to whole characters within 512 bytes].
Bytes close_message(std::uint32_t code, std::string_view reason);

// Wakes the driver for new input or at its deadline, whichever comes first.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  void notify() {
    std::unique_lock lock(m_);
    pending_ = true;
    if (waiter_) {
      auto w = std::move(waiter_);
      waiter_ = {};
      lock.unlock();
      w.complete(false);
    }
  }
  // True when the deadline came first.
  asio::awaitable<bool> wait(korvan::Timer& timer, TimePoint at) {
    auto ex = co_await asio::this_coro::executor;
    auto self = shared_from_this();
    auto op = net::detail::initiate<bool>(
        ex,
        [self, &timer, at](net::detail::Completion<bool> done) {
          std::unique_lock lock(self->m_);
          if (self->pending_) {
            self->pending_ = false;
            lock.unlock();
            done.complete(false);
            return;
          }
          self->waiter_ = std::move(done);
          lock.unlock();
          std::weak_ptr<Waker> weak = self;
          timer.arm(at, [weak] {
            auto s = weak.lock();
            if (!s) return;
            std::unique_lock l(s->m_);
            if (!s->waiter_) return;
            auto w = std::move(s->waiter_);
            s->waiter_ = {};
            l.unlock();
            w.complete(true);
          });
        },
        false);
    const bool timed_out = co_await std::move(op);
    timer.cancel();
    std::unique_lock lock(m_);
    pending_ = false;
    co_return timed_out;
  }

 private:
  std::mutex m_;
  bool pending_ = false;
  net::detail::Completion<bool> waiter_;
};

// The driver task: runs the core until it ends.
asio::awaitable<void> run_peer(std::shared_ptr<PeerCore> core, std::shared_ptr<Queue<Bytes>> inbound,
                               std::shared_ptr<PeerHandle> handle, std::shared_ptr<korvan::Clock> clock,
                               std::shared_ptr<Waker> waker);

// The WebRTC kind of Link over a peer's handle.
Link make_link(std::shared_ptr<PeerHandle> handle);

}  // namespace korvan::rtc
