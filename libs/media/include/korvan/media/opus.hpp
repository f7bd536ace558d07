#pragma once
// The Opus layer: one encoder per voice session, one decoder per remote
// speaker. Settings, frame and packet sizes are fixed here.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/media/error.hpp"
#include "korvan/media/voice_format.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace korvan::media {

struct EncoderConfig {
  std::int32_t bitrate = 32000;      // bit/s, clamped to 6000..128000
  std::int32_t loss_percent = 10;    // expected packet loss, clamped to 0..100
  bool dtx = true;
};

// The user's bandwidth-saver setting.
enum class SaverMode { Auto, On, Off };

// Whether the saver lowers the rate: always under On, under Auto only while
// it has engaged itself.
constexpr bool saver_in_effect(SaverMode mode, bool auto_engaged) {
  return mode == SaverMode::On || (mode == SaverMode::Auto && auto_engaged);
}

class Encoder {
 public:
  static expected<Encoder, MediaError> create(const EncoderConfig& config);

  // One 960-sample frame in, one packet of at most 400 bytes out.
  expected<Bytes, MediaError> encode(std::span<const float> frame);

  // Retunes the running encoder for the saver: 12000 bit/s and 25 % loss
  // while it is in effect, else 32000 bit/s and 10 %.
  expected<void, MediaError> set_rate(SaverMode mode, bool auto_engaged);

  // What libopus reports it is running with.
  std::int32_t bitrate() const;
  std::int32_t loss_percent() const;
  bool dtx() const;
  // Samples of look-ahead the encoder adds to the path's delay.
  std::int32_t lookahead() const;

 private:
  struct Free {
    void operator()(OpusEncoder* e) const;
  };
  explicit Encoder(OpusEncoder* e) : enc_(e) {}
  std::unique_ptr<OpusEncoder, Free> enc_;
};

class Decoder {
 public:
  static expected<Decoder, MediaError> create();

  // Always exactly 960 samples on success. An empty packet conceals one lost
  // frame; `fec` decodes the previous frame's redundant copy from `packet`.
  expected<std::vector<float>, MediaError> decode(ByteSpan packet, bool fec);

 private:
  struct Free {
    void operator()(OpusDecoder* d) const;
  };
  explicit Decoder(OpusDecoder* d) : dec_(d) {}
  std::unique_ptr<OpusDecoder, Free> dec_;
};

}  // namespace korvan::media
