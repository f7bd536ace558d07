// WebP: still pictures decode straight into our buffer; of an animation only
// the first frame is decoded, into place on a transparent canvas. libwebp has
// no limits of its own, so the canvas is checked from the header first.
#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>

#include "codecs.hpp"

namespace korvan::image::detail {
namespace {

struct DemuxFree {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

// Writes rows of width pixels at out, stride bytes apart.
expected<void, ImageError> decode_into(const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                                       std::size_t stride, std::size_t width, std::size_t rows) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return refuse(ImageError::Kind::Unreadable);
  config.output.colorspace = MODE_RGBA;
  // libwebp then writes into the caller's memory, and WebPFreeDecBuffer leaves that memory alone.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out;
  config.output.u.RGBA.stride = static_cast<int>(stride);
  // The last row needs only its own pixels, not a full stride, so a frame in the canvas corner
  // does not claim bytes past the end. A 4 x 4 frame on a canvas 16 wide gives 64 * 3 + 16 = 208.
  // rows must be at least 1, or rows - 1 wraps.
  config.output.u.RGBA.size = stride * (rows - 1) + width * 4;
  VP8StatusCode status = WebPDecode(data, size, &config);
  WebPFreeDecBuffer(&config.output);
  if (status == VP8_STATUS_OUT_OF_MEMORY) return refuse(ImageError::Kind::TooManyPixels);
  if (status != VP8_STATUS_OK) return refuse(ImageError::Kind::Unreadable);
  return {};
}

}  // namespace

expected<Picture, ImageError> decode_webp(ByteSpan data) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK)
    return refuse(ImageError::Kind::Unreadable);
  // Clamping comes before the cast, since -1 would turn into 4294967295.
  auto admitted = admit(static_cast<std::uint32_t>(std::max(features.width, 0)),
                        static_cast<std::uint32_t>(std::max(features.height, 0)));
  if (!admitted) return unexpected(admitted.error());

  Picture p;
  p.width = static_cast<std::uint32_t>(features.width);
  p.height = static_cast<std::uint32_t>(features.height);
  const std::size_t stride = std::size_t{p.width} * 4;
  if (!features.has_animation) {
    p.rgba = pixel_buffer(stride * p.height);
    if (auto r = decode_into(data.data(), data.size(), p.rgba.data(), stride, p.width, p.height); !r)
      return unexpected(r.error());
    return p;
  }

  WebPData whole{data.data(), data.size()};
  std::unique_ptr<WebPDemuxer, DemuxFree> demux(WebPDemux(&whole));
  if (!demux) return refuse(ImageError::Kind::Unreadable);
  // The buffer is sized from the features read above, so the demuxer's own view of the canvas has
  // to agree with them.
  if (WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH) != p.width ||
      WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT) != p.height)
    return refuse(ImageError::Kind::Unreadable);
  WebPIterator it;
  // Frame numbers start at 1; 0 would ask for the last frame.
  if (!WebPDemuxGetFrame(demux.get(), 1, &it)) return refuse(ImageError::Kind::Unreadable);
  // The sums are taken in 64 bits so they cannot overflow. On a canvas 10 wide, offset 6 with
  // width 4 fits and width 5 does not.
  const bool fits = it.width > 0 && it.height > 0 && it.x_offset >= 0 && it.y_offset >= 0 &&
                    static_cast<std::uint64_t>(it.x_offset) + static_cast<std::uint64_t>(it.width) <= p.width &&
                    static_cast<std::uint64_t>(it.y_offset) + static_cast<std::uint64_t>(it.height) <= p.height;
  if (!fits) {
    WebPDemuxReleaseIterator(&it);
    return refuse(ImageError::Kind::Unreadable);
  }
  // Zero alpha everywhere makes the area outside the frame transparent.
  p.rgba.assign(stride * p.height, 0);
  // Offset (2, 1) on a canvas 10 wide starts at byte 1 * 40 + 2 * 4 = 48. Passing the canvas
  // stride makes each frame row land below the one before.
  std::uint8_t* origin = p.rgba.data() + std::size_t(it.y_offset) * stride + std::size_t(it.x_offset) * 4;
  auto r = decode_into(it.fragment.bytes, it.fragment.size, origin, stride, static_cast<std::size_t>(it.width),
                       static_cast<std::size_t>(it.height));
  // Released before the result is looked at, so success and failure share one release.
  WebPDemuxReleaseIterator(&it);
  if (!r) return unexpected(r.error());
  return p;
}

}  // namespace korvan::image::detail
