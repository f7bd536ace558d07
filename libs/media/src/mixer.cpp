/*
 * Sums decoded voices into one frame with a soft limit at full scale, and works out from the
 * output queue how many frames to mix next.
 */
#include "korvan/media/mixer.hpp"

#include <algorithm>
#include <cmath>

#include "korvan/media/voice_format.hpp"

namespace korvan::media {

float limit(float x) {
  constexpr float knee = 0.8f;
  constexpr float room = 1.0f - knee;  // 0.19999999 in single precision
  const float a = std::fabs(x);
  if (a <= knee) return x;
  // Above the knee the curve flattens towards 1: an input of 1.0 gives 0.8 + 0.2 × tanh(1), about
  // 0.95.
  const float y = std::min(knee + room * std::tanh((a - knee) / room), 1.0f);
  return std::copysign(y, x);
}

std::vector<float> mix(std::span<const MixInput> inputs) {
  std::vector<float> out(kFrameSamples, 0.0f);
  if (inputs.empty()) return out;
  for (const MixInput& in : inputs) {
    const std::size_t n = std::min(in.samples.size(), out.size());
    for (std::size_t i = 0; i < n; ++i) out[i] += in.samples[i] * in.gain;
  }
  for (float& s : out) s = limit(s);
  return out;
}

std::size_t frames_to_mix(std::uint64_t level, std::uint64_t queued) {
  if (queued >= level) return 0;
  // Rounds up to whole frames: level 2000 with 500 queued lacks 1500 samples, so two frames of
  // 960.
  const std::uint64_t frames = (level - queued + kFrameSamples - 1) / kFrameSamples;
  return static_cast<std::size_t>(std::min<std::uint64_t>(frames, 3));
}

bool tick_mixes(bool has_output, std::uint64_t ms_since_output_notice) {
  return !has_output || ms_since_output_notice > 200;
}

}  // namespace korvan::media
