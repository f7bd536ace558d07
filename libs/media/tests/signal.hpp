#pragma once
// Small signal helpers shared by the media tests.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace korvan::media::test {

inline std::vector<float> tone(double freq, double amplitude, std::size_t n, double rate = 48000.0,
                               std::size_t offset = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * double(i + offset) / rate));
  return out;
}

inline double rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / double(x.size()));
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

// Frequency from the count of rising zero crossings.
inline double frequency(std::span<const float> x, double rate = 48000.0) {
  std::size_t rising = 0;
  for (std::size_t i = 1; i < x.size(); ++i)
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) ++rising;
  return double(rising) * rate / double(x.size());
}

// Amplitude of the component at `freq` (least-squares fit of a sine and a cosine).
inline double amplitude_at(std::span<const float> x, double freq, double rate = 48000.0) {
  double s = 0, c = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = 2.0 * std::numbers::pi * freq * double(i) / rate;
    s += x[i] * std::sin(w);
    c += x[i] * std::cos(w);
  }
  return 2.0 * std::hypot(s, c) / double(x.size());
}

// Deterministic white noise in [-amplitude, amplitude].
class Noise {
 public:
  explicit Noise(std::uint32_t seed = 12345) : state_(seed) {}
  float next(float amplitude) {
    state_ = state_ * 1664525u + 1013904223u;
    return amplitude * (float(state_ >> 8) / float(1u << 24) * 2.0f - 1.0f);
  }

 private:
  std::uint32_t state_;
};

}  // namespace korvan::media::test
