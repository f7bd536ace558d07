#include "korvan/media/voice_receive.hpp"

#include <algorithm>

#include "korvan/media/mixer.hpp"
#include "korvan/media/voice_format.hpp"

namespace korvan::media {

expected<void, MediaError> VoiceReceiver::receive(ReceivedVoice voice, std::uint64_t now_ms,
                                                  const std::function<std::string()>& key_of_new) {
  auto it = speakers_.find(voice.sender);
  if (it == speakers_.end()) {
    auto decoder = Decoder::create();
    KORVAN_TRY(decoder);
    it = speakers_.emplace(voice.sender, Speaker{{}, std::move(*decoder), key_of_new ? key_of_new() : std::string{}, false})
             .first;
  }
  Speaker& s = it->second;
  s.whispered = voice.whisper;
  if (voice.end_of_talk) {
    s.jitter.end_talk();
  } else {
    s.jitter.push(voice.sequence, std::move(voice.payload), now_ms);
  }
  return {};
}

MixedFrame VoiceReceiver::mix_frame(const MixContext& context) {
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
    if (p.kind == Playout::Kind::Idle) continue;
    const bool fec = p.kind == Playout::Kind::Fec;
    auto out = s.decoder.decode(p.kind == Playout::Kind::Conceal ? ByteSpan{} : ByteSpan(p.bytes), fec);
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

  if (std::any_of(decoded.begin(), decoded.end(), [](const Decoded& d) { return d.priority; }))
    for (Decoded& d : decoded)
      if (!d.priority) d.gain *= kDuckGain;

  std::sort(now.talking.begin(), now.talking.end());
  now.talking.erase(std::unique(now.talking.begin(), now.talking.end()), now.talking.end());
  std::sort(now.whispering.begin(), now.whispering.end());

  MixedFrame frame;
  if (now != reported_) {
    reported_ = now;
    frame.talking = std::move(now);
  }
  if (context.has_output) {
    std::vector<MixInput> inputs;
    inputs.reserve(decoded.size());
    for (const Decoded& d : decoded) inputs.push_back({d.samples, d.gain});
    frame.samples = mix(inputs);
  }
  return frame;
}

}  // namespace korvan::media
