// The PulseAudio layer against a sound server of the test's own: a null
// sink whose monitor records what is played into it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <string_view>
#include <thread>

#include "korvan/platform/audio_streams.hpp"
#include "korvan/testing/pulse_server.hpp"

namespace korvan::platform {
namespace {

using korvan::test::PulseServer;

TEST(PulseBackend, PlaysIntoANullSinkAndRecordsItsMonitor) {
  if (!korvan::test::have_pulseaudio()) {
    if (korvan::test::pulseaudio_required()) FAIL() << "pulseaudio is not installed";
    GTEST_SKIP() << "pulseaudio is not installed";
  }
  PulseServer server;
  ASSERT_TRUE(server.up());
  auto backend = pulse_backend();

  auto devices = audio_devices(*backend);
  EXPECT_EQ(devices.outputs, (std::vector<std::string>{"KorvanNull"}));
  EXPECT_EQ(devices.default_output, std::optional<std::string>("KorvanNull"));
  ASSERT_TRUE(devices.default_input);
  EXPECT_NE(std::find(devices.inputs.begin(), devices.inputs.end(), *devices.default_input), devices.inputs.end());

  // The monitor runs at the sink's 48 kHz stereo: the test takes the left channel.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<float> heard;
  std::optional<DeviceConfig> capture_config;
  const CaptureConverter left = [&](std::uint32_t rate, std::uint16_t ch) -> expected<CaptureData, PlatformError> {
    capture_config = DeviceConfig{rate, ch};
    return CaptureData([&, ch](std::span<const float> in) {
      std::lock_guard lock(mu);
      for (std::size_t i = 0; i + ch <= in.size(); i += ch) heard.push_back(in[i]);
      cv.notify_all();
    });
  };
  auto in = open_input(*backend, std::nullopt, left);
  ASSERT_TRUE(in) << in.error().text();
  ASSERT_TRUE(capture_config);
  EXPECT_EQ(capture_config->sample_rate, 48000u);
  EXPECT_EQ(capture_config->channels, 2);

  auto out = open_output(*backend, "KorvanNull");
  ASSERT_TRUE(out) << out.error().text();
  // The output thread asks for more as the queue runs low; it gets a 1 kHz tone.
  std::atomic<std::size_t> sent{0};
  auto more = [&] {
    std::vector<float> frame(960);
    const std::size_t at = sent.fetch_add(frame.size());
    for (std::size_t i = 0; i < frame.size(); ++i)
      frame[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(at + i) / 48000.0));
    out->push(frame);
  };
  more();
  out->set_low_water([&] {
    if (sent.load() < 48000 * 3) more();
  });

  // Wait (bounded) for half a second of sound after the tone first comes back.
  auto first_loud = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < heard.size(); ++i)
      if (std::fabs(heard[i]) > 0.25f) return i;
    return std::nullopt;
  };
  std::unique_lock lock(mu);
  const bool got = cv.wait_for(lock, std::chrono::seconds(20), [&] {
    auto at = first_loud();
    return at && heard.size() >= *at + 24000;
  });
  ASSERT_TRUE(got) << "captured " << heard.size() << " samples";
  // The median level of its 20 ms pieces, so that a scheduling hiccup on a busy machine does not count.
  const std::size_t at = *first_loud();
  std::vector<double> levels;
  for (std::size_t w = at; w + 960 <= at + 24000; w += 960) {
    double sum = 0;
    for (std::size_t i = w; i < w + 960; ++i) sum += double(heard[i]) * heard[i];
    levels.push_back(std::sqrt(sum / 960));
  }
  std::sort(levels.begin(), levels.end());
  EXPECT_NEAR(levels[levels.size() / 2], 0.5 / std::numbers::sqrt2, 0.035) << "the tone's level survives the trip";
  EXPECT_GE(out->level(), PlaybackQueue::kStartLevel);
}

TEST(PulseBackend, WithoutAServerNothingIsListedOrOpened) {
  setenv("PULSE_SERVER", "unix:/nonexistent/korvan-no-server", 1);
  auto backend = pulse_backend();
  auto devices = audio_devices(*backend);
  EXPECT_TRUE(devices.inputs.empty());
  EXPECT_TRUE(devices.outputs.empty());
  EXPECT_FALSE(devices.default_input);
  const CaptureConverter none = [](std::uint32_t, std::uint16_t) -> expected<CaptureData, PlatformError> {
    return CaptureData([](std::span<const float>) {});
  };
  EXPECT_EQ(open_input(*backend, std::nullopt, none).error().text(), "audio: no microphone found");
  EXPECT_EQ(open_output(*backend, std::nullopt).error().text(), "audio: no speaker found");
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace korvan::platform
