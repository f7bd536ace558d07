/*
 * Joins the codecs, the scaler and the blob encryption into the public calls. check picks a
 * decoder by the leading bytes, and normalise builds on it by shrinking the picture and encoding
 * it again. prepare and open wrap normalise in opposite orders: one normalises and then seals, the
 * other opens the blob and then normalises. Pasted pictures and clipboard bitmaps take separate
 * ways in and meet in to_chat_jpeg. The calls share no state, and a failure at one step is
 * returned before the next one starts.
 */
#include "korvan/image/image.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "codecs.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/crypto/blob.hpp"

namespace korvan::image {
namespace detail {

// The sides are checked before they are multiplied, and in 64 bits, so the product cannot wrap. At
// 8192 by 8192 the output takes 268,435,456 bytes and the same amount is left as the allowance.
expected<std::size_t, ImageError> admit(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return refuse(ImageError::Kind::Unreadable);
  if (width > kMaxSide || height > kMaxSide) return refuse(ImageError::Kind::TooManyPixels);
  const std::uint64_t estimate = width * height * 4;
  if (estimate > kMaxDecodeMemory) return refuse(ImageError::Kind::TooManyPixels);
  return static_cast<std::size_t>(kMaxDecodeMemory - estimate);
}

Bytes pixel_buffer(std::size_t size) {
  Bytes b;
  b.resize(size);
  return b;
}

}  // namespace detail

namespace {

enum class Format { Png, Jpeg, Gif, Webp };

// Goes by the content alone. The three bytes required at the start cover the JPEG test, and the
// longer signatures check their own length before they index. Windows bitmaps are not recognised
// here; they come in through prepare_clipboard_dib.
expected<Format, ImageError> recognise(ByteSpan d) {
  const auto unsupported = detail::refuse(ImageError::Kind::UnsupportedFormat);
  if (d.size() < 3) return unsupported;
  static constexpr std::uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (d.size() >= 8 && d[0] == 0x89) {
    if (std::equal(std::begin(kPng), std::end(kPng), d.begin())) return Format::Png;
    return unsupported;
  }
  if (d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return Format::Jpeg;
  if (d.size() >= 6 && as_chars(d.first(4)) == "GIF8" && (d[4] == '7' || d[4] == '9') && d[5] == 'a')
    return Format::Gif;
  // Bytes 4 to 7 hold the RIFF length, which is not compared.
  if (d.size() >= 12 && as_chars(d.first(4)) == "RIFF" && as_chars(d.subspan(8, 4)) == "WEBP") return Format::Webp;
  return unsupported;
}

// Weights of a triangle filter for one axis, widened by the reduction factor.
struct Taps {
  // Output position i reads count[i] source pixels from first[i] on, with the weights that start
  // at offset[i]. The edges get fewer weights than the middle, hence an offset per position.
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // count[i] weights per output position, back to back
  std::vector<std::size_t> offset;
};

// dst must not be 0, as it divides. For 4 pixels reduced to 2, ratio and support are 2 and the
// first centre is 1.0. Pixels 0, 1 and 2 then weigh 0.75, 0.75 and 0.25, which the division by
// their sum turns into 3/7, 3/7 and 1/7.
Taps taps_for(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  t.first.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  const double ratio = static_cast<double>(src) / dst;
  // Never below 1, so that an enlargement still blends neighbouring pixels instead of finding none
  // within reach.
  const double support = std::max(ratio, 1.0);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * ratio;
    std::int64_t lo = static_cast<std::int64_t>(std::floor(center - support));
    std::int64_t hi = static_cast<std::int64_t>(std::ceil(center + support));
    // The window is cut at the picture's borders, so the pixel loops in resize need no bounds
    // check of their own.
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, src);
    t.offset[i] = t.weights.size();
    double sum = 0;
    std::vector<double> w;
    for (std::int64_t j = lo; j < hi; ++j) {
      double x = std::abs((static_cast<double>(j) + 0.5 - center) / support);
      double v = x < 1.0 ? 1.0 - x : 0.0;
      w.push_back(v);
      sum += v;
    }
    if (sum <= 0) {  // cannot happen for hi > lo, kept for safety of the division
      w.assign(w.size(), 0.0);
      if (!w.empty()) w[0] = 1.0;
      sum = 1.0;
    }
    t.first[i] = static_cast<std::uint32_t>(lo);
    t.count[i] = static_cast<std::uint32_t>(w.size());
    // Weights that add up to 1 keep the brightness, also at the borders where part of the window
    // is missing.
    for (double v : w) t.weights.push_back(static_cast<float>(v / sum));
  }
  return t;
}

inline std::uint8_t clamp_byte(float v) {
  // Written as a negation so that NaN gives 0 too; converting it to an integer would be undefined.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

std::string ImageError::text() const {
  switch (kind) {
    case Kind::TooLarge: return "image is too large (more than 10 MB)";
    case Kind::UnsupportedFormat: return "only PNG, JPEG, GIF or WebP";
    case Kind::TooManyPixels: return "image is too large (more than 8192 pixels)";
    case Kind::Unreadable: return "image cannot be read";
    case Kind::WrongSize: return "image does not have the announced size";
    case Kind::Blob: return blob.text();
  }
  return {};
}

expected<Checked, ImageError> check(ByteSpan bytes) {
  // The size is tested first, so an oversized input costs no decoding.
  if (bytes.size() > kMaxBytes) return detail::refuse(ImageError::Kind::TooLarge);
  auto format = recognise(bytes);
  if (!format) return unexpected(format.error());
  // Starts as a failure and counts as decoded only once a case below has assigned a picture.
  expected<Picture, ImageError> picture = detail::refuse(ImageError::Kind::Unreadable);
  switch (*format) {
    case Format::Png: picture = detail::decode_png(bytes); break;
    case Format::Jpeg: picture = detail::decode_jpeg(bytes); break;
    case Format::Gif: picture = detail::decode_gif(bytes); break;
    case Format::Webp: picture = detail::decode_webp(bytes); break;
  }
  if (!picture) return unexpected(picture.error());
  return Checked{std::move(*picture), *format == Format::Jpeg};
}

// 4000 by 3000 with a longest side of 2560 is scaled by 0.64 to 2560 by 1920. For 8192 by 1 the
// short side would round from 0.31 to 0, so it is raised to 1.
std::pair<std::uint32_t, std::uint32_t> fit_into(std::uint32_t width, std::uint32_t height, std::uint32_t longest) {
  if (std::max(width, height) <= longest) return {width, height};
  const double scale = static_cast<double>(longest) / std::max(width, height);
  auto side = [&](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(v * scale)));
  };
  return {side(width), side(height)};
}

std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height) {
  return fit_into(width, height, kLongestSide);
}

expected<Bytes, ImageError> encode(const Picture& picture, Encoding encoding, int quality) {
  if (encoding == Encoding::Png) return detail::encode_png(picture);
  // A quality out of range is clamped, not refused: 0 becomes 1 and 150 becomes 100.
  return detail::encode_jpeg(picture, std::clamp(quality, 1, 100));
}

// Both target sides must be at least 1, and src.rgba must hold four bytes for each pixel. From
// 4000 by 3000 to 2560 by 1920 the intermediate is 2560 by 3000, or 30,720,000 bytes. Colour and
// alpha are filtered as four independent channels.
Picture resize(const Picture& src, std::uint32_t width, std::uint32_t height) {
  // Horizontal pass into an intermediate of the new width, then vertical.
  const Taps h = taps_for(src.width, width);
  const Taps v = taps_for(src.height, height);
  Bytes mid(std::size_t{width} * src.height * 4);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* row = src.rgba.data() + std::size_t{y} * src.width * 4;
    std::uint8_t* out = mid.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0, a = 0;
      const float* w = h.weights.data() + h.offset[x];
      const std::uint8_t* px = row + std::size_t{h.first[x]} * 4;
      for (std::uint32_t k = 0; k < h.count[x]; ++k, px += 4) {
        r += w[k] * px[0];
        g += w[k] * px[1];
        b += w[k] * px[2];
        a += w[k] * px[3];
      }
      std::uint8_t* o = out + std::size_t{x} * 4;
      o[0] = clamp_byte(r);
      o[1] = clamp_byte(g);
      o[2] = clamp_byte(b);
      o[3] = clamp_byte(a);
    }
  }
  Picture dst;
  dst.width = width;
  dst.height = height;
  dst.rgba.resize(std::size_t{width} * height * 4);
  const std::size_t stride = std::size_t{width} * 4;
  // Sums one output row at a time, so that the source rows are walked in memory order. It has to
  // be cleared for each row, or the previous one would be added in.
  std::vector<float> acc(stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = v.weights.data() + v.offset[y];
    for (std::uint32_t k = 0; k < v.count[y]; ++k) {
      const std::uint8_t* row = mid.data() + std::size_t{v.first[y] + k} * stride;
      for (std::size_t i = 0; i < stride; ++i) acc[i] += w[k] * row[i];
    }
    std::uint8_t* out = dst.rgba.data() + std::size_t{y} * stride;
    for (std::size_t i = 0; i < stride; ++i) out[i] = clamp_byte(acc[i]);
  }
  return dst;
}

expected<Normalised, ImageError> normalise(ByteSpan bytes) {
  auto checked = check(bytes);
  if (!checked) return unexpected(checked.error());
  Picture& pic = checked->picture;
  auto [w, h] = fitted_size(pic.width, pic.height);
  // pic refers into checked, so the size returned at the end is the reduced one.
  if (w != pic.width || h != pic.height) pic = resize(pic, w, h);
  auto encoded = checked->jpeg ? detail::encode_jpeg(pic, kJpegQuality) : detail::encode_png(pic);
  if (!encoded) return unexpected(encoded.error());
  // Checked again because the new encoding can be larger than the input, for instance when a WebP
  // becomes a PNG.
  if (encoded->size() > kMaxBytes) return detail::refuse(ImageError::Kind::TooLarge);
  return Normalised{std::move(*encoded), checked->jpeg ? "image/jpeg" : "image/png", pic.width, pic.height};
}

namespace {

expected<Bytes, ImageError> to_chat_jpeg(Picture pic) {
  auto [w, h] = fitted_size(pic.width, pic.height);
  if (w != pic.width || h != pic.height) pic = resize(pic, w, h);
  auto encoded = detail::encode_jpeg(pic, kJpegQuality);
  if (!encoded) return unexpected(encoded.error());
  if (encoded->size() > kMaxBytes) return detail::refuse(ImageError::Kind::TooLarge);
  return std::move(*encoded);
}

// Does not check bounds: at + 4 must lie within d. The 40-byte minimum in prepare_clipboard_dib
// covers its reads, the last of which starts at 32.
std::uint32_t dib_u32(ByteSpan d, std::size_t at) {
  return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
         std::uint32_t{d[at + 3]} << 24;
}

}  // namespace

expected<Bytes, ImageError> prepare_chat_image(ByteSpan bytes) {
  auto checked = check(bytes);
  if (!checked) return unexpected(checked.error());
  return to_chat_jpeg(std::move(checked->picture));
}

bool too_large(const ImageError& e) {
  return e.kind == ImageError::Kind::TooLarge || e.kind == ImageError::Kind::TooManyPixels;
}

// Puts a 14-byte file header in front of the bitmap, so that decode_bmp can read it like a file.
expected<Bytes, ImageError> prepare_clipboard_dib(ByteSpan dib) {
  const auto unreadable = detail::refuse(ImageError::Kind::Unreadable);
  if (dib.size() < 40 || dib.size() > kMaxClipboardBitmap) return unreadable;
  const std::uint32_t header = dib_u32(dib, 0);
  if (header < 40 || header > 124) return unreadable;
  // Both sides are signed. A negative height means rows stored top to bottom and is accepted; a
  // negative width within the limit is left for decode_bmp to refuse.
  const std::int64_t w = static_cast<std::int32_t>(dib_u32(dib, 4));
  const std::int64_t h = static_cast<std::int32_t>(dib_u32(dib, 8));
  if (w == 0 || h == 0) return unreadable;
  if (w > kMaxSide || w < -std::int64_t{kMaxSide} || h > kMaxSide || h < -std::int64_t{kMaxSide})
    return detail::refuse(ImageError::Kind::TooManyPixels);
  // The bit count has two bytes; the upper half read here already belongs to the compression
  // field.
  const std::uint32_t bits = dib_u32(dib, 14) & 0xFFFF;
  const std::uint32_t compression = dib_u32(dib, 16);
  const std::uint32_t used = dib_u32(dib, 32);
  // Where the pixels start: after the header, the masks that follow a
  // 40-byte header and the palette.
  std::uint64_t offset = 14 + std::uint64_t{header};
  // Longer headers contain the masks, so nothing is added for them. A 40-byte header with
  // compression 3 and no palette puts the pixels at 14 + 40 + 12 = 66.
  if (header == 40 && compression == 3) offset += 12;
  if (header == 40 && compression == 6) offset += 16;
  // A palette can be stored above 8 bits as well and has to be skipped. With 8 bits and no count
  // given there are 256 entries, so the pixels start at 14 + 40 + 1024 = 1078.
  const std::uint64_t entries = used ? used : bits <= 8 ? std::uint64_t{1} << bits : 0;
  offset += 4 * entries;
  // offset has 64 bits, so a huge palette count cannot wrap round to a small value. This also
  // catches a header longer than the data, and it makes the cast to 32 bits below lossless.
  if (offset > 14 + dib.size()) return unreadable;
  Bytes file(14 + dib.size());
  const std::uint32_t file_size = static_cast<std::uint32_t>(file.size());
  const std::uint32_t at = static_cast<std::uint32_t>(offset);
  const std::uint8_t head[14] = {'B',
                                 'M',
                                 static_cast<std::uint8_t>(file_size),
                                 static_cast<std::uint8_t>(file_size >> 8),
                                 static_cast<std::uint8_t>(file_size >> 16),
                                 static_cast<std::uint8_t>(file_size >> 24),
                                 0,
                                 0,
                                 0,
                                 0,
                                 static_cast<std::uint8_t>(at),
                                 static_cast<std::uint8_t>(at >> 8),
                                 static_cast<std::uint8_t>(at >> 16),
                                 static_cast<std::uint8_t>(at >> 24)};
  std::copy(std::begin(head), std::end(head), file.begin());
  std::copy(dib.begin(), dib.end(), file.begin() + 14);
  auto picture = detail::decode_bmp(file);
  if (!picture) {
    if (picture.error().kind == ImageError::Kind::TooManyPixels) return unexpected(picture.error());
    return unreadable;
  }
  // A PNG between the two would be lossless: the bitmap goes to the JPEG
  // step directly, without a PNG's 10 MB limit on a large screenshot.
  return to_chat_jpeg(std::move(*picture));
}

// The sealed blob and the Base64 text come from the same normalised bytes, so sender and receiver
// start from the same picture. blob_id plays no part in the sealing and is just handed on with the
// key.
expected<Prepared, ImageError> prepare(std::string_view base64, std::span<const std::uint8_t, 16> blob_id,
                                       std::span<const std::uint8_t, 32> blob_key) {
  auto raw = from_base64(base64);
  if (!raw) return detail::refuse(ImageError::Kind::Unreadable);
  auto normal = normalise(*raw);
  if (!normal) return unexpected(normal.error());
  auto sealed = crypto::seal_blob(blob_key, normal->bytes);
  if (!sealed) return unexpected(ImageError{ImageError::Kind::Blob, sealed.error()});
  Prepared out;
  out.sealed = std::move(*sealed);
  out.base64 = to_base64(normal->bytes);
  out.type = std::move(normal->type);
  out.width = normal->width;
  out.height = normal->height;
  std::copy(blob_id.begin(), blob_id.end(), out.blob_id.begin());
  std::copy(blob_key.begin(), blob_key.end(), out.blob_key.begin());
  return out;
}

expected<Opened, ImageError> open(std::uint32_t announced_size, std::span<const std::uint8_t, 32> blob_key,
                                  ByteSpan sealed) {
  // The announced size is that of the sealed blob, not of the picture inside, and is compared
  // before any decryption.
  if (sealed.size() != announced_size) return detail::refuse(ImageError::Kind::WrongSize);
  auto plain = crypto::open_blob(blob_key, sealed);
  if (!plain) return unexpected(ImageError{ImageError::Kind::Blob, plain.error()});
  // Decrypted content passes the same limits and new encoding as a local picture, so type and
  // dimensions are determined here.
  auto normal = normalise(*plain);
  if (!normal) return unexpected(normal.error());
  return Opened{to_base64(normal->bytes), std::move(normal->type), normal->width, normal->height};
}

}  // namespace korvan::image
