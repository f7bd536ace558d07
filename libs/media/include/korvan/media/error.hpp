#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvan::media {

// Why a codec call failed. `text()` is what gets logged or shown.
struct MediaError {
  enum class Kind { opus, frame_size, resampler };

  Kind kind = Kind::opus;
  std::string call;         // Opus: the failing libopus call or control request
  int code = 0;             // Opus: -1 to -7 as libopus gave them, anything else -8
  std::size_t samples = 0;  // FrameSize: the length of the refused frame
  std::uint32_t rate = 0;   // Resampler: the capture rate that cannot be converted
  std::string detail;       // Resampler: why, as the resampler says it

  static MediaError opus(std::string call, int code);
  static MediaError frame_size(std::size_t samples);
  static MediaError resampler(std::uint32_t rate, std::string detail);

  std::string text() const;
};

}  // namespace korvan::media
