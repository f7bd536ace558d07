#include "korvan/platform/audio_streams.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "korvan/testing/fake_audio.hpp"

namespace korvan::platform {
namespace {

using test::FakeAudio;

// Capture converter that hands every callback's samples on unchanged and
// records the configuration it was made for.
struct Passthrough {
  std::vector<std::vector<float>> got;
  std::optional<DeviceConfig> made_for;
  CaptureConverter converter() {
    return [this](std::uint32_t rate, std::uint16_t ch) -> expected<CaptureData, PlatformError> {
      made_for = DeviceConfig{rate, ch};
      return CaptureData([this](std::span<const float> in) { got.emplace_back(in.begin(), in.end()); });
    };
  }
};

FakeAudio two_of_each() {
  FakeAudio a;
  a.inputs = {{{"mic-a", "USB Mic"}, {44100, 1}}, {{"mic-b", std::nullopt}, {48000, 2}}, {{"mic-c", "Headset"}, {16000, 1}}};
  a.outputs = {{{"spk-a", "Speakers"}, {44100, 6}}, {{"spk-b", "Headset"}, {48000, 2}}};
  a.default_input = "mic-c";
  a.default_output = "spk-b";
  return a;
}

TEST(AudioStreams, ConfiguredNameOrTheDefault) {
  struct Case {
    const char* what;
    std::optional<std::string> name;
    bool lists_fail;
    const char* input_id;
    const char* output_id;
  } const cases[] = {
      {"exact name", "USB Mic", false, "mic-a", "spk-b"},
      {"exact output name", "Speakers", false, "mic-c", "spk-a"},
      {"shared name takes the first", "Headset", false, "mic-c", "spk-b"},
      {"no name", std::nullopt, false, "mic-c", "spk-b"},
      {"empty name", "", false, "mic-c", "spk-b"},
      {"unknown name", "Gone", false, "mic-c", "spk-b"},
      {"case matters", "usb mic", false, "mic-c", "spk-b"},
      {"list unavailable", "USB Mic", true, "mic-c", "spk-b"},
  };
  for (const Case& c : cases) {
    FakeAudio a = two_of_each();
    a.lists_fail = c.lists_fail;
    EXPECT_EQ(choose_device(a, Direction::Capture, c.name)->id, c.input_id) << c.what;
    EXPECT_EQ(choose_device(a, Direction::Playback, c.name)->id, c.output_id) << c.what;
  }
}

TEST(AudioStreams, WithoutAnyDeviceTheOpenersSaySo) {
  FakeAudio a;
  Passthrough p;
  auto in = open_input(a, std::nullopt, p.converter());
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().text(), "audio: no microphone found");
  auto out = open_output(a, "Speakers");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "audio: no speaker found");
  // A configured device but no default still opens the configured one.
  a.outputs = {{{"spk", "Speakers"}, {48000, 2}}};
  EXPECT_TRUE(open_output(a, "Speakers"));
  EXPECT_FALSE(open_output(a, std::nullopt));
}

TEST(AudioStreams, OpeningFailuresCarryTheLayersText) {
  Passthrough p;
  {
    FakeAudio a = two_of_each();
    a.build_fails = "device busy";
    EXPECT_EQ(open_input(a, std::nullopt, p.converter()).error().text(), "audio: device busy");
    EXPECT_EQ(open_output(a, std::nullopt).error().text(), "audio: device busy");
  }
  {
    FakeAudio a = two_of_each();
    a.start_fails = "cannot start";
    EXPECT_EQ(open_input(a, std::nullopt, p.converter()).error().text(), "audio: cannot start");
  }
  {
    FakeAudio a = two_of_each();
    const CaptureConverter refuses = [](std::uint32_t, std::uint16_t) -> expected<CaptureData, PlatformError> {
      return unexpected(PlatformError::audio("rate 0 cannot be converted"));
    };
    EXPECT_EQ(open_input(a, std::nullopt, refuses).error().text(), "audio: rate 0 cannot be converted");
    EXPECT_TRUE(a.streams.empty()) << "nothing is built without a converter";
  }
}

TEST(AudioStreams, CaptureRunsAtTheDevicesOwnConfigurationUntilDropped) {
  FakeAudio a = two_of_each();
  Passthrough p;
  {
    auto in = open_input(a, "USB Mic", p.converter());
    ASSERT_TRUE(in) << in.error().text();
    ASSERT_EQ(a.streams.size(), 1u);
    auto& s = *a.streams[0];
    EXPECT_TRUE(s.started);
    EXPECT_EQ(s.config.sample_rate, 44100u);
    EXPECT_EQ(p.made_for->sample_rate, 44100u);
    EXPECT_EQ(p.made_for->channels, 1);
    const std::vector<float> block(441, 0.25f);
    s.capture(block);
    ASSERT_EQ(p.got.size(), 1u);
    EXPECT_EQ(p.got[0], block);
    s.error("overrun");  // only logged; the stream goes on
    EXPECT_TRUE(s.alive);
  }
  EXPECT_FALSE(a.streams[0]->alive);
}

TEST(AudioStreams, PlaybackRunsAt48kOnTheDevicesChannels) {
  FakeAudio a = two_of_each();
  auto out = open_output(a, "Speakers");
  ASSERT_TRUE(out);
  EXPECT_EQ(a.streams[0]->config.sample_rate, 48000u);
  EXPECT_EQ(a.streams[0]->config.channels, 6);
  a.outputs = {{{"zero", "Odd"}, {48000, 0}}};
  auto odd = open_output(a, "Odd");
  ASSERT_TRUE(odd);
  EXPECT_EQ(a.streams.back()->config.channels, 1) << "a device reporting no channels is taken as mono";
}

TEST(AudioStreams, SixChannelsGetEverySampleAndAPartialFrame) {
  FakeAudio a = two_of_each();
  auto out = open_output(a, "Speakers");
  ASSERT_TRUE(out);
  std::vector<float> samples(300);
  std::iota(samples.begin(), samples.end(), 1.0f);
  out->push(samples);
  std::vector<float> buffer(1024, -9.0f);
  a.streams[0]->playback(buffer);
  // 170 whole frames and one of 4 slots: 171 samples consumed.
  EXPECT_EQ(out->queued(), 300u - 171u);
  for (std::size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], float(i / 6 + 1)) << i;
  EXPECT_EQ(buffer[1023], 171.0f);
  // The rest plays on, then silence.
  std::vector<float> next(1024, -9.0f);
  a.streams[0]->playback(next);
  EXPECT_EQ(next[0], 172.0f);
  EXPECT_EQ(next[6 * 129 - 1], 300.0f);
  EXPECT_EQ(next[6 * 129], 0.0f);
  EXPECT_EQ(out->queued(), 0u);
}

TEST(PlaybackQueue, LevelGrowsOnlyAfterTheFirstPushAndStopsAt40ms) {
  PlaybackQueue q;
  std::vector<float> buf(960);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q.fill(buf, 2).level, 480u) << "short callbacks before playing";
  EXPECT_EQ(q.underruns(), 0u) << "nothing ran dry before playing";
  q.push(std::vector<float>(100, 0.5f));
  const std::uint64_t want[] = {720, 960, 1200, 1440, 1680, 1920, 1920, 1920};
  for (std::uint64_t w : want) EXPECT_EQ(q.fill(buf, 1).level, w);
  EXPECT_EQ(q.underruns(), 8u);
  // A callback the queue covers leaves the level alone.
  q.push(std::vector<float>(960, 0.5f));
  EXPECT_EQ(q.fill(buf, 1).level, 1920u);
  EXPECT_EQ(q.level(), 1920u);
  EXPECT_EQ(q.underruns(), 8u);
}

// A device that stops calling back while frames keep coming must not find a
// backlog when it wakes: only what it can play in time stays, the newest.
TEST(PlaybackQueue, HoldsNoMoreThanTheLevelAndOneFrame) {
  PlaybackQueue q;
  std::vector<float> frame(960);
  for (int f = 0; f < 60; ++f) {
    std::fill(frame.begin(), frame.end(), float(f));
    q.push(frame);
    ASSERT_LE(q.queued(), q.level() + PlaybackQueue::kSlack) << "frame " << f;
  }
  EXPECT_EQ(q.queued(), 480u + 960u);
  std::vector<float> out(480);
  q.fill(out, 1);
  EXPECT_EQ(out.front(), 58.0f) << "the oldest went";
  q.push(std::vector<float>(5000, 1.0f));
  EXPECT_EQ(q.queued(), 480u + 960u) << "one long push is cut as well";
}

// Each short callback raises the level by 5 ms; a second of clean playing
// takes one step back, down to the start level and no further.
TEST(PlaybackQueue, LevelComesBackAfterCleanPlaying) {
  PlaybackQueue q;
  std::vector<float> block(480);
  q.push(std::vector<float>(100, 0.5f));
  for (int i = 0; i < 3; ++i) q.fill(block, 1);
  ASSERT_EQ(q.level(), 1200u);
  const int second = int(PlayoutLevel::kCleanStretch / block.size());
  ASSERT_EQ(second, 100);
  auto play_clean = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) {
      q.push(block);
      q.fill(block, 1);
    }
  };
  play_clean(second - 1);
  EXPECT_EQ(q.level(), 1200u) << "not before a second";
  play_clean(1);
  EXPECT_EQ(q.level(), 960u);
  play_clean(second);
  EXPECT_EQ(q.level(), 720u);
  q.fill(block, 1);  // runs dry again: the count starts over
  EXPECT_EQ(q.level(), 960u);
  play_clean(second - 1);
  EXPECT_EQ(q.level(), 960u);
  play_clean(10 * second);
  EXPECT_EQ(q.level(), 480u);
}

TEST(PlaybackQueue, LowWaterCallsBelowTheLevelOnly) {
  FakeAudio a = two_of_each();
  auto out = open_output(a, "Headset");
  ASSERT_TRUE(out);
  int calls = 0;
  out->set_low_water([&] { ++calls; });
  std::vector<float> stereo(200);  // 100 samples per callback
  out->push(std::vector<float>(580, 0.1f));
  a.streams[0]->playback(stereo);  // leaves 480 = the level
  EXPECT_EQ(calls, 0);
  out->push(std::vector<float>(99, 0.1f));  // 579
  a.streams[0]->playback(stereo);           // leaves 479
  EXPECT_EQ(calls, 1);
  out->set_low_water(nullptr);
  a.streams[0]->playback(stereo);
  EXPECT_EQ(calls, 1);
}

TEST(AudioStreams, DeviceListLeavesOutUnreadableNames) {
  FakeAudio a = two_of_each();
  auto d = audio_devices(a);
  EXPECT_EQ(d.inputs, (std::vector<std::string>{"USB Mic", "Headset"}));
  EXPECT_EQ(d.outputs, (std::vector<std::string>{"Speakers", "Headset"}));
  EXPECT_EQ(d.default_input, std::optional<std::string>("Headset"));
  EXPECT_EQ(d.default_output, std::optional<std::string>("Headset"));
  a.default_input = "mic-b";  // unreadable name
  a.lists_fail = true;
  a.default_output.reset();
  auto e = audio_devices(a);
  EXPECT_TRUE(e.inputs.empty());
  EXPECT_TRUE(e.outputs.empty());
  EXPECT_FALSE(e.default_input);
  EXPECT_FALSE(e.default_output);
}

}  // namespace
}  // namespace korvan::platform
