// Pictures the user pastes: any accepted format becomes a chat JPEG, and the
// clipboard's bitmaps are read in the forms other programs put there.
#include <gtest/gtest.h>

#include <functional>

#include "image_fixtures.hpp"
#include "korvan/image/image.hpp"

namespace korvan::image {
namespace {

using Kind = ImageError::Kind;
namespace fx = fixtures;
using Rgb = std::array<std::uint8_t, 3>;

// Red top half, blue bottom half, green in the right third: shows that rows
// and columns keep their places.
Rgb sample_colour(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  // Green is tested first, so it runs the full height. At 30 x 24 the columns from 20 on are
  // green, and rows 0 to 11 of the rest are red.
  if (x >= w * 2 / 3) return {0, 255, 0};
  return y < h / 2 ? Rgb{255, 0, 0} : Rgb{0, 0, 255};
}

// Stores v with the lowest byte first, as bitmap headers need: 40 becomes 40, 0, 0, 0. The caller
// makes sure that at + 4 bytes exist.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The defaults describe a valid bitmap, so a test names just the fields it changes. Designated
// initialisers must keep the order of the fields.
struct DibShape {
  std::int32_t width = 30;
  std::int32_t height = 24;  // negative: rows top to bottom
  std::uint16_t bits = 24;
  std::uint32_t compression = 0;
  std::uint32_t header = 40;
};

// A clipboard bitmap (no file header) of sample_colour in the given form.
Bytes dib(const DibShape& s) {
  const std::uint32_t w = static_cast<std::uint32_t>(s.width);
  const std::uint32_t h = static_cast<std::uint32_t>(s.height < 0 ? -s.height : s.height);
  // Rows are padded to a multiple of four bytes: 30 pixels of 24 bits are 90 bytes and take 92; 29
  // pixels of 1 bit take 4.
  const std::size_t stride = (std::size_t{w} * s.bits + 31) / 32 * 4;
  // A 40-byte header has no room for the colour masks, so they follow it. In the 124-byte header
  // the same offset, 40, lies inside it.
  const bool masks_after = s.header == 40 && s.compression == 3;
  // 8 and 1 bits: palette of the three colours (and black).
  const std::vector<Rgb> palette = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}, {0, 0, 0}};
  // One-bit pictures get only red and blue; depths above 8 bits have no palette.
  const std::size_t colours = s.bits <= 8 ? (s.bits == 1 ? 2 : palette.size()) : 0;
  // For 8 bits this is 40 + 4 * 4 = 56, and for 16 bits with masks 40 + 12 = 52.
  const std::size_t pixels_at = s.header + (masks_after ? 12 : 0) + colours * 4;
  // The buffer starts as zeros, so row padding and header fields not set below stay 0.
  Bytes b(pixels_at + stride * h);
  put32(b, 0, s.header);
  put32(b, 4, static_cast<std::uint32_t>(s.width));
  put32(b, 8, static_cast<std::uint32_t>(s.height));
  b[12] = 1;
  b[14] = static_cast<std::uint8_t>(s.bits);
  put32(b, 16, s.compression);
  put32(b, 32, static_cast<std::uint32_t>(colours));
  if (s.compression == 3) {  // 5-6-5 for 16 bits, 8-8-8 for 32 (at 40 either way)
    put32(b, 40, s.bits == 16 ? 0xF800 : 0xFF0000);
    put32(b, 44, s.bits == 16 ? 0x07E0 : 0xFF00);
    put32(b, 48, s.bits == 16 ? 0x001F : 0xFF);
  }
  for (std::size_t i = 0; i < colours; ++i) {
    // Palette entries are stored as blue, green, red and a zero byte.
    b[s.header + (masks_after ? 12 : 0) + i * 4] = palette[i][2];
    b[s.header + (masks_after ? 12 : 0) + i * 4 + 1] = palette[i][1];
    b[s.header + (masks_after ? 12 : 0) + i * 4 + 2] = palette[i][0];
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    // A positive height means the bottom row is stored first: with 24 rows, row 0 goes to place
    // 23.
    const std::uint32_t stored = s.height > 0 ? h - 1 - y : y;
    std::uint8_t* row = b.data() + pixels_at + stored * stride;
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgb c = sample_colour(x, y, w, h);
      switch (s.bits) {
        case 32: row[x * 4] = c[2], row[x * 4 + 1] = c[1], row[x * 4 + 2] = c[0], row[x * 4 + 3] = 0; break;
        case 24: row[x * 3] = c[2], row[x * 3 + 1] = c[1], row[x * 3 + 2] = c[0]; break;
        case 16: {
          // Drops the low bits of each channel to fit the masks above: full red gives 31 << 11 =
          // 0xF800, full green 63 << 5 = 0x07E0.
          const std::uint16_t v = static_cast<std::uint16_t>((c[0] >> 3) << 11 | (c[1] >> 2) << 5 | (c[2] >> 3));
          row[x * 2] = static_cast<std::uint8_t>(v), row[x * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
          break;
        }
        // The search always succeeds, as sample_colour returns nothing but the first three palette
        // colours.
        case 8: row[x] = static_cast<std::uint8_t>(std::find(palette.begin(), palette.end(), c) - palette.begin()); break;
        case 1:  // red and blue only: the green third reads as red
          // The leftmost pixel is the highest bit: x = 9 sets 0x40 in byte 1. A set bit selects
          // palette entry 1, blue.
          if (c == Rgb{0, 0, 255}) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
          break;
      }
    }
  }
  return b;
}

// The colour of a decoded JPEG at (x, y), each channel rounded to 0 or 255.
Rgb at(const Picture& p, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* px = p.rgba.data() + (std::size_t{y} * p.width + x) * 4;
  // Rounding hides the losses of JPEG and also turns the default colour of solid, 200, 40, 10,
  // into pure red.
  auto snap = [](std::uint8_t v) -> std::uint8_t { return v >= 128 ? 255 : 0; };
  return {snap(px[0]), snap(px[1]), snap(px[2])};
}

// Decodes a prepared picture: it must be a JPEG of the expected size.
Picture decoded_jpeg(const Bytes& prepared, std::uint32_t w, std::uint32_t h, const std::string& what) {
  auto back = check(prepared);
  EXPECT_TRUE(back.has_value()) << what;
  // An empty picture tells the caller to skip its pixel checks, which would otherwise read outside
  // the buffer.
  if (!back) return {};
  EXPECT_TRUE(back->jpeg) << what;
  EXPECT_EQ(back->picture.width, w) << what;
  EXPECT_EQ(back->picture.height, h) << what;
  return std::move(back->picture);
}

// Unlike normalise, this path gives a JPEG for every input format. 3000 x 1500 is reduced to 2560
// x 1280; for 8192 x 4 the height works out at 1.25 and must give 1.
TEST(PastedImage, EveryFormatBecomesAJpegReducedTo2560) {
  struct Case {
    const char* what;
    Bytes input;
    std::uint32_t w, h;
  } cases[] = {
      {"PNG", fx::png(fx::solid(40, 30)), 40, 30},
      {"JPEG", fx::jpeg(fx::solid(40, 30)), 40, 30},
      {"GIF", fx::gif(40, 30, {0}), 40, 30},
      {"WebP", fx::webp(fx::solid(40, 30)), 40, 30},
      {"PNG 3000x1500", fx::png(fx::solid(3000, 1500)), 2560, 1280},
      {"PNG 8192x4", fx::png(fx::solid(8192, 4)), 2560, 1},
  };
  for (const auto& c : cases) {
    auto out = prepare_chat_image(c.input);
    ASSERT_TRUE(out.has_value()) << c.what << ": " << out.error().text();
    Picture p = decoded_jpeg(*out, c.w, c.h, c.what);
    if (!p.rgba.empty()) {
      EXPECT_EQ(at(p, c.w / 2, c.h / 2), (Rgb{255, 0, 0})) << c.what;  // the fixtures are red
    }
  }
}

TEST(PastedImage, ChatImageRefusals) {
  Bytes big = fx::png(fx::solid(10, 10));
  big.resize(kMaxBytes + 1);
  // The BMP case puts a 14-byte file header in front of a valid clipboard bitmap. It must be
  // refused here although prepare_clipboard_dib takes the bare form.
  struct Case {
    const char* what;
    Bytes input;
    Kind kind;
  } cases[] = {
      {"empty", {}, Kind::UnsupportedFormat},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, Kind::UnsupportedFormat},
      {"a BMP file", [] { Bytes b = dib({}); b.insert(b.begin(), 14, 0); b[0] = 'B', b[1] = 'M'; return b; }(),
       Kind::UnsupportedFormat},
      {"more than 10 MiB", big, Kind::TooLarge},
      {"side of 8193", fx::png(fx::solid(8193, 2)), Kind::TooManyPixels},
      {"damaged PNG", [] { Bytes b = fx::png(fx::solid(40, 30)); b.resize(b.size() / 2); return b; }(),
       Kind::Unreadable},
  };
  for (const auto& c : cases) {
    auto out = prepare_chat_image(c.input);
    ASSERT_FALSE(out.has_value()) << c.what;
    EXPECT_EQ(out.error().kind, c.kind) << c.what;
  }
  // too_large covers both refusals about size, in bytes and in pixels, and neither of the others.
  EXPECT_TRUE(too_large(ImageError{Kind::TooLarge}));
  EXPECT_TRUE(too_large(ImageError{Kind::TooManyPixels}));
  EXPECT_FALSE(too_large(ImageError{Kind::Unreadable}));
  EXPECT_FALSE(too_large(ImageError{Kind::UnsupportedFormat}));
}

TEST(PastedImage, ClipboardBitmapsKeepTheirPicture) {
  struct Case {
    const char* what;
    DibShape shape;
    // False for the 1-bit form, whose palette has no green, so that dib leaves the right third
    // red.
    bool green_third = true;
  } cases[] = {
      {"24 bits, bottom up", {}},
      {"24 bits, top down", {.height = -24}},
      {"32 bits with a zero alpha byte", {.bits = 32}},
      {"32 bits, masks after a 40-byte header", {.bits = 32, .compression = 3}},
      {"16 bits 5-6-5, masks after a 40-byte header", {.bits = 16, .compression = 3}},
      {"32 bits, masks inside a 124-byte header", {.bits = 32, .compression = 3, .header = 124}},
      {"8 bits with a palette", {.bits = 8}},
      {"1 bit, odd width", {.width = 29, .bits = 1}, false},
      {"wider than high, 8192 wide", {.width = 8192, .height = 3}},
  };
  for (const auto& c : cases) {
    const Bytes input = dib(c.shape);
    auto out = prepare_clipboard_dib(input);
    ASSERT_TRUE(out.has_value()) << c.what << ": " << out.error().text();
    const std::uint32_t w = static_cast<std::uint32_t>(c.shape.width);
    const std::uint32_t h = static_cast<std::uint32_t>(std::abs(c.shape.height));
    // Large bitmaps are reduced like any other picture, so the expected size comes from
    // fitted_size.
    auto [fw, fh] = fitted_size(w, h);
    Picture p = decoded_jpeg(*out, fw, fh, c.what);
    // 8192 x 3 shrinks to a height of 1, where fh - 3 would wrap around; for such flat pictures
    // only the size is checked.
    if (p.rgba.empty() || fh < 8) continue;
    // The samples lie two pixels in from the edges, away from the colour borders that JPEG blurs.
    // At 30 x 24 they are (2, 2), (2, 21) and (27, 2): rows in the wrong order would swap the
    // first two, and a wrong stride or swapped channels would spoil the colours.
    EXPECT_EQ(at(p, 2, 2), (Rgb{255, 0, 0})) << c.what;
    EXPECT_EQ(at(p, 2, fh - 3), (Rgb{0, 0, 255})) << c.what;
    EXPECT_EQ(at(p, fw - 3, 2), (c.green_third ? Rgb{0, 255, 0} : Rgb{255, 0, 0})) << c.what;
  }
}

TEST(PastedImage, ClipboardBitmapRefusals) {
  // Builds a bitmap and then damages it through change. Without a change, the shape itself is what
  // must be refused.
  auto with = [](DibShape s, std::function<void(Bytes&)> change = {}) {
    Bytes b = dib(s);
    if (change) change(b);
    return b;
  };
  // The offsets are those written by dib: 0 header size, 4 width, 8 height, 16 compression. The
  // height of -8193 must be judged by its magnitude. Byte 40 + 16 = 56 is the first stored pixel
  // of the 8-bit form, and its index 200 lies outside a palette of four. Cutting a single byte is
  // enough to leave the last stored row incomplete, and 39 bytes are one short of the smallest
  // header used here.
  struct Case {
    const char* what;
    Bytes input;
    Kind kind;
  } cases[] = {
      {"8193 wide", with({.width = 8193, .height = 2}), Kind::TooManyPixels},
      {"8193 high, top down", with({.width = 2, .height = -8193}), Kind::TooManyPixels},
      {"width 0", with({}, [](Bytes& b) { put32(b, 4, 0); }), Kind::Unreadable},
      {"height 0", with({}, [](Bytes& b) { put32(b, 8, 0); }), Kind::Unreadable},
      {"negative width", with({}, [](Bytes& b) { put32(b, 4, static_cast<std::uint32_t>(-30)); }), Kind::Unreadable},
      {"a 12-byte core header", with({}, [](Bytes& b) { put32(b, 0, 12); }), Kind::Unreadable},
      {"a 125-byte header", with({}, [](Bytes& b) { put32(b, 0, 125); }), Kind::Unreadable},
      {"run-length coded", with({.bits = 8}, [](Bytes& b) { put32(b, 16, 1); }), Kind::Unreadable},
      {"pixels cut short", with({}, [](Bytes& b) { b.resize(b.size() - 1); }), Kind::Unreadable},
      {"palette index beyond the palette", with({.bits = 8}, [](Bytes& b) { b[40 + 16] = 200; }), Kind::Unreadable},
      {"a header only", with({}, [](Bytes& b) { b.resize(40); }), Kind::Unreadable},
      {"shorter than a header", Bytes(39, 0), Kind::Unreadable},
      {"garbage", Bytes(4000, 0xA5), Kind::Unreadable},
  };
  for (const auto& c : cases) {
    auto out = prepare_clipboard_dib(c.input);
    ASSERT_FALSE(out.has_value()) << c.what;
    // The kind decides the test; the text is printed just to show which refusal came instead.
    EXPECT_EQ(out.error().kind, c.kind) << c.what << ": " << out.error().text();
  }
}

}  // namespace
}  // namespace korvan::image
