/*
 * Averages the channels into mono, queues the result in pending_ and cuts it into frames, directly
 * at 48 kHz or through soxr at other rates. Callback sizes need not match frame sizes: what is
 * left over waits in pending_, in soxr or in the partly filled chunk for the next call. One object
 * therefore serves one continuous stream.
 */
#include "korvan/media/capture_resampler.hpp"

#include <soxr.h>

#include <algorithm>
#include <utility>

#include "korvan/media/voice_format.hpp"

namespace korvan::media {

// soxr keeps its own input history; the chunk being filled stays here so
// that every chunk handed on is exactly 960 samples.
struct CaptureResampler::Converter {
  soxr_t soxr = nullptr;
  std::vector<float> chunk = std::vector<float>(kFrameSamples, 0.0f);
  std::size_t filled = 0;

  ~Converter() {
    if (soxr) soxr_delete(soxr);
  }
};

CaptureResampler::CaptureResampler(std::uint16_t channels, std::unique_ptr<Converter> converter)
    : channels_(channels), converter_(std::move(converter)) {}
// Defined here because destroying the unique_ptr needs the complete Converter type.
CaptureResampler::~CaptureResampler() = default;
CaptureResampler::CaptureResampler(CaptureResampler&&) noexcept = default;
CaptureResampler& CaptureResampler::operator=(CaptureResampler&&) noexcept = default;

expected<CaptureResampler, MediaError> CaptureResampler::create(std::uint32_t sample_rate, std::uint16_t channels) {
  // Zero channels count as mono, since process divides by this number.
  channels = std::max<std::uint16_t>(channels, 1);
  // The null converter is what later selects plain slicing.
  if (sample_rate == kSampleRate) return CaptureResampler(channels, nullptr);
  if (sample_rate == 0) return unexpected(MediaError::resampler(0, {}));

  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // Intermediate phase keeps the delay of the voice path short.
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_INTERMEDIATE_PHASE);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t err = nullptr;
  soxr_t s = soxr_create(sample_rate, kSampleRate, 1, &err, &io, &quality, &runtime);
  if (err || !s) {
    if (s) soxr_delete(s);
    return unexpected(MediaError::resampler(sample_rate, soxr_strerror(err)));
  }
  auto converter = std::make_unique<Converter>();
  converter->soxr = s;
  return CaptureResampler(channels, std::move(converter));
}

std::vector<std::vector<float>> CaptureResampler::process(std::span<const float> interleaved) {
  // Rounds down, so an incomplete last frame is dropped: 7 stereo samples give 3 frames.
  const std::size_t frames = interleaved.size() / channels_;
  if (channels_ == 1) {
    pending_.insert(pending_.end(), interleaved.begin(), interleaved.begin() + frames);
  } else {
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels_; ++c) sum += interleaved[f * channels_ + c];
      pending_.push_back(sum / static_cast<float>(channels_));
    }
  }

  std::vector<std::vector<float>> chunks;
  if (converter_) {
    convert(chunks);
    return chunks;
  }
  std::size_t taken = 0;
  // With 2000 samples pending, two chunks take 1920 and 80 stay for the next call.
  while (pending_.size() - taken >= kFrameSamples) {
    chunks.emplace_back(pending_.begin() + taken, pending_.begin() + taken + kFrameSamples);
    taken += kFrameSamples;
  }
  pending_.erase(pending_.begin(), pending_.begin() + taken);
  return chunks;
}

void CaptureResampler::convert(std::vector<std::vector<float>>& chunks) {
  Converter& c = *converter_;
  // A null input pointer would tell soxr the stream has ended.
  static const float no_input = 0.0f;
  std::size_t taken = 0;
  for (;;) {
    // Even with nothing new pending, soxr is called once with length 0.
    const float* in = taken < pending_.size() ? pending_.data() + taken : &no_input;
    std::size_t in_done = 0, out_done = 0;
    soxr_error_t err = soxr_process(c.soxr, in, pending_.size() - taken, &in_done, c.chunk.data() + c.filled,
                                    kFrameSamples - c.filled, &out_done);
    if (err) {
      // The input is spent all the same; the chunk it was filling is lost.
      taken = pending_.size();
      c.filled = 0;
      break;
    }
    taken += in_done;
    c.filled += out_done;
    if (c.filled == kFrameSamples) {
      // The replacement buffer is needed at once, as soxr writes straight into it on the next
      // pass.
      chunks.push_back(std::exchange(c.chunk, std::vector<float>(kFrameSamples, 0.0f)));
      c.filled = 0;
      // Goes round again even when the input is used up, because soxr may still hold output that
      // did not fit. At 44100 Hz a chunk takes about 882 input samples.
      continue;
    }
    // Spent input with a chunk still unfilled means soxr has no more to give for now; no progress
    // on either side also ends the loop, and untaken samples stay pending.
    if (taken == pending_.size() || (in_done == 0 && out_done == 0)) break;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
}

}  // namespace korvan::media
