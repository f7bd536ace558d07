#include "korvan/media/error.hpp"

#include <opus.h>

#include "korvan/media/voice_format.hpp"

namespace korvan::media {

MediaError MediaError::opus(std::string call, int code) {
  MediaError e;
  e.kind = Kind::opus;
  e.call = std::move(call);
  // libopus defines -1 (bad argument) to -7 (allocation failure); anything
  // else is folded into one "unknown" code so that callers see a known set.
  e.code = (code <= -1 && code >= -7) ? code : -8;
  return e;
}

MediaError MediaError::frame_size(std::size_t samples) {
  MediaError e;
  e.kind = Kind::frame_size;
  e.samples = samples;
  return e;
}

MediaError MediaError::resampler(std::uint32_t rate, std::string detail) {
  MediaError e;
  e.kind = Kind::resampler;
  e.rate = rate;
  e.detail = std::move(detail);
  return e;
}

std::string MediaError::text() const {
  if (kind == Kind::resampler) {
    if (rate == 0) return "cannot resample from a sample rate of 0 Hz";
    return "cannot resample from " + std::to_string(rate) + " Hz: " + detail;
  }
  if (kind == Kind::frame_size)
    return "frame has " + std::to_string(samples) + " samples, expected " + std::to_string(kFrameSamples);
  return "Opus: " + call + ": " + opus_strerror(code);
}

}  // namespace korvan::media
