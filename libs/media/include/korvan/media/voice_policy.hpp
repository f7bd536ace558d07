#pragma once
// The rules of the voice path without its codec, so that the browser core,
// whose Opus is the browser's, runs the same ones. Sending: mute and deafen
// combinations, input gain, noise suppression, level, voice activation and
// the talk decision, PCM in. Receiving: one jitter buffer per remote speaker,
// per-person volume, ducking under priority speakers, the talking sets and
// the mix, PCM out; turning what a buffer plays into PCM is the decoder's.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/media/denoiser.hpp"
#include "korvan/media/error.hpp"
#include "korvan/media/jitter_buffer.hpp"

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

// Input gain, clamped to [-1, 1]; a gain of exactly 1 leaves the samples alone.
void apply_input_gain(std::span<float> frame, float gain);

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

// The talk decision for one frame.
struct TalkStep {
  bool mute_toggled = false;  // the caller flips self_mute and announces it
  bool deaf_toggled = false;  // the caller flips self_deaf (dropping speakers when deafening) and announces it
  // Send one end-of-talk datagram first, with this whisper flag.
  std::optional<bool> end_of_talk;
  bool sending = false;
  bool whisper = false;
  float level_db = -100.0f;
  std::optional<LevelReading> level;  // every third frame
};

class TalkPolicy {
 public:
  static constexpr std::uint32_t kHangFrames = 15;

  explicit TalkPolicy(float threshold_db) : threshold_(threshold_db) {}

  // Processes the frame in place and decides whether it goes out. The frame
  // counts as handled only once `settle` has taken the decision, so a caller
  // that fails to send it leaves the spurt where it was.
  TalkStep decide(std::span<float> frame, const SendSettings& settings, const SendContext& context,
                  const KeyPressed& pressed);
  void settle(TalkStep& step);

  // A new threshold arrives with a new settings record.
  void set_threshold(float db) { threshold_ = db; }

  bool sent_last() const { return sent_last_; }
  bool last_whisper() const { return last_whisper_; }
  std::uint32_t hang() const { return hang_; }

 private:
  Denoiser denoiser_;
  float threshold_;
  bool mute_down_ = false;
  bool deaf_down_ = false;
  std::uint32_t hang_ = 0;
  bool sent_last_ = false;
  bool last_whisper_ = false;
  std::uint32_t frame_count_ = 0;
};

// An opened voice datagram, as the end-to-end layer gives it.
struct ReceivedVoice {
  std::uint32_t sender = 0;
  std::uint16_t sequence = 0;
  bool whisper = false;
  bool end_of_talk = false;  // any kind other than voice
  Bytes payload;
};

// Turns what one speaker's jitter buffer plays into PCM; nothing when the
// frame cannot be made, so that it is left out of the mix.
class FrameDecoder {
 public:
  virtual ~FrameDecoder() = default;
  virtual std::optional<std::vector<float>> decode(const Playout& playout) = 0;
};
using MakeDecoder = std::function<expected<std::unique_ptr<FrameDecoder>, MediaError>()>;

struct Speaker {
  JitterBuffer jitter;
  std::unique_ptr<FrameDecoder> decoder;
  std::string volume_key;  // the fingerprint text of the sender's identity
  bool whispered = false;
};

// What mixing reads from the session for one frame.
struct MixContext {
  float output_volume = 1.0f;
  const std::map<std::string, float>* volumes = nullptr;  // missing entries count as 1.0
  std::function<bool(std::uint32_t session)> priority;   // priority speaker now
  bool sent_last = false;  // the own voice went out with the latest captured frame
  // Others are ducked only while the own voice goes out too.
  bool duck_while_sending = false;
  std::uint32_t own_session = 0;
  bool has_output = true;
};

struct TalkingSets {
  std::vector<std::uint32_t> talking;     // ascending
  std::vector<std::uint32_t> whispering;  // ascending
  bool operator==(const TalkingSets&) const = default;
};

struct MixedFrame {
  std::optional<TalkingSets> talking;     // set when either set changed
  std::optional<std::vector<float>> samples;  // 960 samples for the output stream
  std::size_t voices = 0;  // speakers decoded into this frame
};

class VoicePlayout {
 public:
  static constexpr float kDuckGain = 0.3f;

  explicit VoicePlayout(MakeDecoder make) : make_(std::move(make)) {}

  // The speaker, made with the volume key `key_of_new` gives when it is new.
  // Fails only when no decoder can be made.
  expected<Speaker*, MediaError> speaker(std::uint32_t sender, const std::function<std::string()>& key_of_new);

  // Files the datagram in its sender's buffer. A deafened session does not
  // call it at all.
  expected<void, MediaError> receive(ReceivedVoice voice, std::uint64_t now_ms,
                                     const std::function<std::string()>& key_of_new);

  MixedFrame mix_frame(const MixContext& context);

  void forget(std::uint32_t sender) { speakers_.erase(sender); }
  void forget_all() { speakers_.clear(); }

  const std::map<std::uint32_t, Speaker>& speakers() const { return speakers_; }
  const TalkingSets& reported() const { return reported_; }

 private:
  MakeDecoder make_;
  std::map<std::uint32_t, Speaker> speakers_;
  TalkingSets reported_;
};

}  // namespace korvan::media
