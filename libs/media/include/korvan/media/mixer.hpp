#pragma once
// Summing decoded speakers into one frame and keeping the sum below full scale.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvan::media {

// Soft limiter: samples up to 0.8 in magnitude pass unchanged, louder ones
// bend towards 1.0. The result is clamped, since in single precision the
// curve itself reaches 1.0 exactly for large inputs.
float limit(float x);

struct MixInput {
  std::span<const float> samples;  // 960 samples
  float gain = 1.0f;
};

// Sum of every input times its gain, limited; 960 zeros without inputs.
std::vector<float> mix(std::span<const MixInput> inputs);

// Frames the output wants after a low-water notification: enough to bring
// `queued` up to `level`, at most three.
std::size_t frames_to_mix(std::uint64_t level, std::uint64_t queued);

// Whether the 20 ms tick mixes a frame itself: only without an output
// stream, or when the output has not asked for more than 200 ms.
bool tick_mixes(bool has_output, std::uint64_t ms_since_output_notice);

}  // namespace korvan::media
