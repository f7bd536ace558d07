#pragma once
// Noise suppression of microphone frames in 480-sample pieces at 48 kHz.
#include <array>
#include <cstdint>
#include <span>

struct SpeexPreprocessState_;

namespace korvan::media {

class Denoiser {
 public:
  static constexpr std::size_t kPiece = 480;

  Denoiser();
  ~Denoiser();
  Denoiser(Denoiser&&) noexcept;
  Denoiser& operator=(Denoiser&&) noexcept;
  Denoiser(const Denoiser&) = delete;
  Denoiser& operator=(const Denoiser&) = delete;

  // Cleans the frame in place. Frames whose length is not a whole number of
  // pieces (or is 0) are left as they are.
  void process(std::span<float> frame);

 private:
  SpeexPreprocessState_* state_ = nullptr;
  std::array<std::int16_t, kPiece> piece_{};  // the suppressor works in place, in 16-bit samples
};

}  // namespace korvan::media
