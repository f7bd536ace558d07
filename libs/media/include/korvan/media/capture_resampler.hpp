#pragma once
// Turns a microphone's interleaved samples, at whatever rate and channel
// count it runs, into 960-sample mono chunks at 48 kHz.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/media/error.hpp"

namespace korvan::media {

class CaptureResampler {
 public:
  static expected<CaptureResampler, MediaError> create(std::uint32_t sample_rate, std::uint16_t channels);

  // One capture callback's samples in; the chunks finished by them out.
  std::vector<std::vector<float>> process(std::span<const float> interleaved);

  std::uint16_t channels() const { return channels_; }
  bool converts() const { return converter_ != nullptr; }

  ~CaptureResampler();
  CaptureResampler(CaptureResampler&&) noexcept;
  CaptureResampler& operator=(CaptureResampler&&) noexcept;

 private:
  struct Converter;
  CaptureResampler(std::uint16_t channels, std::unique_ptr<Converter> converter);
  void convert(std::vector<std::vector<float>>& chunks);

  std::uint16_t channels_ = 1;
  std::vector<float> pending_;  // mono samples at the device rate, not yet taken
  std::unique_ptr<Converter> converter_;
};

}  // namespace korvan::media
