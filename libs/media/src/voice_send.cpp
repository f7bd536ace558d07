/*
 * Runs a captured frame through the talk policy and encodes it if the policy says to send.
 */
#include "korvan/media/voice_send.hpp"

#include "korvan/media/voice_format.hpp"

namespace korvan::media {

expected<VoiceSender, MediaError> VoiceSender::create(const EncoderConfig& encoder, float threshold_db) {
  auto enc = Encoder::create(encoder);
  KORVAN_TRY(enc);
  return VoiceSender(std::move(*enc), threshold_db);
}

expected<SendStep, MediaError> VoiceSender::process(std::span<float> frame, const SendSettings& settings,
                                                    const SendContext& context, const KeyPressed& pressed) {
  SendStep step;
  static_cast<TalkStep&>(step) = policy_.decide(frame, settings, context, pressed);
  if (step.sending) {
    if (frame.size() != kFrameSamples) return unexpected(MediaError::frame_size(frame.size()));
    auto packet = encoder_.encode(frame);
    KORVAN_TRY(packet);
    step.packet = std::move(*packet);
  }
  // Reached only when nothing failed: after an encoding error the policy still remembers the last
  // frame that was settled, though decide has already moved its key and hang state on.
  policy_.settle(step);
  return step;
}

}  // namespace korvan::media
