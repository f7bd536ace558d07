// Volumes, audio settings and the microphone test through the page's calls,
// on a sound card held in memory.
#include <cmath>

#include "fixture.hpp"
#include "korvan/testing/locked_audio.hpp"

namespace korvan::backend::test {
namespace {

using platform::test::FakeAudio;
using platform::test::LockedAudio;

using platform::test::heard;
using platform::test::tone;

class AudioCallsTest : public BackendFixture {
 protected:
  AudioCallsTest() {
    b_->audio = card_;
    b_->settings.audio.noise_suppression = false;  // keeps a tone's level as it is
  }
  // The test's meter readings so far, once there are at least n.
  std::vector<client::ev::Level> levels(std::size_t n) {
    std::vector<client::ev::Level> out;
    events_->wait([&](const std::deque<app::BackendEvent>& all) {
      out.clear();
      for (const auto& e : all)
        if (const auto* t = std::get_if<app::be::Test>(&e))
          if (const auto* l = std::get_if<client::ev::Level>(&t->event)) out.push_back(*l);
      return out.size() >= n;
    });
    return out;
  }
  // Three loud chunks: one reading.
  void speak(FakeAudio::Stream& mic) {
    for (int i = 0; i < 3; ++i) mic.capture(tone(0.5f));
  }
  std::shared_ptr<LockedAudio> card_ = std::make_shared<LockedAudio>();
};

TEST_F(AudioCallsTest, SetVolumeClampsAndForgetsUnitVolume) {
  const std::string fp = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const std::pair<float, std::optional<float>> cases[] = {
      {1.005f, std::nullopt}, {0.99f, 0.99f}, {1.01f, 1.01f}, {5.0f, 2.0f}, {-1.0f, 0.0f}, {1.0f, std::nullopt},
  };
  for (const auto& [volume, kept] : cases) {
    b_->settings.volumes[fp] = 0.5f;
    const auto a = call(req::SetVolume{fp, volume});
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->is_null());
    const auto saved = client::Settings::load(b_->data_dir).volumes;
    for (const auto& v : {b_->settings.volumes, saved}) {
      const auto it = v.find(fp);
      if (kept) {
        ASSERT_NE(it, v.end()) << volume;
        EXPECT_FLOAT_EQ(it->second, *kept) << volume;
      } else {
        EXPECT_EQ(it, v.end()) << volume;
      }
    }
  }
}

TEST_F(AudioCallsTest, TestTwiceRunsOneTestAndOnlySwitchesEcho) {
  ASSERT_TRUE(call(req::Test{true, false}));
  auto mic = card_->stream(0);
  auto speakers = card_->stream(1);
  ASSERT_TRUE(mic && speakers);
  speak(*mic);
  ASSERT_EQ(levels(1).size(), 1u);
  EXPECT_FALSE(heard(*speakers));

  ASSERT_TRUE(call(req::Test{true, true}));
  speak(*mic);
  ASSERT_EQ(levels(2).size(), 2u);
  EXPECT_TRUE(heard(*speakers));
  EXPECT_EQ(card_->stream_count(), 2u);  // the same test, not a second one

  // Off stops the test and its devices before the answer.
  ASSERT_TRUE(call(req::Test{false, true}));
  EXPECT_FALSE(b_->audio_test);
  EXPECT_FALSE(mic->alive);
  EXPECT_FALSE(speakers->alive);
}

// A device that fails ends the test: the page hears of it, and turning the
// test on again starts a new one instead of talking to the ended thread.
TEST_F(AudioCallsTest, AnAudioErrorStopsAndForgetsTheTest) {
  card_->no_input();
  const auto errors = [&](std::size_t n) {
    std::size_t got = 0;
    events_->wait([&](const std::deque<app::BackendEvent>& all) {
      got = 0;
      for (const auto& e : all)
        if (const auto* t = std::get_if<app::be::Test>(&e))
          got += std::holds_alternative<client::ev::AudioError>(t->event);
      return got >= n;
    });
    return got;
  };
  ASSERT_TRUE(call(req::Test{true, false}));
  ASSERT_EQ(errors(1), 1u);
  for (auto& e : events_->take()) app::event_to_page(*b_, std::move(e));
  EXPECT_FALSE(b_->audio_test);
  ASSERT_FALSE(sent_.empty());
  EXPECT_NE(sent_.back().find("\"audio_error\""), std::string::npos) << sent_.back();

  ASSERT_TRUE(call(req::Test{true, true}));
  EXPECT_EQ(errors(1), 1u) << "no new test was started";
}

TEST_F(AudioCallsTest, SaveAudioHandsSettingsOnOrRestartsForOtherDevices) {
  card_->add(platform::Direction::Playback, "spk2", "Headphones");
  ASSERT_TRUE(call(req::Test{true, true}));
  auto mic = card_->stream(0);
  auto speakers = card_->stream(1);
  ASSERT_TRUE(mic && speakers);

  // The same devices: the running test takes the record (half the gain, 6 dB less).
  client::Audio quieter = b_->settings.audio;
  quieter.input_gain = 0.5f;
  ASSERT_TRUE(call(req::SaveAudio{quieter}));
  EXPECT_EQ(client::Settings::load(b_->data_dir).audio, quieter);
  speak(*mic);
  const auto first = levels(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NEAR(first[0].db, -15.05, 0.1);
  EXPECT_EQ(card_->stream_count(), 2u);
  EXPECT_TRUE(mic->alive);

  // Another output: a new test on it, with the echo still on.
  client::Audio headphones = quieter;
  headphones.output = "Headphones";
  ASSERT_TRUE(call(req::SaveAudio{headphones}));
  EXPECT_FALSE(mic->alive);
  EXPECT_FALSE(speakers->alive);
  auto mic2 = card_->stream(2);
  auto speakers2 = card_->stream(3);
  ASSERT_TRUE(mic2 && speakers2);
  EXPECT_EQ(speakers2->device.id, "spk2");
  EXPECT_EQ(b_->test_output, "Headphones");
  speak(*mic2);
  ASSERT_EQ(levels(2).size(), 2u);
  EXPECT_TRUE(heard(*speakers2));
}

TEST_F(AudioCallsTest, SaveAudioWithoutATestOnlySaves) {
  client::Audio a = b_->settings.audio;
  a.input = "Microphone";
  ASSERT_TRUE(call(req::SaveAudio{a}));
  EXPECT_EQ(b_->settings.audio, a);
  EXPECT_FALSE(b_->audio_test);
  EXPECT_EQ(card_->stream_count(), 0u);
}

TEST_F(AudioCallsTest, ClosingTheWindowStopsTheTest) {
  ASSERT_TRUE(call(req::Test{true, false}));
  auto mic = card_->stream(0);
  ASSERT_TRUE(mic);
  b_->shutdown();
  EXPECT_FALSE(b_->audio_test);
  EXPECT_FALSE(mic->alive);
}

}  // namespace
}  // namespace korvan::backend::test
