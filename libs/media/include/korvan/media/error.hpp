#pragma once
#include <cstddef>
#include <string>

namespace korvan::media {

// Why a codec call failed. `text()` is what gets logged or shown.
struct MediaError {
  enum class Kind { Opus, FrameSize };

  Kind kind = Kind::Opus;
  std::string call;         // Opus: the failing libopus call or control request
  int code = 0;             // Opus: -1 to -7 as libopus gave them, anything else -8
  std::size_t samples = 0;  // FrameSize: the length of the refused frame

  static MediaError opus(std::string call, int code);
  static MediaError frame_size(std::size_t samples);

  std::string text() const;
};

}  // namespace korvan::media
