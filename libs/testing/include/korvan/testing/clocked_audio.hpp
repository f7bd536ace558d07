#pragma once
// A sound card that runs on the steady clock like a real one: every 10 ms
// the microphone hands over the block just recorded and the speakers take
// the block they play next. Both count samples from one shared epoch, so a
// microphone's sample n and a speaker's sample n happen at the same moment.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "korvan/platform/audio_device.hpp"

namespace korvan::platform::test {

class ClockedSoundCard final : public AudioBackend {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kRate = 48000;
  static constexpr std::size_t kBlock = 480;  // 10 ms, as sound cards call back

  // `mic` gives the microphone's sample n; the speakers' left channel is
  // kept for the first `seconds`.
  ClockedSoundCard(Clock::time_point epoch, std::function<float(std::size_t)> mic, std::size_t seconds)
      : epoch_(epoch), mic_(std::move(mic)), heard_(seconds * kRate, 0.0f) {}

  expected<std::vector<AudioDevice>, PlatformError> devices(Direction d) override {
    return std::vector<AudioDevice>{*default_device(d)};
  }
  std::optional<AudioDevice> default_device(Direction d) override {
    if (d == Direction::Capture) return AudioDevice{"mic", "Microphone"};
    return AudioDevice{"spk", "Speakers"};
  }
  expected<DeviceConfig, PlatformError> default_config(const AudioDevice&, Direction d) override {
    return DeviceConfig{48000, std::uint16_t(d == Direction::Capture ? 1 : 2)};
  }
  expected<std::unique_ptr<DeviceStream>, PlatformError> build_capture(const AudioDevice&, const DeviceConfig&,
                                                                     CaptureData data, StreamError) override {
    return std::unique_ptr<DeviceStream>(std::make_unique<Stream>(this, std::move(data), nullptr, 1));
  }
  expected<std::unique_ptr<DeviceStream>, PlatformError> build_playback(const AudioDevice&, const DeviceConfig& c,
                                                                      PlaybackData data, StreamError) override {
    return std::unique_ptr<DeviceStream>(std::make_unique<Stream>(this, nullptr, std::move(data), c.channels));
  }

  // The left channel of what the speakers played, by sample of the epoch.
  std::vector<float> heard() {
    std::lock_guard lock(m_);
    return heard_;
  }
  // Until the speakers have taken every sample before `sample`; false when
  // `limit` passed first.
  bool wait_played(std::size_t sample, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return played_cv_.wait_for(lock, limit, [&] { return played_ >= sample; });
  }

 private:
  class Stream final : public DeviceStream {
   public:
    Stream(ClockedSoundCard* card, CaptureData capture, PlaybackData playback, std::uint16_t ch)
        : card_(card), capture_(std::move(capture)), playback_(std::move(playback)), channels_(ch) {}
    ~Stream() override {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }
    expected<void, PlatformError> start() override {
      thread_ = std::thread([this] { run(); });
      return {};
    }

   private:
    void run() {
      auto block_at = [&](std::size_t k) { return card_->epoch_ + k * std::chrono::microseconds(10000); };
      std::size_t k = std::size_t((Clock::now() - card_->epoch_) / std::chrono::microseconds(10000)) + 1;
      std::vector<float> buf(kBlock * channels_);
      while (!stop_) {
        // The card's own pace: this is the device, not a test waiting.
        std::this_thread::sleep_until(block_at(k));
        if (capture_) {
          // The block recorded during the 10 ms that just ended.
          for (std::size_t i = 0; i < kBlock; ++i) buf[i] = card_->mic_((k - 1) * kBlock + i);
          capture_(std::span<const float>(buf.data(), kBlock));
        } else {
          // The block played during the next 10 ms.
          playback_(buf);
          {
            std::lock_guard lock(card_->m_);
            for (std::size_t i = 0; i < kBlock && k * kBlock + i < card_->heard_.size(); ++i)
              card_->heard_[k * kBlock + i] = buf[i * channels_];
            card_->played_ = (k + 1) * kBlock;
          }
          card_->played_cv_.notify_all();
        }
        ++k;
      }
    }

    ClockedSoundCard* card_;
    CaptureData capture_;
    PlaybackData playback_;
    std::uint16_t channels_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  Clock::time_point epoch_;
  std::function<float(std::size_t)> mic_;
  std::mutex m_;
  std::condition_variable played_cv_;
  std::vector<float> heard_;
  std::size_t played_ = 0;
};

}  // namespace korvan::platform::test
