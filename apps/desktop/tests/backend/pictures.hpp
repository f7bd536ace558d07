/*
 * Assembles complete image files in strings, byte by byte. The two integer writers append to a
 * caller's buffer, the chunk writer uses one of them to frame PNG data, and the two picture
 * functions put a whole file together and return it. Nothing is shared between calls and nothing
 * touches the disk.
 */
#pragma once
// Small pictures for the tests, written with zlib: grey-scale PNGs and
// 24-bit BMP files.
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>

namespace korvan::backend::test {

inline void put_be32(std::string& out, std::uint32_t v) {
  // The cast keeps the low byte of each shift, so the highest byte goes out first: 258 becomes 00
  // 00 01 02.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
inline void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

inline void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  // The checksum covers the four type letters and the data, but the length written above counts
  // the data alone.
  std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// An 8-bit grey PNG; `grey(x, y)` gives each pixel.
inline std::string grey_png(std::uint32_t w, std::uint32_t h, const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& grey) {
  std::string raw;
  raw.reserve((std::size_t{w} + 1) * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);  // no filter
    for (std::uint32_t x = 0; x < w; ++x) raw.push_back(static_cast<char>(grey(x, y)));
  }
  uLongf packed_size = compressBound(raw.size());
  // Room for the worst case; `compress` then overwrites `packed_size` with the real length, which
  // the resize below needs.
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
           raw.size());
  packed.resize(packed_size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string head;
  put_be32(head, w);
  put_be32(head, h);
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  head += std::string("\x08\x00\x00\x00\x00", 5);
  png_chunk(png, "IHDR", head);
  png_chunk(png, "IDAT", packed);
  png_chunk(png, "IEND", "");
  return png;
}

// A 24-bit bottom-up BMP file of one grey.
inline std::string grey_bmp(std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
  // Rows are padded to a multiple of four bytes: a width of 3 gives 9 bytes of pixels and a stride
  // of 12.
  const std::uint32_t stride = (w * 3 + 3) / 4 * 4;
  std::string out = "BM";
  put_le(out, 14 + 40 + stride * h, 4);
  put_le(out, 0, 4);
  put_le(out, 14 + 40, 4);
  put_le(out, 40, 4);
  put_le(out, w, 4);
  put_le(out, h, 4);
  put_le(out, 1, 2);
  put_le(out, 24, 2);
  // With the 16 bytes since the header's size field, these 24 bring it to the 40 it declares.
  for (int i = 0; i < 6; ++i) put_le(out, 0, 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    out += std::string(w * 3, static_cast<char>(grey));
    out += std::string(stride - w * 3, '\0');
  }
  return out;
}

}  // namespace korvan::backend::test
