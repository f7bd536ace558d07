#include <algorithm>

#include "korvan/net/quic.hpp"

namespace korvan::quic {

std::unique_ptr<SendBudget::Share> SendBudget::join(std::function<void()> cut, std::function<bool()> window_full) {
  std::unique_ptr<Share> s(new Share(shared_from_this(), std::move(cut), std::move(window_full)));
  std::lock_guard lock(m_);
  shares_.push_back(s.get());
  return s;
}

std::size_t SendBudget::held() const {
  std::lock_guard lock(m_);
  return held_;
}

void SendBudget::update(Share& s, std::size_t bytes) {
  std::vector<std::function<void()>> cuts;
  {
    std::lock_guard lock(m_);
    // A share already cut counts no more: its bytes go with its connection.
    if (!s.cut_) return;
    const auto now = clock_->now();
    if (bytes < s.bytes_ || s.bytes_ == 0) s.progress = now;
    held_ = held_ - s.bytes_ + bytes;
    s.bytes_ = bytes;
    // A reader's burst may pass the limit for a moment; only peers that
    // stopped taking anything are cut for it. A crowd that stops at once
    // would pile up far past the limit while it waits out the stall, so a
    // peer that left its window full goes after a fifth of it: it let a
    // whole receive window pile up unread, where a reader that keeps up
    // raises the window again as it reads.
    constexpr auto kWindowFullStalled = std::chrono::milliseconds(kStalled) / 5;
    const auto not_reading = [&](const Share& o) {
      const auto still = now - o.progress;
      return still >= kStalled || (still >= kWindowFullStalled && o.window_full_ && o.window_full_());
    };
    while (held_ > limit_) {
      Share* largest = nullptr;
      for (auto* o : shares_)
        if (o->cut_ && o->bytes_ > 0 && (!largest || o->bytes_ > largest->bytes_) && not_reading(*o)) largest = o;
      if (!largest) break;
      held_ -= largest->bytes_;
      largest->bytes_ = 0;
      cuts.push_back(std::exchange(largest->cut_, nullptr));
    }
  }
  for (auto& cut : cuts) cut();
}

void SendBudget::leave(Share& s) {
  std::lock_guard lock(m_);
  held_ -= s.bytes_;
  std::erase(shares_, &s);
}

SendBudget::Share::~Share() { budget_->leave(*this); }

void SendBudget::Share::set(std::size_t bytes) {
  if (bytes == last_set_) return;
  last_set_ = bytes;
  budget_->update(*this, bytes);
}

}  // namespace korvan::quic
