#include "korvan/media/denoiser.hpp"

#include <gtest/gtest.h>

#include "signal.hpp"

namespace korvan::media {
namespace {

std::vector<float> noisy_frame(test::Noise& noise, std::size_t n, float amplitude) {
  std::vector<float> v(n);
  for (float& s : v) s = noise.next(amplitude);
  return v;
}

TEST(Denoiser, FramesThatAreNotWholePiecesAreUntouched) {
  Denoiser d;
  test::Noise noise;
  for (std::size_t n : {0u, 1u, 479u, 500u, 959u, 961u}) {
    const auto in = noisy_frame(noise, n, 0.5f);
    auto frame = in;
    d.process(frame);
    EXPECT_EQ(frame, in) << n;
  }
}

TEST(Denoiser, FramesAreProcessedInPiecesOf480) {
  // One call on a long frame does exactly what consecutive 480-sample calls do,
  // with the state carried from piece to piece and frame to frame.
  for (std::size_t n : {480u, 960u, 1440u}) {
    Denoiser whole, pieces;
    test::Noise noise(7);
    for (int f = 0; f < 20; ++f) {
      auto a = noisy_frame(noise, n, 0.2f);
      for (std::size_t i = 0; i < n; ++i) a[i] += 0.3f * std::sin(0.05f * float(f * n + i));
      auto b = a;
      whole.process(a);
      for (std::size_t at = 0; at < n; at += 480) pieces.process(std::span<float>(b).subspan(at, 480));
      ASSERT_EQ(a, b) << n << " frame " << f;
    }
  }
}

TEST(Denoiser, OutputIsClampedToFullScale) {
  Denoiser d;
  test::Noise noise;
  for (int f = 0; f < 10; ++f) {
    std::vector<float> frame(960);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = (i % 2 ? 4.0f : -4.0f) * (1.0f + noise.next(0.5f));
    frame[0] = 1.0f;
    frame[1] = -1.0f;
    d.process(frame);
    for (float s : frame) {
      ASSERT_GE(s, -1.0f);
      ASSERT_LE(s, 1.0f);
    }
  }
}

TEST(Denoiser, ReducesNoiseAroundATone) {
  // A tone in bursts, as speech comes, over steady noise: the noise between the
  // bursts falls clearly while the tone in them stays.
  Denoiser d;
  test::Noise noise(99);
  constexpr int kFrames = 250;  // 5 s
  double noise_in = 0, noise_out = 0, tone_in = 0, tone_out = 0;
  int quiet = 0, loud = 0;
  for (int f = 0; f < kFrames; ++f) {
    const bool talking = (f / 10) % 3 == 0;  // 200 ms of tone, 400 ms without
    std::vector<float> frame = noisy_frame(noise, 960, 0.05f);
    const auto t = test::tone(440, 0.3, 960, 48000, std::size_t(f) * 960);
    if (talking)
      for (std::size_t i = 0; i < 960; ++i) frame[i] += t[i];
    const auto before = frame;
    d.process(frame);
    if (f < 100) continue;  // let it learn the noise
    if (talking && f % 10 >= 2) {
      tone_in += test::amplitude_at(before, 440, 48000);
      tone_out += test::amplitude_at(frame, 440, 48000);
      ++loud;
    } else if (!talking && f % 30 >= 15) {
      noise_in += test::rms(before);
      noise_out += test::rms(frame);
      ++quiet;
    }
  }
  ASSERT_GT(quiet, 0);
  ASSERT_GT(loud, 0);
  EXPECT_LT(test::db(noise_out / noise_in), -10.0);
  EXPECT_GT(test::db(tone_out / tone_in), -3.0);
}

}  // namespace
}  // namespace korvan::media
