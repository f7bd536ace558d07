#include "korvan/server/ai/vision.hpp"

#include <algorithm>

#include "korvan/crypto/blob.hpp"

namespace korvan::vision {
namespace {

using Kind = image::ImageError::Kind;

unexpected<image::ImageError> refuse(Kind kind) { return unexpected(image::ImageError{kind}); }

image::Picture fit(const image::Picture& picture, std::uint32_t longest) {
  auto [w, h] = image::fit_into(picture.width, picture.height, longest);
  if (w == picture.width && h == picture.height) return picture;
  return image::resize(picture, w, h);
}

}  // namespace

void DecodeGate::enter() {
  std::unique_lock lock(m_);
  ++waiting_;
  free_.wait(lock, [&] { return busy_ < kAtOnce; });
  --waiting_;
  ++busy_;
}

void DecodeGate::leave() {
  {
    std::lock_guard lock(m_);
    --busy_;
  }
  free_.notify_one();
}

expected<image::Checked, image::ImageError> decode(ByteSpan opened) {
  if (opened.empty() || opened.size() > image::kMaxBytes) return refuse(Kind::TooLarge);
  // The decoders read the size from the header and refuse it before any
  // pixel is decoded, and keep within the decoding memory cap.
  return image::check(opened);
}

expected<PreparedPicture, image::ImageError> encode(const image::Picture& picture, image::Encoding encoding,
                                                     int quality) {
  auto bytes = image::encode(picture, encoding, quality);
  if (!bytes) return unexpected(bytes.error());
  return PreparedPicture{std::move(*bytes), encoding == image::Encoding::Jpeg ? "image/jpeg" : "image/png"};
}

expected<PreparedPicture, image::ImageError> prepare(ByteSpan opened, std::uint32_t longest, std::size_t byte_limit) {
  longest = std::clamp<std::uint32_t>(longest, 16, 2560);
  auto decoded = decode(opened);
  if (!decoded) return unexpected(decoded.error());
  image::Picture picture = fit(decoded->picture, longest);
  auto first = decoded->jpeg ? vision::encode(picture, image::Encoding::Jpeg, 88) : vision::encode(picture, image::Encoding::Png, 0);
  if (!first) return unexpected(first.error());
  if (first->bytes.size() <= byte_limit) return first;
  for (;;) {
    for (int quality : {80, 65, 50}) {
      auto jpeg = vision::encode(picture, image::Encoding::Jpeg, quality);
      if (!jpeg) return unexpected(jpeg.error());
      if (jpeg->bytes.size() <= byte_limit) return jpeg;
    }
    const std::uint32_t side = std::max(picture.width, picture.height);
    if (side < 128) return refuse(Kind::TooLarge);
    picture = fit(picture, side / 2);
  }
}

expected<PreparedPicture, server::Error> check_image(std::span<const std::uint8_t, 32> key, ByteSpan sealed,
                                                      std::uint32_t announced_size, DecodeGate& gate) {
  using server::Error;
  if (sealed.size() != announced_size) return unexpected(Error::refused(image::ImageError{Kind::WrongSize}.text()));
  auto opened = crypto::open_blob(key, sealed);
  if (!opened) return unexpected(Error::refused(opened.error().text()));
  DecodeGate::Pass pass(gate);
  auto prepared = prepare(*opened, kLongestSide, kByteLimit);
  if (!prepared) return unexpected(Error::refused(prepared.error().text()));
  return std::move(*prepared);
}

}  // namespace korvan::vision
