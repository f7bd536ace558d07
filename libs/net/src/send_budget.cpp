#include <algorithm>

#include "korvan/net/quic.hpp"

namespace korvan::quic {

std::unique_ptr<SendBudget::Share> SendBudget::join(std::function<void()> cut) {
  std::unique_ptr<Share> s(new Share(shared_from_this(), std::move(cut)));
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
    // stopped taking anything are cut for it.
    while (held_ > limit_) {
      Share* largest = nullptr;
      for (auto* o : shares_)
        if (o->cut_ && o->bytes_ > 0 && now - o->progress >= kStalled && (!largest || o->bytes_ > largest->bytes_))
          largest = o;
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
