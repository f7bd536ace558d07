/*
 * Exercises the picture pipeline from encoded bytes to a normalised, and finally sealed, result.
 * Most tests walk a table of cases whose inputs come from the fixtures, and name the case in the
 * failure message. Results are judged by decoding them again with check, so encoder and decoder
 * are tested together. Refusals are compared mainly by their text. The sealing test runs prepare
 * and open as a round trip, then opens altered copies of the sealed bytes.
 */
#include "korvan/image/image.hpp"

#include <gtest/gtest.h>

#include "image_fixtures.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/crypto/blob.hpp"

namespace korvan::image {
namespace {

using Kind = ImageError::Kind;
namespace fx = fixtures;

// Bytes of a literal, embedded zeros included.
template <std::size_t N>
Bytes lit(const char (&s)[N]) {
  // N counts the terminating zero, which is left out; zeros inside the literal stay.
  return Bytes(s, s + N - 1);
}

struct Size {
  std::uint32_t w, h;
  friend bool operator==(const Size&, const Size&) = default;
};

// Decodes a normalised result back to find its size.
Size size_of(const Normalised& n) {
  // EXPECT is used because ASSERT can only return from void functions. On failure the 0 x 0 result
  // also fails the caller's comparison.
  auto c = check(n.bytes);
  EXPECT_TRUE(c.has_value());
  return c ? Size{c->picture.width, c->picture.height} : Size{0, 0};
}

// A picture that passes gives "accepted", so a missing refusal shows up as a readable text
// mismatch.
std::string refusal(ByteSpan bytes) {
  auto r = normalise(bytes);
  return r ? std::string("accepted") : r.error().text();
}

// JPEG stays JPEG, while the other formats come out as PNG. The interlaced GIF must give the same
// picture as the plain one.
TEST(Image, EachFormatIsEncodedAnew) {
  const Picture pic = fx::solid(40, 30);
  struct Case {
    const char* what;
    Bytes input;
    const char* type;
  } cases[] = {
      {"PNG", fx::png(pic), "image/png"},
      {"JPEG", fx::jpeg(pic), "image/jpeg"},
      {"GIF", fx::gif(40, 30, {0}), "image/png"},
      {"interlaced GIF", fx::gif(40, 30, {0}, 0, 0, true), "image/png"},
      {"WebP", fx::webp(pic), "image/png"},
  };
  for (const auto& c : cases) {
    auto n = normalise(c.input);
    ASSERT_TRUE(n.has_value()) << c.what << ": " << n.error().text();
    EXPECT_EQ(n->type, c.type) << c.what;
    EXPECT_EQ(size_of(*n), (Size{40, 30})) << c.what;
    auto back = check(n->bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->jpeg, std::string(c.type) == "image/jpeg");
    // The middle pixel keeps its colour (JPEG within its losses).
    const std::uint8_t* px = back->picture.rgba.data() + (15 * 40 + 20) * 4;
    const bool gif = std::string(c.what).find("GIF") != std::string::npos;
    // The GIFs use palette index 0, pure red, while the other inputs carry the default colour of
    // solid.
    const int want_r = gif ? 255 : 200, want_g = gif ? 0 : 40;
    EXPECT_NEAR(px[0], want_r, 6) << c.what;
    EXPECT_NEAR(px[1], want_g, 6) << c.what;
    EXPECT_EQ(px[3], 255) << c.what;
  }
}

TEST(Image, LargePicturesAreReduced) {
  struct Case {
    Size in, out;
  } cases[] = {
      {{2560, 1000}, {2560, 1000}},
      {{4000, 3000}, {2560, 1920}},
      {{2561, 1000}, {2560, 1000}},
      {{1000, 2561}, {1000, 2560}},
      {{8192, 8192}, {2560, 2560}},
      {{8192, 1}, {2560, 1}},
  };
  // The longer side is brought down to 2560 and the other follows: 3000 * 2560 / 4000 = 1920. For
  // 2561 x 1000 the short side works out at 999.6 and must give 1000; for 8192 x 1 it is about 0.3
  // and must still give 1. A picture exactly 2560 wide is left as it is.
  for (const auto& c : cases) {
    auto [w, h] = fitted_size(c.in.w, c.in.h);
    EXPECT_EQ((Size{w, h}), c.out) << c.in.w << "x" << c.in.h;
  }
  struct Pipeline {
    Size in, out;
  } pipeline[] = {{{4000, 3000}, {2560, 1920}}, {{8192, 8192}, {2560, 2560}}, {{2560, 1000}, {2560, 1000}}};
  for (const auto& c : pipeline) {
    // The same sizes now go through decoding and encoding. 8192 is the longest side accepted, and
    // decoded to RGBA such a square takes 256 MiB.
    auto n = normalise(fx::black_png(c.in.w, c.in.h));
    ASSERT_TRUE(n.has_value()) << n.error().text();
    EXPECT_EQ(size_of(*n), c.out) << c.in.w << "x" << c.in.h;
  }
  // One pixel over the limit is enough to force a reduction, and the result must still be a JPEG.
  auto jpeg = normalise(fx::jpeg(fx::solid(2561, 1000)));
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->type, "image/jpeg");
  EXPECT_EQ(size_of(*jpeg), (Size{2560, 1000}));
}

TEST(Image, ResizeKeepsFlatColourAndAveragesEdges) {
  Picture half = fx::solid(4, 2, {0, 0, 0, 255});
  // Only the red channel of the two right columns is raised, so the left half is black and the
  // right half red.
  for (int y = 0; y < 2; ++y)
    for (int x = 2; x < 4; ++x) half.rgba[static_cast<std::size_t>((y * 4 + x) * 4)] = 255;
  Picture small = resize(half, 2, 1);
  // Index 0 is the red of the left output pixel and index 4 that of the right one. The bounds are
  // loose because a filter may mix a little across the edge.
  EXPECT_LT(small.rgba[0], 128);
  EXPECT_GT(small.rgba[4], 128);
  // 301 to 100 is not a whole ratio. The filter weights still have to add up to one at each
  // position, or the flat 200 would drift.
  Picture flat = resize(fx::solid(301, 7), 100, 3);
  for (std::size_t i = 0; i < flat.rgba.size(); i += 4) ASSERT_EQ(flat.rgba[i], 200);
}

TEST(Image, Refusals) {
  Bytes truncated_png = fx::png(fx::solid(64, 64));
  // The header survives the cut, so the refusal has to come from the missing pixel data.
  truncated_png.resize(truncated_png.size() / 2);
  Bytes truncated_header = fx::png(fx::solid(8193, 10));
  // The signature and the IHDR chunk take 33 bytes, so the dimensions are still readable. The
  // refusal must name the size, not the damage.
  truncated_header.resize(40);  // dimensions are there, pixels are not
  Bytes bad_png_signature = {0x89, 'P', 'N', 'G', 0, 0, 0, 0, 1, 2};
  Bytes too_large = fx::png(fx::solid(10, 10));
  // Padding with zeros keeps the PNG header valid, which leaves the length as the reason to
  // refuse.
  too_large.resize(kMaxBytes + 1);
  Bytes truncated_jpeg = fx::jpeg(fx::solid(300, 300));
  truncated_jpeg.resize(truncated_jpeg.size() / 3);
  // A small screen without frames is unreadable, whereas the 9000 x 9000 one in the table must be
  // refused for its size: the screen is checked before a frame is looked for.
  Bytes gif_no_frame = fx::gif(20, 20, {});
  Bytes riff_not_webp = lit("RIFF\x10\0\0\0WAVEfmt ");

  struct Case {
    const char* what;
    Bytes input;
    Kind kind;
  } cases[] = {
      {"empty", {}, Kind::UnsupportedFormat},
      {"two bytes of JPEG", {0xFF, 0xD8}, Kind::UnsupportedFormat},
      {"BMP", lit("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0"), Kind::UnsupportedFormat},
      {"TIFF", lit("II*\0\x08\0\0\0"), Kind::UnsupportedFormat},
      {"text", lit("hello, this is not a picture"), Kind::UnsupportedFormat},
      {"0x89 but not PNG", bad_png_signature, Kind::UnsupportedFormat},
      {"GIF90a", lit("GIF90a\x01\0\x01\0"), Kind::UnsupportedFormat},
      {"RIFF WAVE", riff_not_webp, Kind::UnsupportedFormat},
      {"more than 10 MiB", too_large, Kind::TooLarge},
      {"truncated PNG", truncated_png, Kind::Unreadable},
      {"truncated JPEG", truncated_jpeg, Kind::Unreadable},
      {"PNG signature only", Bytes(bad_png_signature.begin(), bad_png_signature.begin() + 1), Kind::UnsupportedFormat},
      {"GIF without a frame", gif_no_frame, Kind::Unreadable},
      {"GIF screen 0 wide", fx::gif(0, 5, {0}, 1, 5), Kind::Unreadable},
      {"PNG 8193x10", fx::png(fx::solid(8193, 10)), Kind::TooManyPixels},
      {"PNG 10x8193 header only", [] { Bytes b = fx::png(fx::solid(10, 8193)); b.resize(33); return b; }(),
       Kind::TooManyPixels},
      {"PNG 8193x10 header only", truncated_header, Kind::TooManyPixels},
      {"JPEG 8193x8", fx::jpeg(fx::solid(8193, 8)), Kind::TooManyPixels},
      {"GIF screen 8193x1", fx::gif(8193, 1, {0}), Kind::TooManyPixels},
      {"GIF screen 9000x9000 without frames", fx::gif(9000, 9000, {}), Kind::TooManyPixels},
      {"WebP 8193x2", fx::webp(fx::solid(8193, 2)), Kind::TooManyPixels},
  };
  // Texts are compared, not kinds, so two kinds are told apart here only as long as their texts
  // differ.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.input), ImageError{c.kind}.text()) << c.what;
}

TEST(Image, AnimationsGiveTheirFirstFrame) {
  struct Case {
    const char* what;
    Bytes input;
  } cases[] = {
      {"GIF", fx::gif(16, 12, {0, 1, 2})},  // red, then blue and green
      {"WebP", fx::animated_webp({fx::solid(16, 12, {255, 0, 0, 255}), fx::solid(16, 12, {0, 0, 255, 255})})},
  };
  for (const auto& c : cases) {
    auto n = normalise(c.input);
    ASSERT_TRUE(n.has_value()) << c.what << ": " << n.error().text();
    EXPECT_EQ(n->type, "image/png");
    auto back = check(n->bytes).value();
    EXPECT_EQ(back.picture.width, 16u);
    EXPECT_EQ(back.picture.height, 12u);
    // Both inputs begin with a red frame and are written losslessly, so the values can be compared
    // exactly. Red at 255 in every pixel rules out the blue and green frames that follow.
    for (std::size_t i = 0; i < back.picture.rgba.size(); i += 4) {
      ASSERT_EQ(back.picture.rgba[i], 255) << c.what;
      ASSERT_EQ(back.picture.rgba[i + 2], 0) << c.what;
    }
  }
  // A frame smaller than the screen sits on a transparent canvas.
  auto small = check(fx::gif(10, 10, {1}, 4, 4)).value();
  // The frame covers the top left 4 x 4 pixels. The second index, (9 * 10 + 9) * 4 + 3 = 399, is
  // the alpha of the bottom right pixel, outside the frame.
  EXPECT_EQ(small.picture.rgba[3], 255);
  EXPECT_EQ(small.picture.rgba[(9 * 10 + 9) * 4 + 3], 0);
}

TEST(Image, NewEncodingAboveTheLimitIsRefused) {
  Bytes noise = fx::noise_palette_png(3000, 3000);
  // The input itself has to be within the limit, or a refusal would say nothing about the new
  // encoding. That one grows because the palette is gone and the random colours are mixed by the
  // reduction to 2560 x 2560.
  ASSERT_LE(noise.size(), kMaxBytes);
  EXPECT_EQ(refusal(noise), "image is too large (more than 10 MB)");
}

TEST(Image, PrepareAndOpenSealed) {
  std::array<std::uint8_t, 16> id{};
  std::array<std::uint8_t, 32> key{}, other{};
  id.fill(9);
  key.fill(3);
  other.fill(4);
  const Bytes gif = fx::gif(30, 20, {2});
  auto prepared = prepare(to_base64(gif), id, key);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  EXPECT_EQ(prepared->type, "image/png");
  EXPECT_EQ(prepared->blob_id, id);
  EXPECT_EQ(prepared->blob_key, key);
  // These are the normalised PNG bytes, not the GIF that was passed in. Both the sealed length and
  // the opened result are measured against them.
  const Bytes normal = from_base64(prepared->base64).value();
  // Sealing adds 16 bytes, which is why the four-byte text in the table below is announced as 20.
  EXPECT_EQ(prepared->sealed.size(), normal.size() + 16);

  const auto size = static_cast<std::uint32_t>(prepared->sealed.size());
  auto opened = open(size, key, prepared->sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->type, "image/png");
  EXPECT_EQ(from_base64(opened->base64).value(), normal);

  const Bytes& s = prepared->sealed;
  // Each case changes one thing about a blob that opens correctly. A wrong length must be reported
  // as a size mismatch, not as a failed decryption, so it is checked first. The last case decrypts
  // properly and is refused for its content.
  struct Case {
    const char* what;
    std::uint32_t announced;
    std::array<std::uint8_t, 32> key;
    Bytes sealed;
    std::string text;
  } cases[] = {
      {"one byte shorter than announced", size, key, Bytes(s.begin(), s.end() - 1),
       "image does not have the announced size"},
      {"announced larger", size + 1, key, s, "image does not have the announced size"},
      {"wrong key", size, other, s, "decryption failed"},
      {"flipped byte", size, key, [&] { Bytes b = s; b[10] ^= 1; return b; }(), "decryption failed"},
      {"not a picture inside", 20, key, crypto::seal_blob(key, Bytes(4, 'x')).value(), "only PNG, JPEG, GIF or WebP"},
  };
  for (const auto& c : cases) {
    auto r = open(c.announced, c.key, c.sealed);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
  }
  // Text that is not base64 fails before any format is looked for. The next line decodes well and
  // fails only at the format check.
  EXPECT_EQ(prepare("not base64 !", id, key).error().text(), "image cannot be read");
  EXPECT_EQ(prepare(to_base64(as_bytes("plain text here")), id, key).error().text(), "only PNG, JPEG, GIF or WebP");
}

}  // namespace
}  // namespace korvan::image
