#pragma once
// The microphone test outside a call, one captured chunk at a time: gain,
// noise suppression, the level meter and the talk decision, and with echo on
// the voice played back after a trip through Opus.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/media/denoiser.hpp"
#include "korvan/media/error.hpp"
#include "korvan/media/opus.hpp"
#include "korvan/media/voice_send.hpp"

namespace korvan::media {

struct AudioTestSettings {
  TalkMode mode = TalkMode::Voice;
  float threshold_db = -45.0f;
  std::uint32_t ptt_key = 0;
  float input_gain = 1.0f;
  float output_volume = 1.0f;
  bool noise_suppression = true;
};

struct AudioTestStep {
  float level_db = -100.0f;
  bool talking = false;
  std::optional<LevelReading> level;        // every third chunk
  std::optional<std::vector<float>> echo;  // samples for the output stream
};

class AudioTest {
 public:
  static expected<AudioTest, MediaError> create();

  // `has_output`: whether an output stream exists to echo into.
  AudioTestStep process(std::vector<float> chunk, const AudioTestSettings& settings, bool echo, bool has_output,
                        const KeyPressed& pressed);

 private:
  AudioTest(Encoder e, Decoder d) : encoder_(std::move(e)), decoder_(std::move(d)) {}

  Encoder encoder_;
  Decoder decoder_;
  Denoiser denoiser_;
  std::uint32_t hold_ = 0;
  std::uint32_t frames_ = 0;
};

}  // namespace korvan::media
