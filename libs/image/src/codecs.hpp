#pragma once
// Decoders and encoders behind the picture pipeline. Each decoder reads the
// dimensions from the header and checks them before any pixel is decoded.
#include "korvan/image/image.hpp"

namespace korvan::image::detail {

// Width and height from a header: 0 is unreadable, above 8192 too many pixels.
// Gives the allocation allowance left for the decoder after the RGBA output.
expected<std::size_t, ImageError> admit(std::uint64_t width, std::uint64_t height);

inline unexpected<ImageError> refuse(ImageError::Kind kind) { return unexpected(ImageError{kind}); }

// Pixels are allocated without being zeroed first (decoders write all of them).
Bytes pixel_buffer(std::size_t size);

expected<Picture, ImageError> decode_png(ByteSpan data);
expected<Picture, ImageError> decode_jpeg(ByteSpan data);
expected<Picture, ImageError> decode_gif(ByteSpan data);
expected<Picture, ImageError> decode_webp(ByteSpan data);
// A BMP file: "BM", its 14-byte file header, then the bitmap.
expected<Picture, ImageError> decode_bmp(ByteSpan data);

expected<Bytes, ImageError> encode_png(const Picture& picture);
expected<Bytes, ImageError> encode_jpeg(const Picture& picture, int quality);

}  // namespace korvan::image::detail
