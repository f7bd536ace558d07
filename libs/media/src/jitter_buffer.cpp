#include "korvan/media/jitter_buffer.hpp"

#include <algorithm>

namespace korvan::media {
namespace {

constexpr std::uint64_t kWrap = 65536;
// A push this far beyond the playout position means the speaker restarted.
constexpr std::uint64_t kResetAhead = 100;
constexpr std::uint32_t kMaxStepMs = 1000;
constexpr std::uint32_t kEmptyPopsToStop = 10;

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// |a - b| of two signed values, computed without overflow.
std::uint64_t abs_diff(std::int64_t a, std::int64_t b) {
  return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
               : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

}  // namespace

std::uint64_t JitterBuffer::unwrap(std::optional<std::uint64_t> highest, std::uint16_t seq) {
  if (!highest) return kWrap + seq;  // room below the first packet for a wrap back
  const std::uint64_t h = *highest;
  const std::uint64_t base = h & ~(kWrap - 1);
  const std::uint64_t previous = (base >= kWrap ? base - kWrap : 0) | seq;
  const std::uint64_t current = base | seq;
  const std::uint64_t following = base + kWrap + seq;
  std::uint64_t n = distance(previous, h) <= distance(current, h) ? previous : current;
  if (distance(following, h) < distance(n, h)) n = following;
  return n;
}

void JitterBuffer::push(std::uint16_t seq, Bytes packet, std::uint64_t now_ms) {
  const std::uint64_t n = unwrap(highest_seq_, seq);
  highest_seq_ = highest_seq_ ? std::max(*highest_seq_, n) : n;

  if (next_seq_) {
    if (n < *next_seq_) {
      ++late_;
      return;
    }
    if (n - *next_seq_ > kResetAhead) {
      packets_.clear();
      next_seq_.reset();
      last_transit_.reset();
      jitter_ = 0;
    }
  }

  // RFC 3550 interarrival jitter, kept scaled by 16; wrapping arithmetic
  // keeps absurd sequence numbers from overflowing.
  const auto transit = static_cast<std::int64_t>(now_ms - 20 * n);
  if (!last_transit_ && last_arrival_ && now_ms > *last_arrival_) {
    const std::uint64_t halvings = (now_ms - *last_arrival_) / kPauseHalvesJitterMs;
    jitter_ = halvings >= 32 ? 0 : jitter_ >> halvings;
  }
  last_arrival_ = now_ms;
  if (last_transit_) {
    const auto step = static_cast<std::uint32_t>(std::min<std::uint64_t>(abs_diff(transit, *last_transit_), kMaxStepMs));
    jitter_ = jitter_ - jitter_ / 16 + step;
  }
  last_transit_ = transit;

  packets_.insert_or_assign(n, std::move(packet));
  while (packets_.size() > kMaxBuffered) drop_oldest();
}

void JitterBuffer::drop_oldest() {
  const auto first = packets_.begin();
  const std::uint64_t n = first->first;
  packets_.erase(first);
  ++dropped_;
  if (next_seq_) next_seq_ = std::max(*next_seq_, n + 1);
}

Playout JitterBuffer::pop() {
  const std::uint32_t target = target_depth(jitter_);

  if (!next_seq_) {
    if (packets_.size() < target) return {};
    next_seq_ = packets_.begin()->first;
  }

  while (packets_.size() > target + 3) drop_oldest();

  if (!packets_.empty()) {
    while (hiccup_frames_ > 0 && packets_.size() > target) {
      --hiccup_frames_;
      drop_oldest();
    }
    if (clean_pops_ < kHiccupAfter && ++clean_pops_ == kHiccupAfter) hiccup_frames_ = 0;
  }

  // The trimming above keeps up to three frames beyond the target for good;
  // a surplus that has lasted kSurplusPops pops is let go one frame at a time.
  if (packets_.size() > target) {
    if (++surplus_pops_ >= kSurplusPops) {
      surplus_pops_ = 0;
      drop_oldest();
    }
  } else {
    surplus_pops_ = 0;
  }

  if (auto due = packets_.find(*next_seq_); due != packets_.end()) {
    Playout out{Playout::Kind::Packet, std::move(due->second)};
    packets_.erase(due);
    ++*next_seq_;
    empty_pops_ = 0;
    ++played_;
    return out;
  }

  if (!packets_.empty()) {
    ++*next_seq_;
    empty_pops_ = 0;
    if (auto following = packets_.find(*next_seq_); following != packets_.end()) {
      ++fec_used_;
      return {Playout::Kind::Fec, following->second};
    }
    ++lost_;
    return {Playout::Kind::Conceal, {}};
  }

  ++empty_pops_;
  if (empty_pops_ < kEmptyPopsToStop) {
    ++starved_;
    if (clean_pops_ >= kHiccupAfter || hiccup_frames_ > 0) ++hiccup_frames_;
    clean_pops_ = 0;
    return {Playout::Kind::Conceal, {}};
  }
  stop_playout();
  return {};
}

void JitterBuffer::end_talk() {
  if (!packets_.empty()) return;
  stop_playout();
}

void JitterBuffer::stop_playout() {
  next_seq_.reset();
  empty_pops_ = 0;
  // The empty pops before a stop were the talk ending, not a hiccup.
  hiccup_frames_ = 0;
  clean_pops_ = kHiccupAfter;
  // Sequence numbers go on across a pause in talking while time does not
  // stand still: the next talk's first packet would count the whole pause
  // as jitter and start it eight frames deep.
  last_transit_.reset();
}

}  // namespace korvan::media
