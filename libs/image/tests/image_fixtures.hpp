/*
 * Builds encoded pictures in memory, so the tests need no files on disk. One group of helpers
 * takes a Picture, usually from solid, and encodes it; the other makes its pixels from a size and
 * a few parameters, which allows screens without frames or very large pictures. Each helper
 * returns bytes of its own and keeps no state between calls, so they can be used in any order. The
 * random fixture starts from a fixed seed and repeats exactly.
 */
#pragma once
// Pictures for the pipeline tests, written with the format libraries' own
// encoders (giflib, libwebp) or libpng's and libjpeg's through our encoders.
#include <gif_lib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>
#include <random>

#include "codecs.hpp"

namespace korvan::image::fixtures {

// The default red, green and blue values all differ, so swapped channels would show in a test.
inline Picture solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba = {200, 40, 10, 255}) {
  Picture p{w, h, Bytes(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < p.rgba.size(); i += 4) std::memcpy(&p.rgba[i], rgba.data(), 4);
  return p;
}

inline Bytes png(const Picture& p) { return detail::encode_png(p).value(); }
inline Bytes jpeg(const Picture& p) { return detail::encode_jpeg(p, 90).value(); }

inline Bytes webp(const Picture& p) {
  std::uint8_t* out = nullptr;
  std::size_t n = WebPEncodeLosslessRGBA(p.rgba.data(), static_cast<int>(p.width), static_cast<int>(p.height),
                                         static_cast<int>(p.width * 4), &out);
  // The bytes are copied because libwebp's buffer has to go back through WebPFree.
  Bytes b(out, out + n);
  WebPFree(out);
  return b;
}

inline Bytes animated_webp(const std::vector<Picture>& frames) {
  WebPAnimEncoderOptions opt;
  WebPAnimEncoderOptionsInit(&opt);
  // The first frame sets the canvas. The later ones must have the same size, since the import
  // below reads h rows of w * 4 bytes from each.
  const int w = static_cast<int>(frames[0].width), h = static_cast<int>(frames[0].height);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(w, h, &opt);
  WebPConfig config;
  WebPConfigInit(&config);
  // Lossless coding lets tests compare the frame colours exactly.
  config.lossless = 1;
  int t = 0;
  for (const auto& f : frames) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    // Must be set before the import, which fills either the ARGB or the YUV planes depending on
    // it.
    pic.use_argb = 1;
    pic.width = w;
    pic.height = h;
    WebPPictureImportRGBA(&pic, f.rgba.data(), w * 4);
    WebPAnimEncoderAdd(enc, &pic, t, &config);
    WebPPictureFree(&pic);
    t += 100;
  }
  // A null frame ends the animation and gives the last frame its duration: two frames start at 0
  // and 100 ms and end at 200.
  WebPAnimEncoderAdd(enc, nullptr, t, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(enc, &data);
  Bytes b(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return b;
}

// A GIF whose frames each fill the screen with one colour of a small palette.
inline Bytes gif(std::uint32_t screen_w, std::uint32_t screen_h, const std::vector<int>& frame_colours,
                 std::uint32_t frame_w = 0, std::uint32_t frame_h = 0, bool interlace = false) {
  // A frame size of 0 stands for the screen size, so a screen 0 wide needs an explicit frame width
  // to have any pixels.
  if (!frame_w) frame_w = screen_w;
  if (!frame_h) frame_h = screen_h;
  Bytes out;
  // giflib counts a return value other than n as a failed write. UserData is the &out given to
  // EGifOpen.
  auto write = [](GifFileType* g, const GifByteType* d, int n) -> int {
    auto* o = static_cast<Bytes*>(g->UserData);
    o->insert(o->end(), d, d + n);
    return n;
  };
  int err = 0;
  GifFileType* g = EGifOpen(&out, write, &err);
  GifColorType colours[4] = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, static_cast<int>(screen_w), static_cast<int>(screen_h), 2, 0, map);
  std::vector<GifPixelType> line(frame_w);
  // An empty list writes a screen with no image. The numbers are indices into the four colours
  // above: 0 red, 1 blue, 2 green, 3 black.
  for (int colour : frame_colours) {
    // The interlace flag alone is enough here: all rows of a frame are equal, so their stored
    // order does not matter.
    EGifPutImageDesc(g, 0, 0, static_cast<int>(frame_w), static_cast<int>(frame_h), interlace, nullptr);
    std::fill(line.begin(), line.end(), static_cast<GifPixelType>(colour));
    for (std::uint32_t y = 0; y < frame_h; ++y) EGifPutLine(g, line.data(), static_cast<int>(frame_w));
  }
  // Closing writes the trailer, so out is complete only after this.
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

// A black 1-bit greyscale PNG: cheap to make even at 8192 x 8192.
inline Bytes black_png(std::uint32_t w, std::uint32_t h) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), d, d + n);
      },
      nullptr);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, w, h, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Eight pixels share a byte, rounded up: 8192 pixels take 1024 bytes. Zero bits are black in
  // greyscale.
  Bytes row((w + 7) / 8, 0);
  for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Random palette indices: a PNG that deflate cannot shrink.
inline Bytes noise_palette_png(std::uint32_t w, std::uint32_t h) {
  // The fixed seed gives the same bytes on every run.
  std::mt19937 rng(7);
  Bytes colormap(256 * 3);
  for (auto& c : colormap) c = static_cast<std::uint8_t>(rng());
  Bytes indices(std::size_t{w} * h);
  for (auto& i : indices) i = static_cast<std::uint8_t>(rng());
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  // Each pixel is one index byte, so 3000 x 3000 pixels are 9,000,000 bytes before compression.
  img.format = PNG_FORMAT_RGB_COLORMAP;
  img.colormap_entries = 256;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&img, nullptr, &size, 0, indices.data(), 0, colormap.data());
  Bytes out(size);
  png_image_write_to_memory(&img, out.data(), &size, 0, indices.data(), 0, colormap.data());
  out.resize(size);
  return out;
}

}  // namespace korvan::image::fixtures
