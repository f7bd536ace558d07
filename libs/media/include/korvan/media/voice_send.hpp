#pragma once
// The send half of the voice path, driven one captured frame at a time:
// mute and deafen combinations, input gain, noise suppression, level, voice
// activation and the talk decision, and the Opus packet of a frame to send.
// Sealing and sending stay with the caller.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/media/denoiser.hpp"
#include "korvan/media/error.hpp"
#include "korvan/media/opus.hpp"

namespace korvan::media {

enum class TalkMode { Voice, PushToTalk, Always };

// Whether the system reports a virtual-key code held down.
using KeyPressed = std::function<bool(std::uint32_t code)>;

// Codes 1 to 254 are keys; anything else is never down.
bool key_down(const KeyPressed& pressed, std::uint32_t code);
// A non-empty list whose keys are all down.
bool combination_down(const KeyPressed& pressed, std::span<const std::uint32_t> codes);

// The level of a frame in dBFS: 10 log10 of the mean square, -100 for
// silence (mean square at most 1e-10) and for an empty frame.
float frame_level_db(std::span<const float> frame);

// The audio choices the send path reads on every frame (the threshold is
// the sender's own, set when a new settings record arrives).
struct SendSettings {
  TalkMode mode = TalkMode::Voice;
  std::uint32_t ptt_key = 0;
  std::uint32_t whisper_key = 0;
  std::vector<std::uint32_t> mute_keys;
  std::vector<std::uint32_t> deaf_keys;
  bool noise_suppression = true;
  float input_gain = 1.0f;
};

// What the session knows about this frame, read before it is processed.
struct SendContext {
  bool self_mute = false;
  bool self_deaf = false;
  bool ptt_held = false;      // the page's push-to-talk button
  bool whisper_held = false;  // the page's whisper button
  bool whisper_target = false;  // a whisper channel or session list is set
  bool channel_secured = false;
  bool whisper_secured = false;
};

struct LevelReading {
  float db = -100.0f;
  bool sending = false;
  bool whispering = false;
};

struct SendStep {
  bool mute_toggled = false;  // the caller flips self_mute and announces it
  bool deaf_toggled = false;  // the caller flips self_deaf (dropping speakers when deafening) and announces it
  // Send one end-of-talk datagram first, with this whisper flag.
  std::optional<bool> end_of_talk;
  bool sending = false;
  bool whisper = false;
  std::optional<Bytes> packet;  // the Opus packet to seal and send
  float level_db = -100.0f;
  std::optional<LevelReading> level;  // every third frame
};

class VoiceSender {
 public:
  static constexpr std::uint32_t kHangFrames = 15;

  static expected<VoiceSender, MediaError> create(const EncoderConfig& encoder, float threshold_db);

  // Processes the frame in place. Fails only on a frame that is to be sent
  // but is not 960 samples long, or when the encoder fails.
  expected<SendStep, MediaError> process(std::span<float> frame, const SendSettings& settings,
                                         const SendContext& context, const KeyPressed& pressed);

  // A new threshold arrives with a new settings record.
  void set_threshold(float db) { threshold_ = db; }
  Encoder& encoder() { return encoder_; }

  bool sent_last() const { return sent_last_; }
  bool last_whisper() const { return last_whisper_; }
  std::uint32_t hang() const { return hang_; }

 private:
  explicit VoiceSender(Encoder encoder, float threshold) : encoder_(std::move(encoder)), threshold_(threshold) {}

  Encoder encoder_;
  Denoiser denoiser_;
  float threshold_;
  bool mute_down_ = false;
  bool deaf_down_ = false;
  std::uint32_t hang_ = 0;
  bool sent_last_ = false;
  bool last_whisper_ = false;
  std::uint32_t frame_count_ = 0;
};

// Input gain, clamped to [-1, 1]; a gain of exactly 1 leaves the samples alone.
void apply_input_gain(std::span<float> frame, float gain);

}  // namespace korvan::media
