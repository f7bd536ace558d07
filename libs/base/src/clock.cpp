/*
 * Supplies two sources of time behind one Clock interface: one reads the operating system's
 * clocks, the other stands still until told to move. Timers of the first wait on Asio. Timers of
 * the second are entries in a list that the clock keeps under its mutex; an entry leaves the list
 * once due, and its callback is posted to the executor its timer was made with. Posting happens
 * after the mutex is released.
 */
#include "korvan/base/clock.hpp"

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <ctime>

namespace korvan {

namespace {

class SteadyTimer final : public Timer {
 public:
  explicit SteadyTimer(const asio::any_io_executor& ex) : timer_(ex) {}
  void arm(TimePoint at, std::function<void()> fn) override {
    timer_.expires_at(at);
    // Cancelling, re-arming or destroying the timer ends the pending wait with an error code, so
    // the old callback is dropped here.
    timer_.async_wait([fn = std::move(fn)](std::error_code ec) {
      if (!ec) fn();
    });
  }
  void cancel() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Timer> timer(const asio::any_io_executor& ex) override { return std::make_unique<SteadyTimer>(ex); }
};

}  // namespace

std::int64_t Clock::unix_ms() const {
  // A wall clock set before 1970 gives a negative count, which is returned as 0. unix_seconds()
  // relies on this when it casts to unsigned.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::uint64_t Clock::unix_seconds() const {
  auto ms = unix_ms();
  return static_cast<std::uint64_t>(ms / 1000);
}

std::int64_t Clock::local_offset_s() const {
  // The zone's offset for this moment, summer time included.
  std::time_t t = std::chrono::system_clock::to_time_t(wall());
  std::tm local{};
  if (!localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;
}

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

void pause(Clock& clock, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  // The wake-up runs on a loop of this thread's own, which starts no threads.
  asio::io_context io;
  // Without the guard, run() would return at once with a ManualClock, whose timers give the loop
  // no work until they are due. The callback drops the guard, and the loop then runs dry and ends.
  auto work = asio::make_work_guard(io);
  auto timer = clock.timer(io.get_executor());
  timer->arm(clock.now() + std::chrono::duration_cast<TimePoint::duration>(d), [&work] { work.reset(); });
  io.run();
}

struct ManualClock::Entry {
  // The address of the timer, used only to tell entries apart.
  const void* owner;
  asio::any_io_executor ex;
  TimePoint at;
  std::function<void()> fn;
};

class ManualTimer final : public Timer {
 public:
  ManualTimer(std::shared_ptr<ManualClock> clock, asio::any_io_executor ex)
      : clock_(std::move(clock)), ex_(std::move(ex)) {}
  // Removing the entry here also keeps a later timer at the same address from matching it.
  ~ManualTimer() override { clock_->cancel(this); }
  void arm(TimePoint at, std::function<void()> fn) override { clock_->arm(this, ex_, at, std::move(fn)); }
  void cancel() override { clock_->cancel(this); }

 private:
  std::shared_ptr<ManualClock> clock_;
  asio::any_io_executor ex_;
};

TimePoint ManualClock::now() const {
  std::unique_lock lock(m_);
  return now_;
}

WallTime ManualClock::wall() const {
  std::unique_lock lock(m_);
  return wall_;
}

std::int64_t ManualClock::local_offset_s() const {
  std::unique_lock lock(m_);
  return offset_s_;
}

std::unique_ptr<Timer> ManualClock::timer(const asio::any_io_executor& ex) {
  // The clock must already be held by a shared_ptr, or shared_from_this() throws.
  return std::make_unique<ManualTimer>(shared_from_this(), ex);
}

// A timer has at most one entry, so arming again replaces the earlier one. A time not after now_
// is posted straight away and never enters the list.
void ManualClock::arm(const void* owner, const asio::any_io_executor& ex, TimePoint at, std::function<void()> fn) {
  std::vector<std::shared_ptr<Entry>> due;
  std::shared_ptr<const std::function<void(TimePoint)>> hook;
  {
    std::unique_lock lock(m_);
    std::erase_if(armed_, [&](const auto& e) { return e->owner == owner; });
    auto e = std::make_shared<Entry>(Entry{owner, ex, at, std::move(fn)});
    if (at <= now_)
      due.push_back(std::move(e));
    else
      armed_.push_back(std::move(e));
    hook = on_arm_;
  }
  for (auto& e : due) asio::post(e->ex, std::move(e->fn));
  // Called without the lock and after the entry is in place, so the hook may itself call
  // advance(). The shared_ptr copy keeps it alive if on_arm() replaces it meanwhile.
  if (hook) (*hook)(at);
}

void ManualClock::on_arm(std::function<void(TimePoint)> fn) {
  std::unique_lock lock(m_);
  on_arm_ = fn ? std::make_shared<const std::function<void(TimePoint)>>(std::move(fn)) : nullptr;
}

// Reaches only entries still in the list; a callback already posted will run.
void ManualClock::cancel(const void* owner) {
  std::unique_lock lock(m_);
  std::erase_if(armed_, [&](const auto& e) { return e->owner == owner; });
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::unique_lock lock(m_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    std::erase_if(armed_, [&](const auto& e) {
      // A timer armed for exactly the new time is due.
      if (e->at > now_) return false;
      due.push_back(e);
      return true;
    });
  }
  for (auto& e : due) asio::post(e->ex, std::move(e->fn));
}

// Moves wall time only. Timers are compared with now_, so none becomes due.
void ManualClock::set_wall_ms(std::int64_t ms) {
  std::unique_lock lock(m_);
  wall_ = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms)));
}

bool ManualClock::armed_for(TimePoint at) const {
  std::unique_lock lock(m_);
  return std::any_of(armed_.begin(), armed_.end(), [&](const auto& e) { return e->at == at; });
}

void ManualClock::set_local_offset_s(std::int64_t s) {
  std::unique_lock lock(m_);
  offset_s_ = s;
}

}  // namespace korvan
