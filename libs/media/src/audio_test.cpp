/*
 * Shapes each chunk in place, measures it after suppression and derives the talk decision from
 * that level. Only a talking chunk then makes the Opus round trip. Suppressor, codec pair and hold
 * counter carry state across calls, so chunks must arrive in order.
 */
#include "korvan/media/audio_test.hpp"

#include <algorithm>

#include "korvan/media/voice_format.hpp"

namespace korvan::media {

expected<AudioTest, MediaError> AudioTest::create() {
  auto enc = Encoder::create({32000, 10, true});
  KORVAN_TRY(enc);
  auto dec = Decoder::create();
  KORVAN_TRY(dec);
  return AudioTest(std::move(*enc), std::move(*dec));
}

AudioTestStep AudioTest::process(std::vector<float> chunk, const AudioTestSettings& settings, bool echo,
                                 bool has_output, const KeyPressed& pressed) {
  AudioTestStep step;
  // Unlike the send path, the test clamps even at unit gain.
  for (float& s : chunk) s = std::clamp(s * settings.input_gain, -1.0f, 1.0f);
  if (settings.noise_suppression) denoiser_.process(chunk);  // skips lengths not a multiple of 480
  step.level_db = frame_level_db(chunk);

  // Read before the counter changes, so one loud chunk keeps Voice mode talking through exactly 15
  // quiet ones: the counter runs from 15 down to 0, and the sixteenth finds it empty.
  const bool held_before = hold_ > 0;
  const bool voice = step.level_db >= settings.threshold_db;
  if (voice) hold_ = VoiceSender::kHangFrames;
  else if (hold_ > 0) --hold_;

  switch (settings.mode) {
    case TalkMode::Voice: step.talking = voice || held_before; break;
    case TalkMode::PushToTalk: step.talking = key_down(pressed, settings.ptt_key); break;
    case TalkMode::Always: step.talking = true; break;
  }

  if (step.talking && echo && has_output && chunk.size() == kFrameSamples) {
    // A codec failure only leaves the echo unset; level and talking are still reported.
    if (auto packet = encoder_.encode(chunk)) {
      if (auto out = decoder_.decode(*packet, false)) {
        for (float& s : *out) s *= settings.output_volume;
        step.echo = std::move(*out);
      }
    }
  }
  if (++frames_ % 3 == 0) step.level = LevelReading{step.level_db, step.talking, false};
  return step;
}

}  // namespace korvan::media
