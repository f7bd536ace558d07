// libjpeg reports errors through longjmp: the state that must survive a jump
// lives in a heap struct outside the function that calls setjmp.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <jpeglib.h>
#include <jerror.h>

#include "codecs.hpp"

namespace korvan::image::detail {
namespace {

constexpr long kMaxScans = 1000;  // progressive files with endless scans are a known slow path

// base has to stay the first member: the callbacks get a pointer to it and cast it back to the
// whole struct.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  bool truncated = false;
};

// libjpeg requires that this handler does not return. The message code stays in base, where
// failure_kind reads it after the jump.
[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

// For data that ends early libjpeg only warns and fills up the rest, so the warning is recorded
// here for run_decoder to act on. Other messages are dropped and nothing is printed.
void on_message(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) err->truncated = true;
}

// Codes that mean the memory cap or a size limit was hit; failure_kind reports them as too many
// pixels, not as a broken file.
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
    // Leaves through on_error like libjpeg's own errors. The code is not one of limit_error's, so
    // the result is Unreadable.
    if (d->input_scan_number > kMaxScans) ERREXIT(cinfo, JERR_NOT_COMPILED);
  }
}

ImageError::Kind failure_kind(const ErrorManager& err) {
  return limit_error(err.base.msg_code) ? ImageError::Kind::TooManyPixels : ImageError::Kind::Unreadable;
}

}  // namespace

namespace {

// What survives a longjmp: reached only through a pointer, so never cached in
// registers across the jump.
struct Decoding {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  Progress progress{};
  Picture picture;
  bool cmyk = false;
  std::optional<ImageError> refused;  // a limit from the header
};

// Every libjpeg call that can jump happens in here.
bool run_decoder(Decoding& d, ByteSpan data) {
  // Returns 0 when called directly and 1 after a jump. The jump is valid only while this function
  // is still running, so the libjpeg calls that can fail must stay inside it.
  if (setjmp(d.err.jump)) return false;
  // Because of this clearing, progress has to be attached afterwards, while the error manager must
  // be in place before.
  jpeg_create_decompress(&d.cinfo);  // clears everything but the error manager
  d.progress.base.progress_monitor = on_progress;
  d.cinfo.progress = &d.progress.base;
  jpeg_mem_src(&d.cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&d.cinfo, TRUE);
  auto admitted = admit(d.cinfo.image_width, d.cinfo.image_height);
  if (!admitted) {
    d.refused = admitted.error();
    return false;
  }
  // Has to come before jpeg_start_decompress, which allocates the large working buffers.
  d.cinfo.mem->max_memory_to_use = static_cast<long>(*admitted);
  // libjpeg does not convert these two colour spaces to RGBA. CMYK also has four bytes per pixel,
  // so the same buffer fits and decode_jpeg converts it in place.
  d.cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
  d.cinfo.out_color_space = d.cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&d.cinfo);
  d.picture.width = d.cinfo.output_width;
  d.picture.height = d.cinfo.output_height;
  d.picture.rgba = pixel_buffer(std::size_t{d.picture.width} * d.picture.height * 4);
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    JSAMPROW dst = d.picture.rgba.data() + std::size_t{d.cinfo.output_scanline} * d.picture.width * 4;
    jpeg_read_scanlines(&d.cinfo, &dst, 1);
    if (d.err.truncated) return false;
  }
  jpeg_finish_decompress(&d.cinfo);
  return !d.err.truncated;
}

}  // namespace

expected<Picture, ImageError> decode_jpeg(ByteSpan data) {
  if (data.size() > kMaxBytes) return refuse(ImageError::Kind::TooLarge);
  auto d = std::make_unique<Decoding>();
  d->cinfo.err = jpeg_std_error(&d->err.base);
  d->err.base.error_exit = on_error;
  d->err.base.emit_message = on_message;
  const bool ok = run_decoder(*d, data);
  jpeg_destroy_decompress(&d->cinfo);  // safe also when creation failed
  if (!ok) {
    if (d->refused) return unexpected(*d->refused);
    // Truncation is asked first, since the last message code may then be that of a warning.
    return refuse(d->err.truncated ? ImageError::Kind::Unreadable : failure_kind(d->err));
  }
  Picture& p = d->picture;
  if (d->cmyk) {
    // Adobe's CMYK JPEGs store inverted values: the channel is already 255 - ink.
    for (std::size_t i = 0; i + 4 <= p.rgba.size(); i += 4) {
      unsigned c = p.rgba[i], m = p.rgba[i + 1], y = p.rgba[i + 2], k = p.rgba[i + 3];
      // Both values are already inverted, so multiplying them applies the black: 200 with k = 128
      // gives 200 * 128 / 255 = 100.
      p.rgba[i] = static_cast<std::uint8_t>(c * k / 255);
      p.rgba[i + 1] = static_cast<std::uint8_t>(m * k / 255);
      p.rgba[i + 2] = static_cast<std::uint8_t>(y * k / 255);
      p.rgba[i + 3] = 255;
    }
  }
  return std::move(p);
}

expected<Bytes, ImageError> encode_jpeg(const Picture& picture, int quality) {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // Changes between setjmp and a possible jump; without volatile its value after the jump would be
  // indeterminate.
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
  // With a null pointer libjpeg allocates the output with malloc and enlarges it as needed. The
  // caller owns it, hence std::free on both ways out.
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = picture.width;
  cinfo.image_height = picture.height;
  cinfo.input_components = 4;
  // The alpha byte is skipped, so a transparent pixel shows its stored colour: the untouched
  // canvas of a GIF, all zero, comes out black.
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW src = const_cast<JSAMPROW>(picture.rgba.data() + std::size_t{cinfo.next_scanline} * picture.width * 4);
    jpeg_write_scanlines(&cinfo, &src, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // out and out_size are final only after jpeg_finish_compress, so the copy has to wait for it.
  Bytes result(out, out + out_size);
  std::free(out);
  return result;
}

}  // namespace korvan::image::detail
