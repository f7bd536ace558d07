// libpng reports errors through longjmp: the state that must survive a jump
// lives in a struct outside the setjmp frame.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "codecs.hpp"

namespace korvan::image::detail {
namespace {

// Input cursor and output of one decode. decode_png owns it, so a longjmp back into decode_rows
// leaves both vectors intact, and they are released normally when decode_png returns.
struct Reader {
  ByteSpan data;
  std::size_t pos = 0;
  Picture picture;
  std::vector<png_bytep> rows;
};

void read_from(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  // pos stays at or below data.size(), so the subtraction cannot wrap, while pos + n could.
  // png_error does not return: it jumps to the setjmp in decode_rows.
  if (r->data.size() - r->pos < n) png_error(png, "read past the end");
  std::memcpy(out, r->data.data() + r->pos, n);
  r->pos += n;
}

void quiet(png_structp, png_const_charp) {}

// Everything that can longjmp happens in here; nothing here owns memory.
bool decode_rows(png_structp png, png_infop info, Reader& r) {
  // The first pass returns 0 and goes on; an error in a later libpng call lands here again with a
  // non-zero value. It must therefore come before those calls.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &r, read_from);
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_read_info(png, info);
  // These requests turn every colour type into 8-bit RGBA: palettes, low-bit grey and tRNS are
  // expanded, 16-bit samples scaled down, grey widened, and an opaque alpha added where there is
  // none. png_read_update_info must follow them, or png_get_rowbytes would report the
  // untransformed layout.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // The buffer below is sized for exactly four bytes a pixel, so a 40-pixel row must report 160
  // bytes before libpng may write to it.
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || png_get_rowbytes(png, info) != std::size_t{w} * 4)
    return false;
  r.picture.width = w;
  r.picture.height = h;
  r.picture.rgba = pixel_buffer(std::size_t{w} * h * 4);
  r.rows.resize(h);
  // The row pointers lead into one contiguous buffer, so rgba must not be resized until
  // png_read_image is done.
  for (png_uint_32 y = 0; y < h; ++y) r.rows[y] = r.picture.rgba.data() + std::size_t{y} * w * 4;
  png_read_image(png, r.rows.data());
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

expected<Picture, ImageError> decode_png(ByteSpan data) {
  // The limits apply from IHDR, the first chunk, before libpng reads further.
  ByteReader hdr(data);
  ByteSpan type;
  std::uint32_t length = 0, width = 0, height = 0;
  // The size sits at bytes 16 to 23, after the 8-byte signature, the chunk length and the type.
  if (!hdr.skip(8) || !hdr.read_u32(length) || !hdr.read_bytes(4, type) || as_chars(type) != "IHDR" ||
      length != 13 || !hdr.read_u32(width) || !hdr.read_u32(height))
    return refuse(ImageError::Kind::Unreadable);
  auto admitted = admit(width, height);
  if (!admitted) return unexpected(admitted.error());

  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet);
  if (!png) return refuse(ImageError::Kind::Unreadable);
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return refuse(ImageError::Kind::Unreadable);
  }
  // Text and profile chunks may not take more than the allowance either.
  png_set_chunk_malloc_max(png, std::min<std::size_t>(*admitted, 8u << 20));
  Reader r;
  r.data = data;
  const bool ok = decode_rows(png, info, r);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return refuse(ImageError::Kind::Unreadable);
  // The move must be spelled out: a member of a local is not moved implicitly on return.
  return std::move(r.picture);
}

expected<Bytes, ImageError> encode_png(const Picture& picture) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = picture.width;
  img.height = picture.height;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A null buffer makes this call only work out the size, which is checked against kMaxBytes
  // before anything is allocated. A row stride of 0 means tightly packed rows.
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
  out.resize(size);
  png_image_free(&img);
  return out;
}

}  // namespace korvan::image::detail
