#pragma once
// The one voice format of the system: 48 kHz mono frames of 20 ms as floats
// nominally in [-1, 1], one Opus packet per frame.
#include <cstddef>
#include <cstdint>

namespace korvan::media {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kFrameSamples = 960;
inline constexpr std::size_t kMaxPacketBytes = 400;

}  // namespace korvan::media
