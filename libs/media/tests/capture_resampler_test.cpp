/*
 * Checks that device audio of varying rate, channel count and callback size comes out as mono 48
 * kHz chunks of one fixed length. The first tests use 48 kHz input, where output samples can be
 * compared exactly and show how remainders carry over between callbacks. The parameterised test
 * converts a long tone and checks its chunk count, frequency and level, since resampled values
 * cannot be predicted one by one.
 */
#include "korvan/media/capture_resampler.hpp"

#include <gtest/gtest.h>

#include "korvan/media/voice_format.hpp"
#include "signal.hpp"

namespace korvan::media {
namespace {

// Each sample holds its own position, so a lost, repeated or swapped sample shows up as a wrong
// value. Whole numbers of this size are exact in a float.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

TEST(CaptureResampler, StereoAt48kIsTheMeanOfBothChannels) {
  auto r = CaptureResampler::create(48000, 2);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->converts());
  for (int cb = 0; cb < 3; ++cb) {
    std::vector<float> in(1920);
    for (std::size_t f = 0; f < 960; ++f) {
      in[2 * f] = 0.5f;
      // The right channel differs in every frame, so taking one channel or pairing samples wrongly
      // would fail: frame 500 must give (0.5 + 0.5) / 2 = 0.5.
      in[2 * f + 1] = static_cast<float>(f) / 1000.0f;
    }
    auto chunks = r->process(in);
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].size(), kFrameSamples);
    for (std::size_t f = 0; f < 960; ++f) ASSERT_FLOAT_EQ(chunks[0][f], (0.5f + f / 1000.0f) / 2.0f);
  }
}

TEST(CaptureResampler, MonoAt48kKeepsTheRemainderPending) {
  auto r = CaptureResampler::create(48000, 1);
  ASSERT_TRUE(r);
  std::vector<float> all;
  std::size_t got = 0;
  // Running totals are 441, 882, 1323, 1764, 2205, 2646 and 3087 samples, and each full 960
  // releases a chunk.
  const std::size_t want_after[] = {0, 0, 1, 1, 2, 2, 3};  // 441 per callback
  for (std::size_t cb = 0; cb < 7; ++cb) {
    auto in = ramp(441, static_cast<float>(cb * 441));
    for (auto& c : r->process(in)) {
      ASSERT_EQ(c.size(), kFrameSamples);
      all.insert(all.end(), c.begin(), c.end());
      ++got;
    }
    EXPECT_EQ(got, want_after[cb]) << "callback " << cb;
  }
  // Nothing lost or reordered across callbacks: 3 × 441 − 960 = 363 carried into the second chunk.
  EXPECT_EQ(all, ramp(all.size()));
}

TEST(CaptureResampler, IncompleteFrameIsIgnored) {
  auto r = CaptureResampler::create(48000, 2);
  ASSERT_TRUE(r);
  // 7 samples: three frames, the seventh sample is dropped.
  EXPECT_TRUE(r->process(std::vector<float>{1, 1, 2, 2, 3, 3, 99}).empty());
  // 957 frames complete the three already pending to exactly 960.
  std::vector<float> rest(2 * 957, 4.0f);
  auto chunks = r->process(rest);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0][0], 1.0f);
  EXPECT_EQ(chunks[0][2], 3.0f);
  EXPECT_EQ(chunks[0][3], 4.0f);  // no pairing with the dropped 99
}

TEST(CaptureResampler, EmptyCallbackDoesNothing) {
  // Covers both paths, 48 kHz without conversion and 44.1 kHz with it.
  for (std::uint32_t rate : {48000u, 44100u}) {
    auto r = CaptureResampler::create(rate, 2);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->process({}).empty());
  }
}

TEST(CaptureResampler, RefusesRateZero) {
  auto r = CaptureResampler::create(0, 1);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text().empty());
}

TEST(CaptureResampler, ZeroChannelsCountAsOne) {
  auto r = CaptureResampler::create(48000, 0);
  ASSERT_TRUE(r);
  // With a count of one, 960 samples are 960 frames and fill one chunk.
  EXPECT_EQ(r->channels(), 1);
  EXPECT_EQ(r->process(std::vector<float>(960, 0.25f)).size(), 1u);
}

struct RateCase {
  std::uint32_t rate;
  std::uint16_t channels;
  std::size_t callback;  // frames per callback
};

class Conversion : public ::testing::TestWithParam<RateCase> {};

TEST_P(Conversion, OneSecondBecomesFiftyChunksOfTheSameTone) {
  const RateCase c = GetParam();
  auto r = CaptureResampler::create(c.rate, c.channels);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->converts(), c.rate != 48000);

  // Two seconds of a 1 kHz tone at -6 dBFS, the same on every channel.
  const std::size_t total = 2 * c.rate;
  const auto mono = test::tone(1000, 0.5, total, c.rate);
  std::vector<float> out;
  std::size_t chunks_after_one_second = 0;
  for (std::size_t at = 0; at < total; at += c.callback) {
    // The last callback may be short: 88200 frames in blocks of 1024 leave 136.
    const std::size_t frames = std::min(c.callback, total - at);
    std::vector<float> in;
    for (std::size_t f = 0; f < frames; ++f)
      for (std::uint16_t ch = 0; ch < c.channels; ++ch) in.push_back(mono[at + f]);
    for (auto& chunk : r->process(in)) {
      ASSERT_EQ(chunk.size(), kFrameSamples);
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    // Holds the count at the last callback that ends within the first second. Blocks of 1024 at
    // 44.1 kHz stop at frame 44032, slightly early, which the lower bound of 47 allows for.
    if (at + frames <= c.rate) chunks_after_one_second = out.size() / kFrameSamples;
  }
  // Only the converter's own short delay may hold anything back.
  const std::size_t chunks = out.size() / kFrameSamples;
  if (c.rate == 48000) {
    // Without conversion nothing is held back: 96000 frames are exactly 100 chunks, even when the
    // callback size does not divide them.
    EXPECT_EQ(chunks, 100u);
  } else {
    EXPECT_GE(chunks, 98u);
    EXPECT_LE(chunks, 100u);
    EXPECT_GE(chunks_after_one_second, 47u);
  }
  // Leaves out ten chunks at each end, so the converter's start and the end of the tone do not
  // distort the measurement.
  std::span<const float> steady(out.data() + 10 * kFrameSamples, out.size() - 20 * kFrameSamples);
  EXPECT_NEAR(test::frequency(steady), 1000.0, 3.0);
  // A sine of amplitude 0.5 has an RMS of 0.5 / √2, about 0.354, so an unchanged level gives a
  // ratio of 1, or 0 dB. Averaging equal channels must not change it either.
  EXPECT_NEAR(test::db(test::rms(steady) / (0.5 / std::sqrt(2.0))), 0.0, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Devices, Conversion,
                         ::testing::Values(RateCase{44100, 1, 441}, RateCase{44100, 1, 1024},
                                           RateCase{44100, 2, 441}, RateCase{44100, 2, 1024},
                                           RateCase{48000, 1, 441}, RateCase{48000, 1, 1024},
                                           RateCase{48000, 2, 441}, RateCase{48000, 2, 1024},
                                           RateCase{16000, 1, 160}, RateCase{96000, 2, 1024}),
                         [](const auto& info) {
                           // Builds names such as 44100Hz_2ch_441. GoogleTest needs them unique
                           // and made of letters, digits and underscores.
                           return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.channels) +
                                  "ch_" + std::to_string(info.param.callback);
                         });

}  // namespace
}  // namespace korvan::media
