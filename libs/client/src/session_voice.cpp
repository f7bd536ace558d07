/*
 * Joins the audio devices, the voice sender and receiver, and the end-to-end session of one call.
 * Captured frames pass through the sender, are sealed by the session and leave as datagrams;
 * incoming datagrams are opened, given to the receiver and later mixed into the output. Mixing is
 * asked for either by the output's low-water notice or by a tick, which looks at how long ago the
 * last notice came. Sender and receiver errors are returned as an End, while a device that fails
 * to open is reported as an event and the call goes on.
 */
#include "session_voice.hpp"

#include "korvan/media/capture_chunks.hpp"
#include "korvan/media/mixer.hpp"
#include "korvan/proto/rights.hpp"

namespace korvan::client::detail {

namespace {

// The cast carries the number over, so both enums must give the same number to the same mode.
media::SaverMode saver_mode(Saver s) { return static_cast<media::SaverMode>(s); }

End failed(const media::MediaError& e) { return End{EndReason::failed, e.text()}; }

}  // namespace

// The threshold is not part of this, as create() and apply() set it. These values are read again
// for every captured frame, so a new key or gain needs no step in apply().
media::SendSettings send_settings(const Audio& a) {
  media::SendSettings s;
  s.mode = static_cast<media::TalkMode>(a.mode);
  s.ptt_key = a.ptt_key;
  s.whisper_key = a.whisper_key;
  s.mute_keys = a.mute_keys;
  s.deaf_keys = a.deaf_keys;
  s.noise_suppression = a.noise_suppression;
  s.input_gain = a.input_gain;
  return s;
}

expected<Voice, End> Voice::create(const Audio& audio, std::shared_ptr<platform::AudioBackend> backend,
                                   std::shared_ptr<platform::KeyState> keys, std::shared_ptr<SessionProbe> probe) {
  auto sender = media::VoiceSender::create(media::initial_encoder_config(saver_mode(audio.saver)), audio.threshold_db);
  if (!sender) return unexpected(failed(sender.error()));
  return Voice(std::move(*sender), saver_mode(audio.saver), std::move(backend), std::move(keys), std::move(probe));
}

bool Voice::may_send(ByteSpan datagram) const { return !probe_ || probe_->send_voice(datagram); }

// Input and output are opened independently, so a missing microphone still leaves playback
// working. Without a backend nothing opens and no error is emitted.
void Voice::open(const Audio& audio, platform::CaptureSink capture, std::function<void()> notify,
                 const EventSink& emit) {
  if (!backend_) return;
  const platform::CaptureConverter chunks = [capture = std::move(capture)](std::uint32_t rate, std::uint16_t channels)
      -> expected<platform::CaptureData, platform::PlatformError> {
    auto chunked = media::chunking_capture(rate, channels, capture);
    if (!chunked) return unexpected(platform::PlatformError::audio(chunked.error().text()));
    return platform::CaptureData(std::move(*chunked));
  };
  if (auto in = platform::open_input(*backend_, audio.input, chunks)) {
    input_.emplace(std::move(*in));
  } else {
    emit(ev::AudioError{AudioDevice::input, in.error().text()});
  }
  if (auto out = platform::open_output(*backend_, audio.output)) {
    output_.emplace(std::move(*out));
    output_->set_low_water(std::move(notify));
  } else {
    emit(ev::AudioError{AudioDevice::output, out.error().text()});
  }
}

void Voice::close() {
  input_.reset();
  output_.reset();
}

std::optional<End> Voice::on_capture(std::vector<float> frame, const Audio& audio, e2e::Session& s, ViewState& view,
                                     const Link& link, const EventSink& emit) {
  media::SendContext ctx;
  ctx.self_mute = view.self_mute;
  ctx.self_deaf = view.self_deaf;
  ctx.ptt_held = view.ptt_held;
  ctx.whisper_held = view.whisper_held;
  ctx.whisper_target = !view.whisper_channels.empty() || !view.whisper_sessions.empty();
  ctx.channel_secured = s.channel_secured();
  ctx.whisper_secured = s.whisper_secured(e2e::kPushToWhisperTarget);
  const media::KeyPressed pressed = [this](std::uint32_t code) { return keys_ && keys_->pressed(code); };

  auto step = sender_.process(frame, send_settings(audio), ctx, pressed);
  if (!step) return failed(step.error());

  if (step->mute_toggled) {
    view.self_mute = !view.self_mute;
    s.send_self_state(view.self_mute || view.self_deaf, view.self_deaf);
    view.view_dirty = true;
  }
  if (step->deaf_toggled) {
    // Done only on going deaf: on_datagram() ignores voice from then on, so what the receiver
    // holds would go stale.
    if (!view.self_deaf) receiver_.forget_all();
    view.self_deaf = !view.self_deaf;
    // Deaf is announced as muted too: self_mute false with self_deaf true sends (true, true). The
    // local self_mute keeps its own value, so lifting deaf restores it.
    s.send_self_state(view.self_mute || view.self_deaf, view.self_deaf);
    view.view_dirty = true;
  }
  // The presence of end_of_talk says that a talk ended, its value whether it was a whisper. A
  // present false therefore still sends the marker, with id 0.
  auto whisper_id = [](bool whisper) { return whisper ? e2e::kPushToWhisperTarget : std::uint8_t{0}; };
  // Single datagrams that cannot be sealed or sent are dropped; the listeners conceal them.
  if (step->end_of_talk)
    if (auto d = s.seal_voice(static_cast<std::uint8_t>(e2e::VoiceKind::EndOfTalk), {}, whisper_id(*step->end_of_talk));
        d && may_send(*d))
      (void)link::send_datagram(link, *d);
  if (step->packet)
    if (auto d = s.seal_voice(static_cast<std::uint8_t>(e2e::VoiceKind::Opus), *step->packet, whisper_id(step->whisper));
        d && may_send(*d))
      (void)link::send_datagram(link, *d);
  if (step->level) emit(ev::Level{step->level->db, step->level->sending, step->level->whispering});
  return std::nullopt;
}

std::optional<End> Voice::on_datagram(ByteSpan datagram, std::uint64_t now_ms, e2e::Session& s,
                                      const ViewState& view) {
  if (view.self_deaf) return std::nullopt;
  auto frame = s.open_voice(datagram);
  if (!frame) return std::nullopt;
  media::ReceivedVoice v{frame->sender, frame->sequence, frame->whisper,
                         frame->kind != static_cast<std::uint8_t>(e2e::VoiceKind::Opus), std::move(frame->payload)};
  const auto& from = frame->from;
  auto r = receiver_.receive(std::move(v), now_ms, [&] { return identity::fingerprint(from.bytes()); });
  if (!r) return failed(r.error());
  return std::nullopt;
}

std::size_t Voice::frames_for_tick(std::uint64_t now_ms) const {
  // The min keeps the unsigned difference from wrapping: now 100 with a last notice at 130 gives
  // 0, and with one at 60 gives 40. A tick mixes at most one frame.
  return media::tick_mixes(has_output(), now_ms - std::min(now_ms, last_notify_ms_)) ? 1 : 0;
}

std::size_t Voice::frames_for_notify(std::uint64_t now_ms) {
  last_notify_ms_ = now_ms;
  if (!output_) return 0;
  return media::frames_to_mix(output_->level(), output_->queued());
}

void Voice::mix(std::size_t frames, bool from_tick, const Settings& settings, const e2e::Session& s,
                const EventSink& emit) {
  media::MixContext ctx;
  ctx.output_volume = settings.audio.output_volume;
  ctx.volumes = &settings.volumes;
  ctx.priority = [&s](std::uint32_t session) {
    const auto& users = s.users();
    // Any non-zero priority_until counts; it is not compared with the clock here. Otherwise, also
    // for a session not in the list, the rights decide.
    if (auto u = users.find(session); u != users.end() && u->second.priority_until != 0) return true;
    return s.rights_of(session).has(proto::Right::priority_speaker);
  };
  ctx.sent_last = sender_.sent_last();
  ctx.own_session = s.own_session();
  ctx.has_output = has_output();
  for (std::size_t i = 0; i < frames; ++i) {
    auto frame = receiver_.mix_frame(ctx);
    if (frame.talking) emit(ev::Talking{frame.talking->talking, frame.talking->whispering});
    // The frame has left the receiver by now, so skipping the push discards its samples instead of
    // holding them back. Talking events go out even without an output.
    if (!frame.samples || !output_) continue;
    // A device that does not drain is not filled: what it found on waking
    // would stay as delay for the rest of the call.
    if (from_tick && media::frames_to_mix(output_->level(), output_->queued()) == 0) continue;
    output_->push(*frame.samples);
    if (probe_) probe_->mixed(*frame.samples, receiver_, output_->underruns());
  }
}

// The encoder is retuned before the statistics go out, and a failed retune ends the call without
// emitting them.
std::optional<End> Voice::stats_pass(const EventSink& emit) {
  auto period = quality_.period(receiver_, saver_);
  if (period.retune)
    if (auto r = sender_.encoder().set_rate(saver_.mode(), saver_.auto_on()); !r) return failed(r.error());
  const auto& st = period.stats;
  emit(ev::Stats{st.rtt_ms, static_cast<float>(st.loss_pct), st.jitter_ms, st.saver});
  return std::nullopt;
}

// A change to one device restarts both: with a new input and the same output, close() drops the
// two and open() starts them again. A failed rate change returns before the devices are touched.
std::optional<End> Voice::apply(const Audio& before, const Audio& after, platform::CaptureSink capture,
                                std::function<void()> notify, const EventSink& emit) {
  const bool devices_changed = before.input != after.input || before.output != after.output;
  sender_.set_threshold(after.threshold_db);
  if (saver_.set_mode(saver_mode(after.saver)))
    if (auto r = sender_.encoder().set_rate(saver_.mode(), saver_.auto_on()); !r) return failed(r.error());
  if (devices_changed) {
    close();
    open(after, std::move(capture), std::move(notify), emit);
  }
  return std::nullopt;
}

}  // namespace korvan::client::detail
