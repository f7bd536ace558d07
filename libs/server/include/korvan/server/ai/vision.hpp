#pragma once
// Pictures for the AI service: a sealed chat picture is opened, checked and
// turned into a file the service takes (longer side at most 1568 pixels, at
// most 3,500,000 bytes, JPEG or PNG). All of it blocks; it runs on a worker.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/image/image.hpp"
#include "korvan/server/ai/provider.hpp"
#include "korvan/server/records/error.hpp"

namespace korvan::vision {

inline constexpr std::uint32_t kLongestSide = 1568;
inline constexpr std::size_t kByteLimit = 3'500'000;

using PreparedPicture = provider::Picture;

// Lets at most two pictures be decoded at once; one per server.
class DecodeGate {
 public:
  static constexpr int kAtOnce = 2;
  class Pass {
   public:
    explicit Pass(DecodeGate& gate) : gate_(gate) { gate_.enter(); }
    ~Pass() { gate_.leave(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    DecodeGate& gate_;
  };
  int busy() const {
    std::lock_guard lock(m_);
    return busy_;
  }
  int waiting() const {
    std::lock_guard lock(m_);
    return waiting_;
  }

 private:
  void enter();
  void leave();
  mutable std::mutex m_;
  std::condition_variable free_;
  int busy_ = 0;
  int waiting_ = 0;
};

// The picture and whether it came as JPEG.
expected<image::Checked, image::ImageError> decode(ByteSpan opened);
// `longest` is clamped to 16..2560 first.
expected<PreparedPicture, image::ImageError> prepare(ByteSpan opened, std::uint32_t longest, std::size_t byte_limit);
expected<PreparedPicture, image::ImageError> encode(const image::Picture& picture, image::Encoding encoding,
                                                     int quality);
// Opens the sealed blob and prepares it; the error's text is for the log.
expected<PreparedPicture, server::Error> check_image(std::span<const std::uint8_t, 32> key, ByteSpan sealed,
                                                      std::uint32_t announced_size, DecodeGate& gate);

// Drops, from a picture cache, the pictures put more than 600 s ago and the
// expected marks more than 60 s old (one exactly at the limit stays).
// `pictures` maps to entries with `put_at`, `expected` to their times.
template <class Pictures, class Expected>
void prune(Pictures& pictures, Expected& expected, std::uint64_t now) {
  std::erase_if(pictures, [&](const auto& e) { return now > e.second.put_at && now - e.second.put_at > 600; });
  std::erase_if(expected, [&](const auto& e) { return now > e.second && now - e.second > 60; });
}

}  // namespace korvan::vision
