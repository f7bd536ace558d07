// libjpeg reports errors through longjmp; nothing with a destructor may live
// between setjmp and a call that can fail, so the buffers are plain pointers
// owned by structs that outlive the jump.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
#include <jerror.h>

#include "codecs.hpp"

namespace korvan::image::detail {
namespace {

constexpr long kMaxScans = 1000;  // progressive files with endless scans are a known slow path

// base must stay the first member: libjpeg hands back a pointer to it, and the handlers cast that
// to the whole struct.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  bool truncated = false;
};

// libjpeg requires that error_exit does not return, and its default ends the process. The jump
// lands at the setjmp of decode_jpeg or encode_jpeg.
[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  // Negative levels are warnings. At an early end of the data libjpeg only warns and fills in the
  // rest, so the flag is what lets decode_jpeg refuse such a picture.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) err->truncated = true;
}

// These codes stand for size or resource limits; failure_kind reports them as TooManyPixels and
// the others as Unreadable.
bool limit_error(int code) {
  return code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE || code == JERR_IMAGE_TOO_BIG ||
         code == JERR_WIDTH_OVERFLOW || code == JERR_TFILE_CREATE;
}

struct Progress {
  jpeg_progress_mgr base;
};

void on_progress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    // Scan 1001 is the first to be stopped. ERREXIT ends in on_error, and as this code is not in
    // limit_error the caller sees Unreadable.
    if (d->input_scan_number > kMaxScans) ERREXIT(cinfo, JERR_NOT_COMPILED);
  }
}

ImageError::Kind failure_kind(const ErrorManager& err) {
  return limit_error(err.base.msg_code) ? ImageError::Kind::TooManyPixels : ImageError::Kind::Unreadable;
}

}  // namespace

expected<Picture, ImageError> decode_jpeg(ByteSpan data) {
  if (data.size() > kMaxBytes) return refuse(ImageError::Kind::TooLarge);
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  Progress progress{};
  Picture p;
  // Volatile: read after a longjmp.
  volatile bool started = false;
  // jpeg_std_error fills in all the default handlers, so our own must be set after it, yet before
  // the first call that can fail.
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_error;
  err.base.emit_message = on_message;
  if (setjmp(err.jump)) {
    ImageError::Kind kind = failure_kind(err);
    if (started) jpeg_destroy_decompress(&cinfo);
    return refuse(kind);
  }
  jpeg_create_decompress(&cinfo);
  started = true;
  progress.base.progress_monitor = on_progress;
  cinfo.progress = &progress.base;
  // libjpeg reads straight from this buffer without copying it, so data must stay valid until
  // decoding ends.
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);

  // The header alone gives the dimensions, so an oversized picture is refused before
  // jpeg_start_decompress and pixel_buffer allocate for it.
  auto admitted = admit(cinfo.image_width, cinfo.image_height);
  if (!admitted) {
    jpeg_destroy_decompress(&cinfo);
    return unexpected(admitted.error());
  }
  cinfo.mem->max_memory_to_use = static_cast<long>(*admitted);
  // libjpeg can turn YCCK into CMYK but neither into RGB, so both are decoded as CMYK and
  // converted below. Either output has 4 bytes per pixel, so the buffer size is the same.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);

  p.width = cinfo.output_width;
  p.height = cinfo.output_height;
  // Widened to size_t before multiplying: 40000 x 40000 x 4 is 6.4 billion and would wrap in 32
  // bits.
  p.rgba = pixel_buffer(std::size_t{p.width} * p.height * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW dst = p.rgba.data() + std::size_t{cinfo.output_scanline} * p.width * 4;
    jpeg_read_scanlines(&cinfo, &dst, 1);
    if (err.truncated) break;
  }
  if (err.truncated) {
    jpeg_destroy_decompress(&cinfo);
    return refuse(ImageError::Kind::Unreadable);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  // Tested again because jpeg_finish_decompress reads on to the end marker and can run out of data
  // itself.
  if (err.truncated) return refuse(ImageError::Kind::Unreadable);

  if (cmyk) {
    // Adobe's CMYK JPEGs store inverted values: the channel is already 255 - ink.
    for (std::size_t i = 0; i + 4 <= p.rgba.size(); i += 4) {
      unsigned c = p.rgba[i], m = p.rgba[i + 1], y = p.rgba[i + 2], k = p.rgba[i + 3];
      // With inverted values, c = 200 and k = 128 give 200 * 128 / 255 = 100, already the red
      // value.
      p.rgba[i] = static_cast<std::uint8_t>(c * k / 255);
      p.rgba[i + 1] = static_cast<std::uint8_t>(m * k / 255);
      p.rgba[i + 2] = static_cast<std::uint8_t>(y * k / 255);
      p.rgba[i + 3] = 255;
    }
  }
  return p;
}

expected<Bytes, ImageError> encode_jpeg(const Picture& picture, int quality) {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  volatile bool started = false;
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_error;
  err.base.emit_message = on_message;
  if (setjmp(err.jump)) {
    if (started) jpeg_destroy_compress(&cinfo);
    std::free(out);
    return refuse(ImageError::Kind::Unreadable);
  }
  jpeg_create_compress(&cinfo);
  started = true;
  // Starting from a null pointer makes libjpeg allocate the buffer with malloc, hence std::free
  // and not delete.
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = picture.width;
  cinfo.image_height = picture.height;
  cinfo.input_components = 4;
  // The fourth byte of each pixel is skipped, so alpha is lost. The colour space must be set
  // before jpeg_set_defaults, which picks the file's colour space from it.
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW src = const_cast<JSAMPROW>(picture.rgba.data() + std::size_t{cinfo.next_scanline} * picture.width * 4);
    jpeg_write_scanlines(&cinfo, &src, 1);
  }
  // out and out_size are final only after this call, so the copy has to follow it. result is also
  // created after the last libjpeg call, so no jump can skip its destructor.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes result(out, out + out_size);
  std::free(out);
  return result;
}

}  // namespace korvan::image::detail
