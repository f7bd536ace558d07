#pragma once
// Microphone and speaker streams at the one voice format (48 kHz mono
// floats): device choice with the fallback to the system default, the
// capture callback handing on finished chunks, and the playback queue the
// output callback drains onto every channel.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/platform/audio_device.hpp"
#include "korvan/platform/error.hpp"

namespace korvan::platform {

// The queue length a playback device wants: raised by each short callback
// once playing, and lowered again by the same step after every stretch of
// clean playing, so that a busy minute does not cost delay for the evening.
class PlayoutLevel {
 public:
  static constexpr std::uint64_t kStartLevel = 480;     // 10 ms
  static constexpr std::uint64_t kLevelStep = 240;      // 5 ms per short callback
  static constexpr std::uint64_t kMaxLevel = 1920;      // 40 ms
  static constexpr std::uint64_t kCleanStretch = 48000;  // 1 s played without running dry

  // After a callback that played `samples`; `ran_dry` when it found the
  // queue empty while playing.
  void played(std::uint64_t samples, bool ran_dry);
  std::uint64_t value() const { return level_; }

 private:
  std::uint64_t level_ = kStartLevel;
  std::uint64_t clean_ = 0;
};

// Shared by the session (push, readings) and the output callback (fill).
class PlaybackQueue {
 public:
  static constexpr std::uint64_t kStartLevel = PlayoutLevel::kStartLevel;
  static constexpr std::uint64_t kLevelStep = PlayoutLevel::kLevelStep;
  static constexpr std::uint64_t kMaxLevel = PlayoutLevel::kMaxLevel;
  // Room above the level for the frame that crosses it; anything beyond
  // could not be played in time and only delays what follows.
  static constexpr std::uint64_t kSlack = 960;

  PlaybackQueue();
  // Appends; the oldest samples beyond level + slack are dropped.
  void push(std::span<const float> samples);
  std::uint64_t queued() const;
  std::uint64_t level() const;

  // The output callback's work: every sample onto all `channels` slots of
  // its frame (a final partial frame gets what remains), silence when the
  // queue runs dry. Returns the samples left queued and the level.
  struct Filled {
    std::uint64_t left = 0;
    std::uint64_t level = 0;
  };
  Filled fill(std::span<float> interleaved, std::uint16_t channels);
  // Callbacks that found the queue empty once playing had begun.
  std::uint64_t underruns() const;

 private:
  mutable std::mutex mu_;
  std::deque<float> samples_;
  PlayoutLevel level_;
  bool playing_ = false;
  std::uint64_t underruns_ = 0;
};

// Chunks of exactly 960 mono samples at 48 kHz, handed on from the capture thread.
using CaptureSink = std::function<void(std::vector<float> chunk)>;
// Makes the capture callback for a device's configuration: the conversion
// to chunks, which feeds the sink. Fails with the converter's text.
using CaptureConverter =
    std::function<expected<CaptureData, PlatformError>(std::uint32_t rate, std::uint16_t channels)>;

class InputStream {
 public:
  explicit InputStream(std::unique_ptr<DeviceStream> s) : stream_(std::move(s)) {}

 private:
  std::unique_ptr<DeviceStream> stream_;
};

class OutputStream {
 public:
  void push(std::span<const float> samples) { shared_->queue.push(samples); }
  std::uint64_t queued() const { return shared_->queue.queued(); }
  std::uint64_t level() const { return shared_->queue.level(); }
  std::uint64_t underruns() const { return shared_->queue.underruns(); }
  // Called on the output thread whenever a callback leaves fewer samples than the level.
  void set_low_water(std::function<void()> notify);

  struct Shared {
    PlaybackQueue queue;
    std::mutex low_water_mu;  // never held together with the queue's lock
    std::function<void()> low_water;
  };
  // The output callback for a device with `channels` slots per frame.
  static PlaybackData callback(std::shared_ptr<Shared> shared, std::uint16_t channels);

  OutputStream(std::shared_ptr<Shared> shared, std::unique_ptr<DeviceStream> s)
      : shared_(std::move(shared)), stream_(std::move(s)) {}

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<DeviceStream> stream_;  // stopped first, as the last member
};

struct AudioDevices {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;
};

// The configured device when a readable name matches it exactly, else the
// default; nullopt when neither exists.
std::optional<AudioDevice> choose_device(AudioBackend& backend, Direction direction,
                                         const std::optional<std::string>& name);

expected<InputStream, PlatformError> open_input(AudioBackend& backend, const std::optional<std::string>& name,
                                                const CaptureConverter& converter);
expected<OutputStream, PlatformError> open_output(AudioBackend& backend, const std::optional<std::string>& name);
AudioDevices audio_devices(AudioBackend& backend);

}  // namespace korvan::platform
