#include "korvan/media/capture_chunks.hpp"

#include <memory>

#include "korvan/media/capture_resampler.hpp"

namespace korvan::media {

expected<CaptureCallback, MediaError> chunking_capture(std::uint32_t rate, std::uint16_t channels, ChunkSink sink) {
  auto r = CaptureResampler::create(rate, channels);
  if (!r) return unexpected(r.error());
  // The callback is copied into the device layer; the resampler it owns is not copyable.
  auto resampler = std::make_shared<CaptureResampler>(std::move(*r));
  return CaptureCallback([resampler, sink = std::move(sink)](std::span<const float> in) {
    for (auto& chunk : resampler->process(in)) sink(std::move(chunk));
  });
}

}  // namespace korvan::media
