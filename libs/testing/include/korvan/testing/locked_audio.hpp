#pragma once
// The fake sound card behind a lock, with a microphone and speakers as the
// defaults: for code that opens its streams on a thread of its own while the
// test waits for them and then runs their callbacks.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "korvan/testing/fake_audio.hpp"

namespace korvan::platform::test {

class LockedAudio final : public platform::AudioBackend {
 public:
  explicit LockedAudio(bool with_output = true) {
    card_.inputs.push_back({{"mic", "Microphone"}, {48000, 1}});
    if (with_output) card_.outputs.push_back({{"spk", "Speakers"}, {48000, 1}});
    card_.default_input = "mic";
    if (with_output) card_.default_output = "spk";
  }
  void no_input() { card_.inputs.clear(), card_.default_input.reset(); }
  // One more device beside the defaults, mono.
  void add(Direction d, std::string id, std::string name) {
    std::lock_guard lock(m_);
    (d == Direction::Capture ? card_.inputs : card_.outputs).push_back({{std::move(id), std::move(name)}, {48000, 1}});
  }
  std::size_t stream_count() {
    std::lock_guard lock(m_);
    return card_.streams.size();
  }

  expected<std::vector<platform::AudioDevice>, platform::PlatformError> devices(platform::Direction d) override {
    std::lock_guard lock(m_);
    return card_.devices(d);
  }
  std::optional<platform::AudioDevice> default_device(platform::Direction d) override {
    std::lock_guard lock(m_);
    return card_.default_device(d);
  }
  expected<platform::DeviceConfig, platform::PlatformError> default_config(const platform::AudioDevice& dev,
                                                                           platform::Direction d) override {
    std::lock_guard lock(m_);
    return card_.default_config(dev, d);
  }
  expected<std::unique_ptr<platform::DeviceStream>, platform::PlatformError> build_capture(
      const platform::AudioDevice& dev, const platform::DeviceConfig& c, platform::CaptureData data,
      platform::StreamError e) override {
    std::lock_guard lock(m_);
    auto s = card_.build_capture(dev, c, std::move(data), std::move(e));
    cv_.notify_all();
    return s;
  }
  expected<std::unique_ptr<platform::DeviceStream>, platform::PlatformError> build_playback(
      const platform::AudioDevice& dev, const platform::DeviceConfig& c, platform::PlaybackData data,
      platform::StreamError e) override {
    std::lock_guard lock(m_);
    auto s = card_.build_playback(dev, c, std::move(data), std::move(e));
    cv_.notify_all();
    return s;
  }
  // The n-th stream built, once it exists.
  std::shared_ptr<FakeAudio::Stream> stream(std::size_t n) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return card_.streams.size() > n; })) return nullptr;
    return card_.streams[n];
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  FakeAudio card_;
};

// One 20 ms frame of a 440 Hz tone at 48 kHz.
inline std::vector<float> tone(float amplitude) {
  std::vector<float> out(960);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
  return out;
}

// Pulls what the speakers would play and tells whether any of it was sound.
inline bool heard(FakeAudio::Stream& speakers) {
  std::vector<float> out(9600);
  speakers.playback(out);
  for (float s : out)
    if (s != 0.0f) return true;
  return false;
}

}  // namespace korvan::platform::test
