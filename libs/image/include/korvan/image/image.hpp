#pragma once
// The chat-picture pipeline: every picture sent or received is checked against
// fixed limits, decoded, reduced when very large and encoded anew as PNG or
// JPEG, so that only fresh encodings reach the user interface. All of it is
// blocking work for a worker thread.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/crypto/error.hpp"

namespace korvan::image {

inline constexpr std::size_t kMaxBytes = 10'485'760;
inline constexpr std::uint32_t kMaxSide = 8192;
inline constexpr std::size_t kMaxDecodeMemory = 536'870'912;
inline constexpr std::uint32_t kLongestSide = 2560;
inline constexpr int kJpegQuality = 88;

struct ImageError {
  enum class Kind { TooLarge, UnsupportedFormat, TooManyPixels, Unreadable, WrongSize, Blob };
  ImageError(Kind k = Kind::Unreadable, crypto::CryptoError why = {}) : kind(k), blob(std::move(why)) {}

  Kind kind;
  crypto::CryptoError blob;  // why sealing or opening failed (Blob)

  std::string text() const;
  friend bool operator==(const ImageError&, const ImageError&) = default;
};

// 8-bit RGBA, rows top to bottom without padding.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba;
};

struct Checked {
  Picture picture;
  bool jpeg = false;  // the source was a JPEG
};

struct Normalised {
  Bytes bytes;
  std::string type;  // "image/png" or "image/jpeg"
  std::uint32_t width = 0, height = 0;
};

expected<Checked, ImageError> check(ByteSpan bytes);
expected<Normalised, ImageError> normalise(ByteSpan bytes);

// The size a picture of width x height gets: longer side at most 2560.
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height);
// Triangle-filter resampling.
Picture resize(const Picture& picture, std::uint32_t width, std::uint32_t height);
// The size that fits into a square of `longest`: both sides scaled by the
// same factor, rounded, never below 1; unchanged when it fits already.
std::pair<std::uint32_t, std::uint32_t> fit_into(std::uint32_t width, std::uint32_t height, std::uint32_t longest);

enum class Encoding : std::uint8_t { Png, Jpeg };
// A fresh file of the picture; JPEG (quality 1 to 100) drops transparency.
expected<Bytes, ImageError> encode(const Picture& picture, Encoding encoding, int quality = kJpegQuality);

// A picture the user pastes, as the chat sends it: PNG, JPEG, GIF or WebP
// in, a JPEG of quality 88 out, reduced to a longest side of 2560.
expected<Bytes, ImageError> prepare_chat_image(ByteSpan bytes);

// The largest clipboard bitmap read at all.
inline constexpr std::size_t kMaxClipboardBitmap = 268'439'552;
// A clipboard bitmap (the bitmap header and its pixels, no file header) as
// prepare_chat_image makes it. TooManyPixels for a side above 8192, else
// every failure is Unreadable.
expected<Bytes, ImageError> prepare_clipboard_dib(ByteSpan dib);
// TooLarge and TooManyPixels: what the page calls too large.
bool too_large(const ImageError& e);

struct Prepared {
  Bytes sealed;        // its length is the size to announce
  std::string base64;  // the normalised picture, for showing it locally
  std::string type;
  std::uint32_t width = 0, height = 0;
  std::array<std::uint8_t, 16> blob_id{};
  std::array<std::uint8_t, 32> blob_key{};
};

struct Opened {
  std::string base64;
  std::string type;
  std::uint32_t width = 0, height = 0;
};

// For sending: Base64 text of the picture in, sealed normalised picture out.
expected<Prepared, ImageError> prepare(std::string_view base64, std::span<const std::uint8_t, 16> blob_id,
                                        std::span<const std::uint8_t, 32> blob_key);
// For showing a received blob.
expected<Opened, ImageError> open(std::uint32_t announced_size, std::span<const std::uint8_t, 32> blob_key,
                                   ByteSpan sealed);

}  // namespace korvan::image
