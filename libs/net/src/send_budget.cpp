#include "korvan/net/send_budget.hpp"

#include <algorithm>
#include <utility>

#include <asio/post.hpp>
#include <spdlog/spdlog.h>

#include "korvan/net/teardown.hpp"

namespace korvan::quic {

namespace budget {

std::vector<std::size_t> pick(std::span<const Holder> holders, std::size_t limit, TimePoint now) {
  const auto still = [now](const Holder& h) { return now > h.progress ? now - h.progress : TimePoint::duration{}; };
  std::vector<std::size_t> out;
  std::vector<std::size_t> not_reading;
  std::size_t total = 0;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const auto& h = holders[i];
    if (h.bytes == 0) continue;
    if (still(h) >= kGiveUp) {
      out.push_back(i);
      continue;
    }
    total += h.bytes;
    if (still(h) >= kStalled || (h.window_full && still(h) >= kWindowFullStalled)) not_reading.push_back(i);
  }
  if (total <= limit) return out;
  // Every one of them: a non-reader spared because the others' cuts were
  // enough would hold on until it alone passed the limit.
  std::stable_sort(not_reading.begin(), not_reading.end(),
                   [&](std::size_t a, std::size_t b) { return holders[a].bytes > holders[b].bytes; });
  out.insert(out.end(), not_reading.begin(), not_reading.end());
  return out;
}

}  // namespace budget

std::shared_ptr<SendShare> SendBudget::join(std::function<void()> cut) {
  std::shared_ptr<SendShare> s(new SendShare(shared_from_this(), std::move(cut)));
  std::lock_guard lock(m_);
  shares_.push_back(s.get());
  return s;
}

std::size_t SendBudget::held() const {
  std::lock_guard lock(m_);
  return held_;
}

std::size_t SendBudget::check() {
  std::vector<std::function<void()>> cuts;
  std::size_t passed = 0;  // what was held, when the limit was passed since the last check
  {
    std::lock_guard lock(m_);
    const bool over = held_ > limit_;
    if (over && !over_) passed = held_;
    over_ = over;
    std::vector<budget::Holder> records;
    records.reserve(shares_.size());
    for (const auto* s : shares_) records.push_back(s->record_);
    for (const auto i : budget::pick(records, limit_, clock_->now())) {
      auto& s = *shares_[i];
      held_ -= s.record_.bytes;
      s.record_.bytes = s.held_ = s.waiting_ = 0;
      cuts.push_back(std::exchange(s.cut_, nullptr));
    }
  }
  // Said outside the lock, once each time it is passed: when the cuts follow.
  if (passed > 0) spdlog::info("send budget passed held={} limit={}", passed, limit_);
  if (!cuts.empty()) spdlog::info("send budget cut connections={}", cuts.size());
  // Outside the lock: a cut may end a connection whose last share goes with it.
  for (auto& cut : cuts)
    if (cut) cut();
  return cuts.size();
}

void SendBudget::watch(const asio::any_io_executor& ex) {
  {
    std::lock_guard lock(m_);
    if (strand_) return;
    strand_.emplace(asio::make_strand(ex));
    wake_locked();
  }
  // The budget may outlive its runtime (the server holds it): its strand and
  // timer go with the runtime, while the services they need still exist.
  auto end = net::Teardown::on_end(ex, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->runtime_gone();
  });
  std::lock_guard lock(m_);
  runtime_end_ = std::move(end);
}

void SendBudget::runtime_gone() {
  std::unique_ptr<korvan::Timer> timer;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::lock_guard lock(m_);
  timer = std::move(timer_);
  strand = std::move(strand_);
  strand_.reset();
  // Nothing is posted to the runtime from now on; check() still cuts.
  armed_ = true;
}

void SendBudget::wake_locked() {
  if (!strand_ || armed_ || held_ == 0) return;
  armed_ = true;
  asio::post(*strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->arm();
  });
}

void SendBudget::arm() {
  if (!timer_) timer_ = clock_->timer(*strand_);
  timer_->arm(clock_->now() + budget::kTick, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
}

void SendBudget::tick() {
  check();
  bool again = false;
  {
    std::lock_guard lock(m_);
    again = armed_ = held_ > 0;
  }
  if (again) arm();
}

void SendBudget::leave(SendShare& s) {
  std::lock_guard lock(m_);
  held_ -= s.record_.bytes;
  s.record_.bytes = s.held_ = s.waiting_ = 0;
  s.cut_ = nullptr;
  std::erase(shares_, &s);
}

SendShare::~SendShare() { budget_->leave(*this); }

template <class F>
void SendShare::change(F&& f) {
  auto& b = *budget_;
  std::lock_guard lock(b.m_);
  if (!cut_) return;  // cut or left: its bytes went with its connection
  const std::size_t before = record_.bytes;
  const auto now = b.clock_->now();
  f(now);
  record_.bytes = held_ + waiting_;
  // A holder that held nothing was not keeping its peer waiting until now.
  if (before == 0 && record_.bytes > 0) record_.progress = now;
  b.held_ = b.held_ - before + record_.bytes;
  b.wake_locked();
}

void SendShare::set(std::size_t bytes) {
  change([&](TimePoint now) {
    // What the transport freed, its peer took.
    if (bytes < held_) record_.progress = now;
    held_ = bytes;
  });
}

void SendShare::set_waiting(std::size_t bytes) {
  change([&](TimePoint) { waiting_ = bytes; });
}

void SendShare::took(std::size_t bytes) {
  change([&](TimePoint now) {
    record_.progress = now;
    held_ = bytes;
  });
}

void SendShare::set_window_full(bool full) {
  change([&](TimePoint) { record_.window_full = full; });
}

void SendShare::leave() { budget_->leave(*this); }

}  // namespace korvan::quic
