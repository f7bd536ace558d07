// Windows bitmaps as the clipboard offers them: uncompressed 1, 4, 8, 16, 24
// and 32 bits per pixel, with a palette or bit-field masks. Compressed forms
// (RLE, embedded JPEG or PNG) are refused as unreadable. The picture ends as a
// JPEG, so alpha is not kept: every pixel comes out opaque.
#include <bit>
#include <cstring>

#include "codecs.hpp"

namespace korvan::image::detail {
namespace {

constexpr std::uint32_t kRgb = 0, kBitFields = 3, kAlphaBitFields = 6;

std::uint32_t le32(ByteSpan d, std::size_t at) {
  return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
         std::uint32_t{d[at + 3]} << 24;
}
std::uint16_t le16(ByteSpan d, std::size_t at) { return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8); }

// One channel of a bit-field mask, scaled to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;

  explicit Channel(std::uint32_t m) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  // A mask with a gap or wider than 8 bits is still read, by scaling.
  std::uint8_t of(std::uint32_t px) const {
    if (!max) return 0;
    return static_cast<std::uint8_t>((std::uint64_t{(px & mask) >> shift} * 255 + max / 2) / max);
  }
};

}  // namespace

expected<Picture, ImageError> decode_bmp(ByteSpan d) {
  const auto unreadable = refuse(ImageError::Kind::Unreadable);
  if (d.size() < 14 + 40 || d[0] != 'B' || d[1] != 'M') return unreadable;
  const std::uint32_t pixels_at = le32(d, 10);
  const std::uint32_t header = le32(d, 14);
  if (header < 40 || header > 124 || 14 + std::size_t{header} > d.size()) return unreadable;
  const auto raw_w = static_cast<std::int32_t>(le32(d, 18));
  const auto raw_h = static_cast<std::int32_t>(le32(d, 22));
  const std::uint16_t bits = le16(d, 28);
  const std::uint32_t compression = le32(d, 30);
  const std::uint32_t colours_used = le32(d, 46);
  const std::int64_t w = raw_w, h = raw_h < 0 ? -std::int64_t{raw_h} : std::int64_t{raw_h};
  if (w < 0) return unreadable;
  auto allowance = admit(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h));
  if (!allowance) return unexpected(allowance.error());

  std::uint32_t masks[4] = {0, 0, 0, 0};
  if (compression == kBitFields || compression == kAlphaBitFields) {
    if (bits != 16 && bits != 32) return unreadable;
    // A 40-byte header keeps its masks after it; the later ones inside.
    const std::size_t at = 14 + 40;
    const std::size_t n = compression == kAlphaBitFields ? 4 : 3;
    if (at + 4 * n > d.size()) return unreadable;
    for (std::size_t i = 0; i < n; ++i) masks[i] = le32(d, at + 4 * i);
  } else if (compression == kRgb) {
    if (bits == 16) {
      masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else if (bits == 32) {
      masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    } else if (bits != 1 && bits != 4 && bits != 8 && bits != 24) {
      return unreadable;
    }
  } else {
    return unreadable;
  }

  // The palette follows the header (and the masks of a 40-byte header).
  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bits <= 8) {
    const std::uint32_t entries = colours_used ? colours_used : 1u << bits;
    if (entries > 1u << bits) return unreadable;
    const std::size_t at = 14 + std::size_t{header};
    if (at + std::size_t{entries} * 4 > d.size()) return unreadable;
    palette.resize(entries);
    for (std::uint32_t i = 0; i < entries; ++i)
      palette[i] = {d[at + i * 4 + 2], d[at + i * 4 + 1], d[at + i * 4]};  // stored blue, green, red
  }

  const std::uint64_t stride = (static_cast<std::uint64_t>(w) * bits + 31) / 32 * 4;
  if (pixels_at > d.size() || stride * static_cast<std::uint64_t>(h) > d.size() - pixels_at) return unreadable;

  Picture p;
  p.width = static_cast<std::uint32_t>(w);
  p.height = static_cast<std::uint32_t>(h);
  p.rgba = pixel_buffer(std::size_t{p.width} * p.height * 4);
  const Channel red(masks[0]), green(masks[1]), blue(masks[2]);
  const bool bottom_up = raw_h > 0;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    const std::uint32_t src_row = bottom_up ? p.height - 1 - y : y;
    const std::uint8_t* row = d.data() + pixels_at + src_row * stride;
    std::uint8_t* out = p.rgba.data() + std::size_t{y} * p.width * 4;
    for (std::uint32_t x = 0; x < p.width; ++x, out += 4) {
      out[3] = 255;
      if (bits <= 8) {
        const std::uint32_t bit = x * bits;
        const std::uint32_t index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        if (index >= palette.size()) return unreadable;
        std::memcpy(out, palette[index].data(), 3);
      } else if (bits == 24) {
        out[0] = row[x * 3 + 2], out[1] = row[x * 3 + 1], out[2] = row[x * 3];
      } else {
        const std::uint32_t px = bits == 16 ? le16(ByteSpan(row, stride), x * 2) : le32(ByteSpan(row, stride), x * 4);
        out[0] = red.of(px), out[1] = green.of(px), out[2] = blue.of(px);
      }
    }
  }
  return p;
}

}  // namespace korvan::image::detail
