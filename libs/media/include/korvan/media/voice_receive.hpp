#pragma once
// The receive half of the voice path: one jitter buffer and decoder per
// remote speaker, and the mixing of one 20 ms frame from all of them with
// per-person volume, ducking under priority speakers and the talking sets.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/media/error.hpp"
#include "korvan/media/jitter_buffer.hpp"
#include "korvan/media/opus.hpp"

namespace korvan::media {

// An opened voice datagram, as the end-to-end layer gives it.
struct ReceivedVoice {
  std::uint32_t sender = 0;
  std::uint16_t sequence = 0;
  bool whisper = false;
  bool end_of_talk = false;  // any kind other than voice
  Bytes payload;
};

struct Speaker {
  JitterBuffer jitter;
  Decoder decoder;
  std::string volume_key;  // the fingerprint text of the sender's identity
  bool whispered = false;
};

// What mixing reads from the session for one frame.
struct MixContext {
  float output_volume = 1.0f;
  const std::map<std::string, float>* volumes = nullptr;  // missing entries count as 1.0
  std::function<bool(std::uint32_t session)> priority;   // priority speaker now
  bool sent_last = false;  // the own voice went out with the latest captured frame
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
};

class VoiceReceiver {
 public:
  static constexpr float kDuckGain = 0.3f;

  // Files the datagram in its sender's buffer, making the speaker on its
  // first datagram with the volume key `key_of_new` gives. Fails only when
  // no decoder can be made. A deafened session does not call it at all.
  expected<void, MediaError> receive(ReceivedVoice voice, std::uint64_t now_ms,
                                     const std::function<std::string()>& key_of_new);

  MixedFrame mix_frame(const MixContext& context);

  void forget(std::uint32_t sender) { speakers_.erase(sender); }
  void forget_all() { speakers_.clear(); }

  const std::unordered_map<std::uint32_t, Speaker>& speakers() const { return speakers_; }
  const TalkingSets& reported() const { return reported_; }

 private:
  std::unordered_map<std::uint32_t, Speaker> speakers_;
  TalkingSets reported_;
};

}  // namespace korvan::media
