#pragma once
// Link quality over 2 s periods (round-trip time, voice loss, jitter) and
// the bandwidth saver, which lowers the Opus rate on a bad link and raises
// it again after a long good stretch.
#include <cstdint>
#include <optional>

#include "korvan/media/opus.hpp"

namespace korvan::media {

class VoicePlayout;

class BandwidthSaver {
 public:
  static constexpr std::uint32_t kBadToEngage = 2;
  static constexpr std::uint32_t kGoodToRelease = 15;

  explicit BandwidthSaver(SaverMode mode) : mode_(mode) {}

  // One 2 s period. Returns whether the encoder's rates must change (and
  // then to what: `in_effect()` afterwards).
  bool step(std::optional<std::uint64_t> rtt_ms, double loss_pct);
  // The user's new setting. Returns whether the encoder's rates must change.
  bool set_mode(SaverMode mode);

  bool in_effect() const { return saver_in_effect(mode_, auto_on_); }
  SaverMode mode() const { return mode_; }
  bool auto_on() const { return auto_on_; }
  std::uint32_t bad_periods() const { return bad_; }
  std::uint32_t good_periods() const { return good_; }

 private:
  SaverMode mode_;
  bool auto_on_ = false;
  std::uint32_t bad_ = 0;
  std::uint32_t good_ = 0;
};

// The rates an encoder starts with under a saver setting.
EncoderConfig initial_encoder_config(SaverMode mode);

struct LinkStats {
  std::optional<std::uint64_t> rtt_ms;
  double loss_pct = 0;
  std::uint32_t jitter_ms = 0;
  bool saver = false;
};

// One 2 s pass after the ping went out: loss and jitter, the saver's step
// and what `stats` reports. `retune` asks for Encoder::set_rate.
struct LinkPeriod {
  LinkStats stats;
  bool retune = false;
};

class LinkQuality {
 public:
  LinkPeriod period(const VoicePlayout& receiver, BandwidthSaver& saver);

  // A Pong carrying the `t` of its Ping, at `now_ms` on the same clock.
  void on_pong(std::uint64_t now_ms, std::uint64_t t);
  std::optional<std::uint64_t> rtt_ms() const { return rtt_; }

  // The voice loss since the previous period, from the speakers' counters.
  double period_loss(const VoicePlayout& receiver);
  // The largest jitter estimate of all speakers, in ms.
  static std::uint32_t jitter_ms(const VoicePlayout& receiver);

 private:
  std::optional<std::uint64_t> rtt_;
  std::uint64_t got_ = 0;
  std::uint64_t lost_ = 0;
};

}  // namespace korvan::media
