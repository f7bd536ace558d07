#pragma once
// The voice of one session loop: its two audio streams, the send path from a
// captured frame to a sealed datagram, the receive path from datagrams to the
// mixed frames in the playback queue, and the 2 s link statistics with the
// bandwidth saver. Everything here runs on the session's thread; the device
// threads reach it only through the sinks given to `open`.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "korvan/client/events.hpp"
#include "korvan/client/session.hpp"
#include "korvan/client/session_parts.hpp"
#include "korvan/client/session_probe.hpp"
#include "korvan/client/settings.hpp"
#include "korvan/media/link_quality.hpp"
#include "korvan/media/voice_receive.hpp"
#include "korvan/media/voice_send.hpp"
#include "korvan/platform/audio_streams.hpp"
#include "korvan/platform/keys.hpp"

namespace korvan::client::detail {

media::SendSettings send_settings(const Audio& a);

class Voice {
 public:
  // `backend` may be null: the session then runs without devices.
  static expected<Voice, End> create(const Audio& audio, std::shared_ptr<platform::AudioBackend> backend,
                                     std::shared_ptr<platform::KeyState> keys,
                                     std::shared_ptr<SessionProbe> probe = nullptr);

  // Opens both streams on the devices the record names; a device that does
  // not open is reported once and left out.
  void open(const Audio& audio, platform::CaptureSink capture, std::function<void()> notify, const EventSink& emit);
  void close();
  bool has_output() const { return output_.has_value(); }

  // One frame from the capture queue.
  std::optional<End> on_capture(std::vector<float> frame, const Audio& audio, e2e::Session& s, ViewState& view,
                                const Link& link, const EventSink& emit);
  // One datagram from the server; `now_ms` since the loop started.
  std::optional<End> on_datagram(ByteSpan datagram, std::uint64_t now_ms, e2e::Session& s, const ViewState& view);

  // Frames the 20 ms tick mixes, and frames an output notification asks for.
  std::size_t frames_for_tick(std::uint64_t now_ms) const;
  std::size_t frames_for_notify(std::uint64_t now_ms);
  // `from_tick`: the tick's stand-in for a silent device, whose frames go to
  // the device only while its queue is below the level it wants.
  void mix(std::size_t frames, bool from_tick, const Settings& settings, const e2e::Session& s, const EventSink& emit);

  // The 2 s pass after the login: loss, jitter, the saver's step, `stats`.
  std::optional<End> stats_pass(const EventSink& emit);
  void on_pong(std::uint64_t now_ms, std::uint64_t t) { quality_.on_pong(now_ms, t); }

  // A new settings record: threshold and saver at once, devices reopened
  // only when a device name changed.
  std::optional<End> apply(const Audio& before, const Audio& after, platform::CaptureSink capture,
                           std::function<void()> notify, const EventSink& emit);

  void forget(std::uint32_t session) { receiver_.forget(session); }
  void forget_all() { receiver_.forget_all(); }

  const media::VoiceSender& sender() const { return sender_; }
  const media::BandwidthSaver& saver() const { return saver_; }

 private:
  Voice(media::VoiceSender sender, media::SaverMode mode, std::shared_ptr<platform::AudioBackend> backend,
        std::shared_ptr<platform::KeyState> keys, std::shared_ptr<SessionProbe> probe)
      : sender_(std::move(sender)), saver_(mode), backend_(std::move(backend)), keys_(std::move(keys)),
        probe_(std::move(probe)) {}
  // Whether a voice datagram may go out; a probe may hold it back.
  bool may_send(ByteSpan datagram) const;

  media::VoiceSender sender_;
  media::VoiceReceiver receiver_;
  media::LinkQuality quality_;
  media::BandwidthSaver saver_;
  std::shared_ptr<platform::AudioBackend> backend_;
  std::shared_ptr<platform::KeyState> keys_;
  std::shared_ptr<SessionProbe> probe_;
  // Capture is dropped before playback, so no frame arrives for a stream that is gone.
  std::optional<platform::OutputStream> output_;
  std::optional<platform::InputStream> input_;
  std::uint64_t last_notify_ms_ = 0;
};

}  // namespace korvan::client::detail
