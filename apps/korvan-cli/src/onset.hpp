#pragma once
// Where in a loud stretch of the measurement's beep the sound begins.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

namespace korvan::cli::measure {

// Samples from the start of `block` to the first one at -20 dBFS or more,
// searched from the start of the stretch `before` it (then negative).
// Timing by whole frames or blocks would hide the codec's look-ahead,
// which puts the beep's start inside its decoded frame.
inline std::ptrdiff_t onset_in(std::span<const float> before, std::span<const float> block) {
  constexpr float kLoudSample = 0.1f;
  const auto loud = [](float x) { return std::fabs(x) >= kLoudSample; };
  if (const auto b = std::find_if(before.begin(), before.end(), loud); b != before.end())
    return (b - before.begin()) - static_cast<std::ptrdiff_t>(before.size());
  return std::find_if(block.begin(), block.end(), loud) - block.begin();
}

}  // namespace korvan::cli::measure
