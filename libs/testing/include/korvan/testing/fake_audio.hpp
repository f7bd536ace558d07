/*
 * Holds the device lists in memory and builds streams that never run by themselves. Both build
 * calls go through make, which stores the callbacks in a shared Stream record, appends it to
 * streams and returns a Handle on the same record. The code under test keeps the Handle while the
 * test keeps the record, runs its callbacks and reads started and alive. Errors are chosen
 * beforehand through the fail members. There is no lock, so use from several threads needs one
 * outside.
 */
#pragma once
// A device layer held in memory: devices and defaults set by the test, and
// streams whose callbacks the test runs by hand.
#include <map>
#include <string>

#include "korvan/platform/audio_device.hpp"

namespace korvan::platform::test {

struct FakeDevice {
  AudioDevice device;
  DeviceConfig config;
};

class FakeAudio final : public AudioBackend {
 public:
  struct Stream {
    AudioDevice device;
    DeviceConfig config;
    CaptureData capture;
    PlaybackData playback;
    StreamError error;
    bool started = false;
    bool alive = true;
  };

  std::vector<FakeDevice> inputs, outputs;
  std::optional<std::string> default_input, default_output;  // device ids
  bool lists_fail = false;
  std::optional<std::string> build_fails, start_fails;
  std::vector<std::shared_ptr<Stream>> streams;

  expected<std::vector<AudioDevice>, PlatformError> devices(Direction d) override {
    if (lists_fail) return unexpected(PlatformError::audio("list failed"));
    std::vector<AudioDevice> out;
    for (const auto& f : of(d)) out.push_back(f.device);
    return out;
  }
  // An id that names no device in the list for this direction gives the same empty result as no
  // default at all.
  std::optional<AudioDevice> default_device(Direction d) override {
    const auto& id = d == Direction::Capture ? default_input : default_output;
    if (!id) return std::nullopt;
    for (const auto& f : of(d))
      if (f.device.id == *id) return f.device;
    return std::nullopt;
  }
  expected<DeviceConfig, PlatformError> default_config(const AudioDevice& dev, Direction d) override {
    for (const auto& f : of(d))
      if (f.device.id == dev.id) return f.config;
    return unexpected(PlatformError::audio("not such a device"));
  }
  expected<std::unique_ptr<DeviceStream>, PlatformError> build_capture(const AudioDevice& dev, const DeviceConfig& c,
                                                                       CaptureData data, StreamError e) override {
    return make(dev, c, std::move(data), {}, std::move(e));
  }
  expected<std::unique_ptr<DeviceStream>, PlatformError> build_playback(const AudioDevice& dev, const DeviceConfig& c,
                                                                        PlaybackData data, StreamError e) override {
    return make(dev, c, {}, std::move(data), std::move(e));
  }

 private:
  class Handle final : public DeviceStream {
   public:
    Handle(std::shared_ptr<Stream> s, std::optional<std::string> start_fails)
        : s_(std::move(s)), start_fails_(std::move(start_fails)) {}
    // Only the flag changes here. The record stays in streams, so a test can still look at a
    // stream after its owner dropped it.
    ~Handle() override { s_->alive = false; }
    expected<void, PlatformError> start() override {
      if (start_fails_) return unexpected(PlatformError::audio(*start_fails_));
      s_->started = true;
      return {};
    }

   private:
    std::shared_ptr<Stream> s_;
    // Copied when the stream is built, so setting the backend's start_fails later affects only
    // streams built after that.
    std::optional<std::string> start_fails_;
  };

  std::vector<FakeDevice>& of(Direction d) { return d == Direction::Capture ? inputs : outputs; }
  expected<std::unique_ptr<DeviceStream>, PlatformError> make(const AudioDevice& dev, const DeviceConfig& c,
                                                              CaptureData cap, PlaybackData play, StreamError e) {
    // A refused build adds nothing to streams, so indexes there count successful builds only.
    if (build_fails) return unexpected(PlatformError::audio(*build_fails));
    // One of cap and play is the empty one its build call passed, which tells a capture record
    // from a playback record.
    auto s = std::make_shared<Stream>(Stream{dev, c, std::move(cap), std::move(play), std::move(e)});
    streams.push_back(s);
    return std::unique_ptr<DeviceStream>(std::make_unique<Handle>(s, start_fails));
  }
};

}  // namespace korvan::platform::test
