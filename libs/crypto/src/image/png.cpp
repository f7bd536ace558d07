/*
 * Converts between PNG bytes and RGBA pictures with libpng's simplified API. Decoding reads the
 * size straight from the header and lets admit() judge it, then has libpng parse the image and
 * judges the size libpng reports before a pixel buffer is allocated. Encoding runs the writer
 * twice, once to measure and once to write.
 */
#include <png.h>

#include "codecs.hpp"

namespace korvan::image::detail {

expected<Picture, ImageError> decode_png(ByteSpan data) {
  // The limits apply from IHDR, the first chunk, before libpng reads further.
  ByteReader r(data);
  ByteSpan type;
  std::uint32_t length = 0, width = 0, height = 0;
  if (!r.skip(8) || !r.read_u32(length) || !r.read_bytes(4, type) || as_chars(type) != "IHDR" || length != 13 ||
      !r.read_u32(width) || !r.read_u32(height))
    return refuse(ImageError::Kind::Unreadable);
  if (auto admitted = admit(width, height); !admitted) return unexpected(admitted.error());

  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) {
    png_image_free(&img);
    return refuse(ImageError::Kind::Unreadable);
  }
  auto admitted = admit(img.width, img.height);
  if (!admitted) {
    png_image_free(&img);
    return unexpected(admitted.error());
  }
  img.format = PNG_FORMAT_RGBA;
  Picture p;
  p.width = img.width;
  p.height = img.height;
  // PNG_IMAGE_SIZE works from the format, width and height in img, so the format must be set
  // before this line. RGBA takes 4 bytes a pixel, so a 10 by 5 image needs 200.
  p.rgba = pixel_buffer(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, p.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return refuse(ImageError::Kind::Unreadable);
  }
  png_image_free(&img);
  return p;
}

expected<Bytes, ImageError> encode_png(const Picture& picture) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = picture.width;
  img.height = picture.height;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng writes no image and only stores the size it needs in size, which is
  // then held against kMaxBytes before anything is allocated.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, picture.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return refuse(ImageError::Kind::Unreadable);
  }
  if (size > kMaxBytes) {
    png_image_free(&img);
    return refuse(ImageError::Kind::TooLarge);
  }
  Bytes out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, picture.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return refuse(ImageError::Kind::Unreadable);
  }
  // The second call leaves the number of bytes written in size, so the buffer is cut to that.
  out.resize(size);
  png_image_free(&img);
  return out;
}

}  // namespace korvan::image::detail
