#include "korvan/platform/audio_streams.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace korvan::platform {
namespace {

void warn(const char* what, const std::string& error) {
  static const auto log = spdlog::default_logger()->clone("korvan_platform::audio");
  log->warn("{}{}", what, error);
}

}  // namespace

void PlayoutLevel::played(std::uint64_t samples, bool ran_dry) {
  if (ran_dry) {
    level_ = std::min(level_ + kLevelStep, kMaxLevel);
    clean_ = 0;
    return;
  }
  clean_ += samples;
  if (clean_ < kCleanStretch) return;
  clean_ = 0;
  if (level_ > kStartLevel) level_ = std::max(level_ - kLevelStep, kStartLevel);
}

PlaybackQueue::PlaybackQueue() = default;

void PlaybackQueue::push(std::span<const float> samples) {
  std::lock_guard lock(mu_);
  // A device that stopped calling (still in a long first block, suspended,
  // switched, waking up) must not come back to a backlog it then keeps.
  const std::uint64_t room = level_.value() + kSlack;
  if (samples.size() >= room) {
    samples_.assign(samples.end() - static_cast<std::ptrdiff_t>(room), samples.end());
  } else {
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    if (samples_.size() > room) samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(samples_.size() - room));
  }
  playing_ = true;
}

std::uint64_t PlaybackQueue::queued() const {
  std::lock_guard lock(mu_);
  return samples_.size();
}

std::uint64_t PlaybackQueue::level() const {
  std::lock_guard lock(mu_);
  return level_.value();
}

PlaybackQueue::Filled PlaybackQueue::fill(std::span<float> interleaved, std::uint16_t channels) {
  const std::size_t c = std::max<std::uint16_t>(channels, 1);
  std::lock_guard lock(mu_);
  bool ran_dry = false;
  std::uint64_t frames = 0;
  for (std::size_t at = 0; at < interleaved.size(); at += c, ++frames) {
    float s = 0.0f;
    if (samples_.empty()) {
      ran_dry = true;
    } else {
      s = samples_.front();
      samples_.pop_front();
    }
    const std::size_t end = std::min(at + c, interleaved.size());
    std::fill(interleaved.begin() + static_cast<std::ptrdiff_t>(at), interleaved.begin() + static_cast<std::ptrdiff_t>(end), s);
  }
  // Before the first push a short callback is only the start, not an underrun.
  if (playing_) {
    level_.played(frames, ran_dry);
    if (ran_dry) ++underruns_;
  }
  return {samples_.size(), level_.value()};
}

std::uint64_t PlaybackQueue::underruns() const {
  std::lock_guard lock(mu_);
  return underruns_;
}

void OutputStream::set_low_water(std::function<void()> notify) {
  std::lock_guard lock(shared_->low_water_mu);
  shared_->low_water = std::move(notify);
}

PlaybackData OutputStream::callback(std::shared_ptr<Shared> shared, std::uint16_t channels) {
  return [shared = std::move(shared), channels](std::span<float> out) {
    const auto filled = shared->queue.fill(out, channels);
    if (filled.left < filled.level) {
      std::lock_guard lock(shared->low_water_mu);
      if (shared->low_water) shared->low_water();
    }
  };
}

std::optional<AudioDevice> choose_device(AudioBackend& backend, Direction direction,
                                         const std::optional<std::string>& name) {
  if (name) {
    if (auto list = backend.devices(direction)) {
      for (AudioDevice& d : *list)
        if (d.name && *d.name == *name) return std::move(d);
    }
  }
  return backend.default_device(direction);
}

expected<InputStream, PlatformError> open_input(AudioBackend& backend, const std::optional<std::string>& name,
                                                const CaptureConverter& converter) {
  auto device = choose_device(backend, Direction::Capture, name);
  if (!device) return unexpected(PlatformError::audio("no microphone found"));
  auto config = backend.default_config(*device, Direction::Capture);
  if (!config) return unexpected(config.error());
  auto data = converter(config->sample_rate, config->channels);
  if (!data) return unexpected(data.error());
  auto stream = backend.build_capture(*device, *config, std::move(*data),
                                      [](const std::string& e) { warn("capture error: ", e); });
  if (!stream) return unexpected(stream.error());
  if (auto started = (*stream)->start(); !started) return unexpected(started.error());
  return InputStream(std::move(*stream));
}

expected<OutputStream, PlatformError> open_output(AudioBackend& backend, const std::optional<std::string>& name) {
  auto device = choose_device(backend, Direction::Playback, name);
  if (!device) return unexpected(PlatformError::audio("no speaker found"));
  auto config = backend.default_config(*device, Direction::Playback);
  if (!config) return unexpected(config.error());
  // Playback always runs at 48 kHz; only the device's channel count is kept.
  const DeviceConfig wanted{48000, std::max<std::uint16_t>(config->channels, 1)};
  auto shared = std::make_shared<OutputStream::Shared>();
  auto stream = backend.build_playback(*device, wanted, OutputStream::callback(shared, wanted.channels),
                                       [](const std::string& e) { warn("playback error: ", e); });
  if (!stream) return unexpected(stream.error());
  if (auto started = (*stream)->start(); !started) return unexpected(started.error());
  return OutputStream(std::move(shared), std::move(*stream));
}

AudioDevices audio_devices(AudioBackend& backend) {
  AudioDevices out;
  auto names = [&](Direction d, std::vector<std::string>& into) {
    if (auto list = backend.devices(d))
      for (const AudioDevice& dev : *list)
        if (dev.name) into.push_back(*dev.name);
  };
  names(Direction::Capture, out.inputs);
  names(Direction::Playback, out.outputs);
  if (auto d = backend.default_device(Direction::Capture)) out.default_input = d->name;
  if (auto d = backend.default_device(Direction::Playback)) out.default_output = d->name;
  return out;
}

}  // namespace korvan::platform
