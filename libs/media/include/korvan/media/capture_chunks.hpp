#pragma once
// The capture callback of an input stream: a device's interleaved samples
// through a CaptureResampler, every finished 960-sample chunk to the sink.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/media/error.hpp"

namespace korvan::media {

using ChunkSink = std::function<void(std::vector<float> chunk)>;
using CaptureCallback = std::function<void(std::span<const float> interleaved)>;

// Fails with the resampler's error when the device rate cannot be converted.
expected<CaptureCallback, MediaError> chunking_capture(std::uint32_t rate, std::uint16_t channels, ChunkSink sink);

}  // namespace korvan::media
