/*
 * Decides for each captured frame whether it is sent and to whom, and on the receiving side turns
 * the speakers' buffered packets into one mixed frame. Sending takes two steps: decide reads keys
 * and level and shapes the frame in place, then settle records the outcome that the next decide
 * compares against. Receiving fills one jitter buffer per sender, and each mix_frame call takes
 * one playout step from every buffer, so it has to run at the frame rate.
 */
#include "korvan/media/voice_policy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "korvan/media/mixer.hpp"
#include "korvan/media/voice_format.hpp"

namespace korvan::media {

bool key_down(const KeyPressed& pressed, std::uint32_t code) {
  // Codes 0 and 255 and above never count as down, whatever the callback says, and an empty
  // callback means that no key is down.
  return code >= 1 && code <= 254 && pressed && pressed(code);
}

bool combination_down(const KeyPressed& pressed, std::span<const std::uint32_t> codes) {
  // all_of is true for an empty range, so without this check an unset combination would count as
  // held.
  if (codes.empty()) return false;
  return std::all_of(codes.begin(), codes.end(), [&](std::uint32_t c) { return key_down(pressed, c); });
}

float frame_level_db(std::span<const float> frame) {
  if (frame.empty()) return -100.0f;
  double sum = 0;
  for (float s : frame) sum += double(s) * double(s);
  const double mean = sum / double(frame.size());
  // A mean square of 1e-10 is exactly -100 dB, so the floor joins the curve without a jump and
  // log10 never sees 0. A constant 0.1 has a mean square of 0.01 and reads -20 dB.
  if (mean <= 1e-10) return -100.0f;
  return static_cast<float>(10.0 * std::log10(mean));
}

void apply_input_gain(std::span<float> frame, float gain) {
  if (frame.empty() || std::fabs(gain - 1.0f) <= std::numeric_limits<float>::epsilon()) return;
  for (float& s : frame) s = std::clamp(s * gain, -1.0f, 1.0f);
}

TalkStep TalkPolicy::decide(std::span<float> frame, const SendSettings& settings, const SendContext& context,
                            const KeyPressed& pressed) {
  TalkStep step;

  // Toggles act on the edge, so holding a combination flips it once.
  const bool mute_now = combination_down(pressed, settings.mute_keys);
  const bool deaf_now = combination_down(pressed, settings.deaf_keys);
  step.mute_toggled = mute_now && !mute_down_;
  step.deaf_toggled = deaf_now && !deaf_down_;
  mute_down_ = mute_now;
  deaf_down_ = deaf_now;
  // Comparing with != flips the state on a toggle: muted plus a toggle gives false, so the
  // unmuting already applies to this frame.
  const bool self_mute = context.self_mute != step.mute_toggled;
  const bool self_deaf = context.self_deaf != step.deaf_toggled;

  // Gain and noise suppression come before the level is measured, so the voice threshold judges
  // the same signal that is encoded.
  apply_input_gain(frame, settings.input_gain);
  if (settings.noise_suppression && frame.size() % Denoiser::kPiece == 0) denoiser_.process(frame);

  step.level_db = frame_level_db(frame);
  bool voice = false;
  if (step.level_db >= threshold_) {
    // Every loud frame refills the hang time, so the next kHangFrames quiet frames still count as
    // voice and word endings are not cut off.
    hang_ = kHangFrames;
    voice = true;
  } else if (hang_ > 0) {
    --hang_;
    voice = true;
  }

  const bool silenced = self_mute || self_deaf;
  // A whisper key held with a target set takes priority over the talk mode. If the whisper is not
  // secured, nothing is sent; the frame does not fall back to the channel, where others would hear
  // it.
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
  return step;
}

void TalkPolicy::settle(TalkStep& step) {
  // Changes just while sending, so after a pause it still names the kind of spurt that was last
  // sent, which decide needs for end_of_talk.
  if (step.sending) last_whisper_ = step.whisper;
  sent_last_ = step.sending;
  if (++frame_count_ % 3 == 0) step.level = LevelReading{step.level_db, step.sending, step.sending && last_whisper_};
}

expected<Speaker*, MediaError> VoicePlayout::speaker(std::uint32_t sender,
                                                      const std::function<std::string()>& key_of_new) {
  auto it = speakers_.find(sender);
  if (it == speakers_.end()) {
    // The decoder is made before the map entry, so a failure leaves no speaker without one behind.
    auto decoder = make_();
    KORVAN_TRY(decoder);
    it = speakers_.emplace(sender, Speaker{{}, std::move(*decoder), key_of_new ? key_of_new() : std::string{}, false})
             .first;
  }
  return &it->second;
}

expected<void, MediaError> VoicePlayout::receive(ReceivedVoice voice, std::uint64_t now_ms,
                                                 const std::function<std::string()>& key_of_new) {
  auto found = speaker(voice.sender, key_of_new);
  KORVAN_TRY(found);
  Speaker& s = **found;
  s.whispered = voice.whisper;
  if (voice.end_of_talk) {
    s.jitter.end_talk();
  } else {
    s.jitter.push(voice.sequence, std::move(voice.payload), now_ms);
  }
  return {};
}

MixedFrame VoicePlayout::mix_frame(const MixContext& context) {
  struct Decoded {
    std::uint32_t session;
    std::vector<float> samples;
    float gain;
    bool priority;
  };
  std::vector<Decoded> decoded;
  TalkingSets now;

  for (auto& [session, s] : speakers_) {
    Playout p = s.jitter.pop();
    // An idle speaker is left out of the talking set as well as the mix.
    if (p.kind == Playout::Kind::Idle) continue;
    auto out = s.decoder->decode(p);
    if (!out) continue;  // concealment covers the gap on the next frame
    out->resize(kFrameSamples, 0.0f);
    float gain = context.output_volume;
    if (context.volumes) {
      if (auto v = context.volumes->find(s.volume_key); v != context.volumes->end()) gain *= v->second;
    }
    const bool priority = context.priority && context.priority(session);
    now.talking.push_back(session);
    if (s.whispered) now.whispering.push_back(session);
    decoded.push_back({session, std::move(*out), gain, priority});
  }
  if (context.sent_last) now.talking.push_back(context.own_session);

  // With duck_while_sending set, priority speakers lower the others only while this client is
  // sending too.
  const bool may_duck = !context.duck_while_sending || context.sent_last;
  if (may_duck && std::any_of(decoded.begin(), decoded.end(), [](const Decoded& d) { return d.priority; }))
    for (Decoded& d : decoded)
      if (!d.priority) d.gain *= kDuckGain;

  std::sort(now.talking.begin(), now.talking.end());
  // The own session may also be among the decoded speakers, hence the removal of duplicates.
  // Sorting makes the comparison with reported_ independent of map order.
  now.talking.erase(std::unique(now.talking.begin(), now.talking.end()), now.talking.end());
  std::sort(now.whispering.begin(), now.whispering.end());

  MixedFrame frame;
  frame.voices = decoded.size();
  if (now != reported_) {
    reported_ = now;
    frame.talking = std::move(now);
  }
  // Without an output the buffers have still been drained above, so the talking sets stay current
  // and no backlog builds up.
  if (context.has_output) {
    std::vector<MixInput> inputs;
    inputs.reserve(decoded.size());
    for (const Decoded& d : decoded) inputs.push_back({d.samples, d.gain});
    frame.samples = mix(inputs);
  }
  return frame;
}

}  // namespace korvan::media
