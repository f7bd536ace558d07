#pragma once
// The server's bound on bytes held for peers, over all its connections.
//
// Every holder (a QUIC or WebTransport connection, a WebRTC association, and
// the session queue above any of them) keeps one record: the bytes it holds
// for its peer, when its peer last took anything (any acknowledged byte
// counts, not only a whole write), and whether its peer left its whole
// receive window unread while more waits. One task reads the records every
// tick on its own strand and closes the holders the policy picks, with
// "queue full or connection gone"; nothing is cut inline where a holder
// reports, so no producer's lock is ever held across a cut, and no record
// keeps its connection alive.
//
// The policy (`budget::pick`), on the caller's clock:
// - A peer that keeps taking bytes, however slowly, is never cut: a member on
//   a slow path may hold a large write far past the limit for as long as it
//   takes to arrive.
// - Past the limit, every peer that took nothing for `kStalled` (for
//   `kWindowFullStalled` when their window is full) is cut, the largest
//   first: a non-reader goes within `kStalled` plus one tick (under 10 s) of
//   the limit being passed, not only as many as would bring the rest within
//   it (those left would hold on until one alone passed the limit).
// - A peer that took nothing for `kGiveUp` while bytes wait for it is cut
//   even under the limit.
// - A peer for which nothing waits is never cut.
// So k connections that stop reading hold at most the limit plus what each
// can take (its send window and queue) for `kStalled` and a tick, and under
// the limit for at most `kGiveUp`; they cannot have a reading member cut,
// whatever they hold. Who keeps taking bytes always stays.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include "korvan/base/clock.hpp"

namespace korvan::quic {

namespace budget {

// A peer that takes nothing for this long does not read.
inline constexpr std::chrono::seconds kStalled{4};
// The same for a peer that left its whole receive window unread: a reader
// raises its window as it reads.
inline constexpr std::chrono::seconds kWindowFullStalled{1};
// A peer that takes nothing for this long goes whatever the total.
inline constexpr std::chrono::seconds kGiveUp{30};
// How often the records are read.
inline constexpr std::chrono::milliseconds kTick{250};

struct Holder {
  std::size_t bytes = 0;
  TimePoint progress{};  // when its peer last took anything, or it began to hold
  bool window_full = false;
};

// Which holders go now, in the order they go.
std::vector<std::size_t> pick(std::span<const Holder> holders, std::size_t limit, TimePoint now);

}  // namespace budget

class SendBudget;

// One holder's record in the budget; it leaves the budget when it goes or
// when its connection ends (`leave`). Any thread may report.
class SendShare {
 public:
  ~SendShare();
  SendShare(const SendShare&) = delete;
  SendShare& operator=(const SendShare&) = delete;
  // What the transport holds now.
  void set(std::size_t bytes);
  // What waits above the transport to be written (a session's queue).
  void set_waiting(std::size_t bytes);
  // The peer took something (acknowledged bytes, however few); the
  // transport holds `bytes` now.
  void took(std::size_t bytes);
  void set_window_full(bool full);
  // Counts no more and is never cut: its connection ended.
  void leave();

 private:
  friend class SendBudget;
  SendShare(std::shared_ptr<SendBudget> budget, std::function<void()> cut)
      : budget_(std::move(budget)), cut_(std::move(cut)) {}
  template <class F>
  void change(F&& f);
  const std::shared_ptr<SendBudget> budget_;
  // Under the budget's lock:
  std::function<void()> cut_;  // empty once taken, or once left
  std::size_t held_ = 0, waiting_ = 0;
  budget::Holder record_;
};

class SendBudget : public std::enable_shared_from_this<SendBudget> {
 public:
  static constexpr std::size_t kDefaultLimit = std::size_t{64} << 20;
  // What a connection cut for the budget is closed with.
  static constexpr std::string_view kCutReason = "queue full or connection gone";
  explicit SendBudget(std::size_t limit = kDefaultLimit, std::shared_ptr<korvan::Clock> clock = korvan::system_clock())
      : limit_(limit), clock_(std::move(clock)) {}

  // `cut` closes the holder's connection: it runs once, on the budget's
  // strand, and must hold the connection weakly.
  std::shared_ptr<SendShare> join(std::function<void()> cut);
  // Reads the records every tick on a strand of `ex` while anything is held;
  // the first executor given stays.
  void watch(const asio::any_io_executor& ex);
  // Reads the records once and cuts whom the policy picks; returns how many.
  std::size_t check();
  // Bytes held by the holders not cut.
  std::size_t held() const;

 private:
  friend class SendShare;
  void leave(SendShare& s);
  // Under m_: arms the tick when something is held and none is armed.
  void wake_locked();
  // On strand_:
  void arm();
  void tick();
  // The runtime of watch()'s executor ended.
  void runtime_gone();

  const std::size_t limit_;
  const std::shared_ptr<korvan::Clock> clock_;
  mutable std::mutex m_;
  std::size_t held_ = 0;
  std::vector<SendShare*> shares_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::unique_ptr<korvan::Timer> timer_;  // touched on strand_ only
  bool armed_ = false;
  bool over_ = false;  // past the limit at the last check
  std::shared_ptr<void> runtime_end_;
};

}  // namespace korvan::quic
