/*
 * Wraps the libopus encoder and decoder for mono voice frames of a fixed length, turning negative
 * libopus codes into MediaError values. Creating an encoder applies a full set of controls, while
 * a later rate change touches just the bitrate and the expected loss. Both wrappers hold codec
 * state that carries over from frame to frame, so each stream needs its own instance and its
 * frames in order.
 */
#include "korvan/media/opus.hpp"

#include <opus.h>

#include <algorithm>
#include <limits>

namespace korvan::media {
namespace {

constexpr int kChannels = 1;

struct Control {
  const char* name;
  int request;
  opus_int32 value;
};

// Applies the controls in order; the first refusal names its request.
expected<void, MediaError> apply(OpusEncoder* enc, std::span<const Control> controls) {
  for (const Control& c : controls) {
    // The value goes through as a plain opus_int32, which is what the
    // request macros of libopus pass as well.
    const int rc = opus_encoder_ctl(enc, c.request, c.value);
    if (rc < 0) return unexpected(MediaError::opus(c.name, rc));
  }
  return {};
}

// Expands to two initialisers, the text for the error message and the request number, so that the
// two cannot drift apart.
#define KORVAN_CTL(req) "opus_encoder_ctl(ffi :: " #req ")", req

opus_int32 get(OpusEncoder* enc, int request) {
  // A refused request leaves this at 0, so the getters report 0 rather than an error.
  opus_int32 v = 0;
  opus_encoder_ctl(enc, request, &v);
  return v;
}

}  // namespace

void Encoder::Free::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
void Decoder::Free::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

expected<Encoder, MediaError> Encoder::create(const EncoderConfig& config) {
  int err = OPUS_OK;
  OpusEncoder* raw = opus_encoder_create(static_cast<opus_int32>(kSampleRate), kChannels, OPUS_APPLICATION_VOIP, &err);
  if (err < 0 || raw == nullptr) {
    if (raw) opus_encoder_destroy(raw);
    // A null state without an error code is reported as an allocation failure, so the caller never
    // gets a success code inside an error.
    return unexpected(MediaError::opus("opus_encoder_create", err < 0 ? err : OPUS_ALLOC_FAIL));
  }
  Encoder encoder(raw);  // frees the state on every failure below
  // Bitrate and loss are clamped first, so a configured 200000 becomes 128000 instead of being
  // refused by libopus.
  const Control controls[] = {
      {KORVAN_CTL(OPUS_SET_BITRATE_REQUEST), std::clamp<opus_int32>(config.bitrate, 6000, 128000)},
      {KORVAN_CTL(OPUS_SET_VBR_REQUEST), 1},
      {KORVAN_CTL(OPUS_SET_INBAND_FEC_REQUEST), 1},
      {KORVAN_CTL(OPUS_SET_PACKET_LOSS_PERC_REQUEST), std::clamp<opus_int32>(config.loss_percent, 0, 100)},
      {KORVAN_CTL(OPUS_SET_DTX_REQUEST), config.dtx ? 1 : 0},
      {KORVAN_CTL(OPUS_SET_SIGNAL_REQUEST), OPUS_SIGNAL_VOICE},
      {KORVAN_CTL(OPUS_SET_COMPLEXITY_REQUEST), 9},
  };
  KORVAN_TRY(apply(raw, controls));
  return encoder;
}

expected<Bytes, MediaError> Encoder::encode(std::span<const float> frame) {
  if (frame.size() != kFrameSamples) return unexpected(MediaError::frame_size(frame.size()));
  // The buffer starts at the largest packet size, which libopus takes as its limit, and shrinks to
  // the bytes written.
  Bytes packet(kMaxPacketBytes);
  const opus_int32 n = opus_encode_float(enc_.get(), frame.data(), static_cast<int>(kFrameSamples), packet.data(),
                                         static_cast<opus_int32>(packet.size()));
  if (n < 0) return unexpected(MediaError::opus("opus_encode_float", n));
  packet.resize(static_cast<std::size_t>(n));
  return packet;
}

expected<void, MediaError> Encoder::set_rate(SaverMode mode, bool auto_engaged) {
  const bool saver = saver_in_effect(mode, auto_engaged);
  // These pairs match initial_encoder_config, so an encoder created with saving on and one
  // switched later run at the same rate. FEC, DTX and complexity keep the values set at creation.
  const Control controls[] = {
      {KORVAN_CTL(OPUS_SET_BITRATE_REQUEST), saver ? 12000 : 32000},
      {KORVAN_CTL(OPUS_SET_PACKET_LOSS_PERC_REQUEST), saver ? 25 : 10},
  };
  return apply(enc_.get(), controls);
}

#undef KORVAN_CTL

std::int32_t Encoder::bitrate() const { return get(enc_.get(), OPUS_GET_BITRATE_REQUEST); }
std::int32_t Encoder::loss_percent() const { return get(enc_.get(), OPUS_GET_PACKET_LOSS_PERC_REQUEST); }
std::int32_t Encoder::lookahead() const { return get(enc_.get(), OPUS_GET_LOOKAHEAD_REQUEST); }
bool Encoder::dtx() const { return get(enc_.get(), OPUS_GET_DTX_REQUEST) != 0; }

expected<Decoder, MediaError> Decoder::create() {
  int err = OPUS_OK;
  OpusDecoder* raw = opus_decoder_create(static_cast<opus_int32>(kSampleRate), kChannels, &err);
  if (err < 0 || raw == nullptr) {
    if (raw) opus_decoder_destroy(raw);
    return unexpected(MediaError::opus("opus_decoder_create", err < 0 ? err : OPUS_ALLOC_FAIL));
  }
  return Decoder(raw);
}

expected<std::vector<float>, MediaError> Decoder::decode(ByteSpan packet, bool fec) {
  // libopus takes the length as a 32-bit int; a longer packet is refused
  // as libopus refuses any packet it cannot take.
  if (packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max()))
    return unexpected(MediaError::opus("opus_decode_float", OPUS_BAD_ARG));
  // Has the full frame length from the start, so if libopus writes fewer samples the rest stays
  // silent and callers still get a whole frame.
  std::vector<float> out(kFrameSamples, 0.0f);
  // A null pointer asks libopus to conceal a lost frame from its past state. With fec set, the
  // packet is the one after the gap, and the lost frame is rebuilt from the redundancy it carries.
  const unsigned char* data = packet.empty() ? nullptr : packet.data();
  const int n = opus_decode_float(dec_.get(), data, static_cast<opus_int32>(packet.size()), out.data(),
                                  static_cast<int>(kFrameSamples / kChannels), fec ? 1 : 0);
  if (n < 0) return unexpected(MediaError::opus("opus_decode_float", n));
  return out;
}

}  // namespace korvan::media
