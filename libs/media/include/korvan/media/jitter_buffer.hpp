#pragma once
// One buffer per remote speaker: orders packets by sequence, adapts its depth
// to the measured jitter and decides once per 20 ms tick what to decode.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "korvan/base/bytes.hpp"

namespace korvan::media {

struct Playout {
  enum class Kind {
    Packet,   // decode `bytes` normally
    Fec,      // decode `bytes` (the next packet) for its redundant copy
    Conceal,  // decode an empty packet
    Idle,     // decode nothing this tick
  };
  Kind kind = Kind::Idle;
  Bytes bytes;
};

class JitterBuffer {
 public:
  // Packets held at most between two pops; a flood of pushes without pops
  // (or with sequence numbers scattered far apart) cannot grow it further.
  static constexpr std::size_t kMaxBuffered = 256;
  // Pops in a row that found more than the target buffered before one
  // packet of that surplus is let go: depth a burst of jitter or a stalled
  // device left behind drains away, a frame each half second.
  static constexpr std::uint32_t kSurplusPops = 25;  // half a second
  // A starved pop conceals without moving on, so the packets that come
  // after it play a frame later. When the starving follows this many clean
  // pops it was a hiccup, not the stream's pace: the frames it concealed are
  // let go as soon as they show up as surplus, instead of half a second
  // each later. Starving again sooner keeps the depth it gained.
  static constexpr std::uint32_t kHiccupAfter = kSurplusPops;
  // Over a pause in talking no packet updates the jitter estimate; it ages
  // by half each such stretch instead, so that a busy spell that is over
  // does not start the next talk a frame deeper.
  static constexpr std::uint64_t kPauseHalvesJitterMs = 1000;

  // Frames of depth wanted for a jitter estimate in 1/16 ms: 1 to 10.
  // Arrivals are stamped in whole milliseconds, so an estimate of 1 ms is
  // the stamps' own rounding; it is not worth a whole frame of delay.
  static constexpr std::uint32_t target_depth(std::uint32_t jitter) {
    const std::uint32_t ms = jitter / 16;
    if (ms <= 1) return 1;
    const std::uint32_t steps = (ms + 9) / 10;
    return (steps < 9 ? steps : 9) + 1;
  }

  void push(std::uint16_t seq, Bytes packet, std::uint64_t now_ms);
  Playout pop();
  void end_talk();

  std::uint64_t played() const { return played_; }
  std::uint64_t fec_used() const { return fec_used_; }
  std::uint64_t lost() const { return lost_; }
  std::uint64_t late() const { return late_; }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t starved() const { return starved_; }
  std::uint32_t empty_pops() const { return empty_pops_; }
  // Smoothed interarrival jitter in 1/16 ms.
  std::uint32_t jitter() const { return jitter_; }
  std::optional<std::uint64_t> next_seq() const { return next_seq_; }
  std::optional<std::uint64_t> highest_seq() const { return highest_seq_; }
  std::size_t buffered() const { return packets_.size(); }
  bool holds(std::uint64_t seq) const { return packets_.count(seq) != 0; }

  // Extended sequence number for a wire number, given the highest so far.
  static std::uint64_t unwrap(std::optional<std::uint64_t> highest, std::uint16_t seq);

 private:
  void drop_oldest();
  void stop_playout();

  std::optional<std::uint64_t> next_seq_;
  std::optional<std::uint64_t> highest_seq_;
  std::optional<std::int64_t> last_transit_;
  std::optional<std::uint64_t> last_arrival_;
  std::map<std::uint64_t, Bytes> packets_;
  std::uint64_t played_ = 0;
  std::uint64_t fec_used_ = 0;
  std::uint64_t lost_ = 0;
  std::uint64_t late_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t starved_ = 0;
  std::uint32_t empty_pops_ = 0;
  std::uint32_t surplus_pops_ = 0;
  std::uint32_t clean_pops_ = kHiccupAfter;  // pops since the last starved one, capped
  std::uint32_t hiccup_frames_ = 0;          // concealed frames of a hiccup still to let go
  std::uint32_t jitter_ = 0;
};

}  // namespace korvan::media
