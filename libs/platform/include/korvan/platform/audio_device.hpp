#pragma once
// The audio-device layer: what the streams above ask of the sound system.
// The real layer speaks to PulseAudio; tests supply a fake one.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/platform/error.hpp"

namespace korvan::platform {

enum class Direction { Capture, Playback };

struct AudioDevice {
  std::string id;                   // what the layer opens it by
  std::optional<std::string> name;  // what people see and the settings store; absent when unreadable
};

// Buffer sizes the sound-server layer asks for: short, as a voice call
// wants them (the least delay the two devices add).
inline constexpr std::uint32_t kPlaybackTargetMs = 20;
inline constexpr std::uint32_t kCaptureFragmentMs = 10;

struct DeviceConfig {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
};

// Called on the layer's threads with interleaved 32-bit float samples.
using CaptureData = std::function<void(std::span<const float> interleaved)>;
using PlaybackData = std::function<void(std::span<float> interleaved)>;
using StreamError = std::function<void(const std::string& error)>;

// A built stream; destroying it stops it, after which no callback runs.
class DeviceStream {
 public:
  virtual ~DeviceStream() = default;
  virtual expected<void, PlatformError> start() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  virtual expected<std::vector<AudioDevice>, PlatformError> devices(Direction direction) = 0;
  virtual std::optional<AudioDevice> default_device(Direction direction) = 0;
  // The device's own configuration for the direction; fails when it cannot serve it.
  virtual expected<DeviceConfig, PlatformError> default_config(const AudioDevice& device, Direction direction) = 0;
  virtual expected<std::unique_ptr<DeviceStream>, PlatformError> build_capture(const AudioDevice& device,
                                                                               const DeviceConfig& config,
                                                                               CaptureData data,
                                                                               StreamError error) = 0;
  virtual expected<std::unique_ptr<DeviceStream>, PlatformError> build_playback(const AudioDevice& device,
                                                                                const DeviceConfig& config,
                                                                                PlaybackData data,
                                                                                StreamError error) = 0;
};

// The PulseAudio layer, on the server PULSE_SERVER or the user's session
// names. Without a reachable server it lists nothing and opens nothing.
std::unique_ptr<AudioBackend> pulse_backend();

}  // namespace korvan::platform
