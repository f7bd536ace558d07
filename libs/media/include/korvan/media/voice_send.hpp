#pragma once
// The send half of the voice path, driven one captured frame at a time: the
// talk decision of TalkPolicy and the Opus packet of a frame to send.
// Sealing and sending stay with the caller.
#include <optional>
#include <span>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/media/error.hpp"
#include "korvan/media/opus.hpp"
#include "korvan/media/voice_policy.hpp"

namespace korvan::media {

struct SendStep : TalkStep {
  std::optional<Bytes> packet;  // the Opus packet to seal and send
};

class VoiceSender {
 public:
  static constexpr std::uint32_t kHangFrames = TalkPolicy::kHangFrames;

  static expected<VoiceSender, MediaError> create(const EncoderConfig& encoder, float threshold_db);

  // Processes the frame in place. Fails only on a frame that is to be sent
  // but is not 960 samples long, or when the encoder fails.
  expected<SendStep, MediaError> process(std::span<float> frame, const SendSettings& settings,
                                         const SendContext& context, const KeyPressed& pressed);

  // A new threshold arrives with a new settings record.
  void set_threshold(float db) { policy_.set_threshold(db); }
  Encoder& encoder() { return encoder_; }

  bool sent_last() const { return policy_.sent_last(); }
  bool last_whisper() const { return policy_.last_whisper(); }
  std::uint32_t hang() const { return policy_.hang(); }

 private:
  explicit VoiceSender(Encoder encoder, float threshold) : encoder_(std::move(encoder)), policy_(threshold) {}

  Encoder encoder_;
  TalkPolicy policy_;
};

}  // namespace korvan::media
