/*
 * Turns the round-trip time, packet loss and jitter of a voice link into a periodic report, and
 * decides when the encoder should drop to a low bitrate. A pong stores the round trip. Each call
 * to period then derives the loss since the previous call, feeds both values to the saver's
 * counters and reads back whether saving is in effect.
 */
#include "korvan/media/link_quality.hpp"

#include <algorithm>

#include "korvan/media/voice_policy.hpp"

namespace korvan::media {

bool BandwidthSaver::step(std::optional<std::uint64_t> rtt_ms, double loss_pct) {
  // With no pong yet the round trip counts as 0, so loss alone decides.
  const std::uint64_t rtt = rtt_ms.value_or(0);
  const bool before_auto = auto_on_;
  if (rtt >= 400 || loss_pct >= 5.0) {
    ++bad_;
    good_ = 0;
    if (bad_ >= kBadToEngage) auto_on_ = true;
  } else if (loss_pct < 2.0 && rtt < 250) {
    ++good_;
    bad_ = 0;
    if (good_ >= kGoodToRelease) auto_on_ = false;
  } else {
    // Readings between the two bands restart both counts: 300 ms at 1 % loss is neither bad nor
    // good, so a switch needs an unbroken run.
    bad_ = good_ = 0;
  }
  // The counters run in every mode; only "auto" lets them reach the encoder.
  return mode_ == SaverMode::Auto && auto_on_ != before_auto;
}

bool BandwidthSaver::set_mode(SaverMode mode) {
  const bool before = in_effect();
  mode_ = mode;
  return in_effect() != before;
}

EncoderConfig initial_encoder_config(SaverMode mode) {
  if (mode == SaverMode::On) return {12000, 25, true};
  return {32000, 10, true};
}

void LinkQuality::on_pong(std::uint64_t now_ms, std::uint64_t t) { rtt_ = now_ms > t ? now_ms - t : 0; }

double LinkQuality::period_loss(const VoicePlayout& receiver) {
  std::uint64_t got = 0, lost = 0;
  for (const auto& [id, s] : receiver.speakers()) {
    got += s.jitter.played() + s.jitter.fec_used();
    lost += s.jitter.lost();
  }
  // Forgotten speakers take their counts with them; a drop counts as nothing new.
  const std::uint64_t new_got = got > got_ ? got - got_ : 0;
  const std::uint64_t new_lost = lost > lost_ ? lost - lost_ : 0;
  got_ = got;
  lost_ = lost;
  // With totals going from 100 to 145 received and from 10 to 15 lost, 5 of 50 new frames are
  // missing, which gives 10 %.
  const std::uint64_t all = new_got + new_lost;
  return all == 0 ? 0.0 : 100.0 * double(new_lost) / double(all);
}

LinkPeriod LinkQuality::period(const VoicePlayout& receiver, BandwidthSaver& saver) {
  LinkPeriod p;
  p.stats.loss_pct = period_loss(receiver);
  p.retune = saver.step(rtt_, p.stats.loss_pct);
  p.stats.rtt_ms = rtt_;
  p.stats.jitter_ms = jitter_ms(receiver);
  p.stats.saver = saver.in_effect();
  return p;
}

std::uint32_t LinkQuality::jitter_ms(const VoicePlayout& receiver) {
  std::uint32_t most = 0;
  for (const auto& [id, s] : receiver.speakers()) most = std::max(most, s.jitter.jitter());
  // The buffers keep jitter scaled by 16, so a stored 80 reads as 5 ms.
  return most / 16;
}

}  // namespace korvan::media
