#include "korvan/media/voice_send.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "korvan/media/voice_format.hpp"

namespace korvan::media {

bool key_down(const KeyPressed& pressed, std::uint32_t code) {
  return code >= 1 && code <= 254 && pressed && pressed(code);
}

bool combination_down(const KeyPressed& pressed, std::span<const std::uint32_t> codes) {
  if (codes.empty()) return false;
  return std::all_of(codes.begin(), codes.end(), [&](std::uint32_t c) { return key_down(pressed, c); });
}

float frame_level_db(std::span<const float> frame) {
  if (frame.empty()) return -100.0f;
  double sum = 0;
  for (float s : frame) sum += double(s) * double(s);
  const double mean = sum / double(frame.size());
  if (mean <= 1e-10) return -100.0f;
  return static_cast<float>(10.0 * std::log10(mean));
}

void apply_input_gain(std::span<float> frame, float gain) {
  if (frame.empty() || std::fabs(gain - 1.0f) <= std::numeric_limits<float>::epsilon()) return;
  for (float& s : frame) s = std::clamp(s * gain, -1.0f, 1.0f);
}

expected<VoiceSender, MediaError> VoiceSender::create(const EncoderConfig& encoder, float threshold_db) {
  auto enc = Encoder::create(encoder);
  KORVAN_TRY(enc);
  return VoiceSender(std::move(*enc), threshold_db);
}

expected<SendStep, MediaError> VoiceSender::process(std::span<float> frame, const SendSettings& settings,
                                                    const SendContext& context, const KeyPressed& pressed) {
  SendStep step;

  // Toggles act on the edge, so holding a combination flips it once.
  const bool mute_now = combination_down(pressed, settings.mute_keys);
  const bool deaf_now = combination_down(pressed, settings.deaf_keys);
  step.mute_toggled = mute_now && !mute_down_;
  step.deaf_toggled = deaf_now && !deaf_down_;
  mute_down_ = mute_now;
  deaf_down_ = deaf_now;
  const bool self_mute = context.self_mute != step.mute_toggled;
  const bool self_deaf = context.self_deaf != step.deaf_toggled;

  apply_input_gain(frame, settings.input_gain);
  if (settings.noise_suppression && frame.size() % Denoiser::kPiece == 0) denoiser_.process(frame);

  step.level_db = frame_level_db(frame);
  bool voice = false;
  if (step.level_db >= threshold_) {
    hang_ = kHangFrames;
    voice = true;
  } else if (hang_ > 0) {
    --hang_;
    voice = true;
  }

  const bool silenced = self_mute || self_deaf;
  if (context.whisper_target && (context.whisper_held || key_down(pressed, settings.whisper_key))) {
    step.whisper = true;
    step.sending = context.whisper_secured && !silenced;
  } else {
    const bool ready = context.channel_secured && !silenced;
    switch (settings.mode) {
      case TalkMode::Voice: step.sending = voice && ready; break;
      case TalkMode::Always: step.sending = ready; break;
      case TalkMode::PushToTalk:
        step.sending = (context.ptt_held || key_down(pressed, settings.ptt_key)) && ready;
        break;
    }
  }

  // A switch between channel and whisper ends the old spurt before the new one starts.
  if (sent_last_ && !(step.sending && step.whisper == last_whisper_)) step.end_of_talk = last_whisper_;

  if (step.sending) {
    if (frame.size() != kFrameSamples) return unexpected(MediaError::frame_size(frame.size()));
    auto packet = encoder_.encode(frame);
    KORVAN_TRY(packet);
    step.packet = std::move(*packet);
    last_whisper_ = step.whisper;
  }
  sent_last_ = step.sending;

  if (++frame_count_ % 3 == 0) step.level = LevelReading{step.level_db, step.sending, step.sending && last_whisper_};
  return step;
}

}  // namespace korvan::media
