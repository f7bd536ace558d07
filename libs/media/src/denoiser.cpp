/*
 * Runs float frames through the Speex preprocessor, converting each piece to 16-bit and back in a
 * member buffer. The Speex state adapts to the noise it has heard, so each stream needs its own
 * object and its frames in order. Moving hands that state over.
 */
#include "korvan/media/denoiser.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "korvan/media/voice_format.hpp"

namespace korvan::media {
namespace {

// How far the suppressor may pull noise down, in dB.
constexpr int kNoiseSuppressDb = -30;

// Full scale is asymmetric: 1.0 scales to 32768 and is clamped to 32767, while -1.0 fits exactly.
std::int16_t to_16bit(float x) {
  const float v = std::nearbyint(x * 32768.0f);
  // NaN from a broken device becomes silence rather than undefined behaviour.
  if (std::isnan(v)) return 0;
  return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

}  // namespace

Denoiser::Denoiser() {
  state_ = speex_preprocess_state_init(static_cast<int>(kPiece), static_cast<int>(kSampleRate));
  if (!state_) throw std::bad_alloc();
  int on = 1, off = 0, level = kNoiseSuppressDb;
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &level);
  // Gain control stays off so that loudness remains governed by the caller's input gain.
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
}

Denoiser::~Denoiser() {
  if (state_) speex_preprocess_state_destroy(state_);
}

// The source is left without a state, so its destructor frees nothing; it must be assigned again
// before it processes a frame.
Denoiser::Denoiser(Denoiser&& o) noexcept : state_(std::exchange(o.state_, nullptr)), piece_(o.piece_) {}

Denoiser& Denoiser::operator=(Denoiser&& o) noexcept {
  if (this != &o) {
    if (state_) speex_preprocess_state_destroy(state_);
    state_ = std::exchange(o.state_, nullptr);
    piece_ = o.piece_;
  }
  return *this;
}

void Denoiser::process(std::span<float> frame) {
  if (frame.empty() || frame.size() % kPiece != 0) return;
  // A 960-sample frame passes as two consecutive pieces.
  for (std::size_t at = 0; at < frame.size(); at += kPiece) {
    std::span<float> piece = frame.subspan(at, kPiece);
    for (std::size_t i = 0; i < kPiece; ++i) piece_[i] = to_16bit(piece[i]);
    speex_preprocess_run(state_, piece_.data());  // its voice guess is not needed
    for (std::size_t i = 0; i < kPiece; ++i)
      piece[i] = std::clamp(static_cast<float>(piece_[i]) * (1.0f / 32768.0f), -1.0f, 1.0f);
  }
}

}  // namespace korvan::media
