/*
 * Checks the local microphone test: level metering, the talk decision and the echo of one's own
 * voice through Opus. A fixture feeds chunks of a continuous 440 Hz tone whose amplitude stands
 * for loud or quiet speech, and the tests read the returned step. State such as the hang time and
 * the meter count carries over between calls, so the order of feeds within a test matters.
 */
#include "korvan/media/audio_test.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "signal.hpp"

namespace korvan::media {
namespace {

using test::amplitude_at;
using test::tone;

// The offset i × 960 continues the sine where the previous chunk ended, so no click at the seam
// disturbs level or codec.
std::vector<float> chunk_at(double amplitude, std::size_t i) { return tone(440, amplitude, 960, 48000.0, i * 960); }

AudioTest make_test() {
  auto t = AudioTest::create();
  EXPECT_TRUE(t);
  return std::move(*t);
}

struct Fixture {
  AudioTest t = make_test();
  AudioTestSettings settings;
  bool echo = true;
  bool has_output = true;
  std::size_t n = 0;
  // Noise suppression would alter the tones and with them the expected levels.
  Fixture() { settings.noise_suppression = false; }
  AudioTestStep feed(double amplitude) { return t.process(chunk_at(amplitude, n++), settings, echo, has_output, {}); }
};

TEST(AudioTest, TalkingHoldsFifteenQuietChunksAfterVoice) {
  Fixture f;
  // A sine of amplitude 0.014 is about -40 dB.
  AudioTestStep loud = f.feed(0.0141);
  EXPECT_NEAR(loud.level_db, -40.0f, 0.1f);
  EXPECT_TRUE(loud.talking);
  EXPECT_TRUE(loud.echo);
  // These chunks are far below the threshold and talk only through the hang time; the sixteenth
  // quiet chunk ends it.
  for (int i = 1; i <= 15; ++i) {
    AudioTestStep s = f.feed(0.0001);
    EXPECT_TRUE(s.talking) << i;
    EXPECT_TRUE(s.echo) << i;
  }
  AudioTestStep off = f.feed(0.0001);
  EXPECT_FALSE(off.talking);
  EXPECT_FALSE(off.echo);
}

TEST(AudioTest, MeterEveryThirdChunkAndSilenceReadsMinus100) {
  Fixture f;
  std::vector<float> dbs;
  for (int i = 1; i <= 7; ++i) {
    AudioTestStep s = f.t.process(std::vector<float>(960, 0.0f), f.settings, true, true, {});
    EXPECT_EQ(s.level_db, -100.0f);
    if (s.level) {
      EXPECT_EQ(i % 3, 0);
      EXPECT_FALSE(s.level->sending);
      EXPECT_FALSE(s.level->whispering);
      dbs.push_back(s.level->db);
    }
  }
  // Seven chunks give readings at the third and the sixth.
  EXPECT_EQ(dbs, (std::vector<float>{-100.0f, -100.0f}));
}

TEST(AudioTest, EchoIsTheVoiceThroughOpusAtTheOutputVolume) {
  Fixture f;
  f.settings.mode = TalkMode::Always;
  f.settings.output_volume = 0.5f;
  std::vector<float> heard;
  for (int i = 0; i < 20; ++i) {
    auto s = f.feed(0.4);
    ASSERT_TRUE(s.echo);
    ASSERT_EQ(s.echo->size(), 960u);
    // Keeps just the last chunk, by which time the codec has settled after its start.
    heard = *s.echo;
  }
  // 0.4 at half volume gives 0.2; the tolerance allows for lossy coding.
  EXPECT_NEAR(amplitude_at(heard, 440), 0.2, 0.03);

  // Echo off: the meter goes on, nothing is played.
  f.echo = false;
  auto quiet = f.feed(0.4);
  EXPECT_FALSE(quiet.echo);
  EXPECT_TRUE(quiet.talking);
  // Without an output stream there is nothing to play into.
  f.echo = true;
  f.has_output = false;
  EXPECT_FALSE(f.feed(0.4).echo);
  // A chunk that is not 960 samples long is metered but not echoed.
  f.has_output = true;
  auto odd = f.t.process(std::vector<float>(500, 0.3f), f.settings, true, true, {});
  EXPECT_FALSE(odd.echo);
  // A constant 0.3 is about -10.5 dB, so the level was measured despite the odd length.
  EXPECT_GT(odd.level_db, -20.0f);
}

TEST(AudioTest, GainAppliesAtOnceAndClampsEvenAtOne) {
  Fixture f;
  f.settings.mode = TalkMode::Always;
  auto over = f.t.process(std::vector<float>(960, 2.0f), f.settings, false, true, {});
  EXPECT_NEAR(over.level_db, 0.0f, 1e-5f) << "clamped to full scale";
  f.settings.input_gain = 0.1f;
  auto s = f.t.process(std::vector<float>(960, 0.5f), f.settings, false, true, {});
  // 0.5 × 0.1 = 0.05, about -26 dB, in the very first chunk after the change, so the gain is not
  // ramped.
  EXPECT_NEAR(s.level_db, 20.0f * std::log10(0.05f), 1e-3f);
}

TEST(AudioTest, PushToTalkOnlyWithARealKey) {
  Fixture f;
  f.settings.mode = TalkMode::PushToTalk;
  const KeyPressed all_down = [](std::uint32_t) { return true; };
  // The callback reports every key as down, so only the range check on the code can refuse these
  // two.
  for (std::uint32_t key : {0u, 255u}) {
    f.settings.ptt_key = key;
    EXPECT_FALSE(f.t.process(chunk_at(0.5, 0), f.settings, true, true, all_down).talking) << key;
  }
  f.settings.ptt_key = 0x20;
  EXPECT_TRUE(f.t.process(chunk_at(0.5, 0), f.settings, true, true, all_down).talking);
  // Same key, but an empty callback: no key state means not talking.
  EXPECT_FALSE(f.t.process(chunk_at(0.5, 0), f.settings, true, true, {}).talking);
}

}  // namespace
}  // namespace korvan::media
