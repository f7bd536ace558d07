// The send path into the receive path frame by frame, as two sessions run
// them without the network in between: what comes out of the playback
// queue's side is the talker's voice, later by the chain's delay and at
// its level.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "korvan/media/capture_chunks.hpp"
#include "korvan/media/voice_receive.hpp"
#include "korvan/media/voice_send.hpp"
#include "signal.hpp"

namespace korvan::media {
namespace {

// Voice-like and never repeating: a wandering pitch with two partials and syllables.
std::vector<float> speech(std::size_t n) {
  std::vector<float> v(n);
  test::Noise noise(3);
  double f = 150, phase = 0, drift = 0;
  for (std::size_t i = 0; i < n; ++i) {
    drift = 0.999 * drift + 0.02 * noise.next(0.5f);
    f = std::clamp(f + drift, 90.0, 300.0);
    phase += 2 * std::numbers::pi * f / 48000.0;
    const double syllable = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 3.0 * double(i) / 48000.0);
    v[i] = static_cast<float>(syllable * (0.3 * std::sin(phase) + 0.12 * std::sin(3 * phase)));
  }
  return v;
}

struct ChainCase {
  std::uint32_t mic_rate;
  std::uint16_t mic_channels;
  bool noise_suppression;
  float input_gain;
  float output_volume;
};

TEST(VoiceChain, TheListenerHearsTheTalkerLaterByTheChainsDelayAtItsLevel) {
  const ChainCase cases[] = {
      {48000, 1, false, 1.0f, 1.0f}, {48000, 1, true, 1.0f, 1.0f}, {48000, 1, false, 0.5f, 1.0f},
      {48000, 1, false, 1.0f, 0.5f}, {44100, 2, false, 1.0f, 1.0f}, {44100, 2, true, 1.0f, 1.0f},
  };
  const auto in = speech(48000 * 3);
  for (const ChainCase& c : cases) {
    auto sender = VoiceSender::create({32000, 10, true}, -45.0f);
    ASSERT_TRUE(sender);
    SendSettings settings;
    settings.noise_suppression = c.noise_suppression;
    settings.input_gain = c.input_gain;
    SendContext ctx;
    ctx.channel_secured = true;
    VoiceReceiver rx;
    MixContext mix;
    mix.output_volume = c.output_volume;

    // A microphone delivering 10 ms callbacks.
    std::vector<std::vector<float>> chunks;
    auto capture = chunking_capture(c.mic_rate, c.mic_channels, [&](std::vector<float> chunk) { chunks.push_back(std::move(chunk)); });
    ASSERT_TRUE(capture);
    // The talker's signal at the microphone's rate, every channel the same.
    std::vector<float> mic;
    for (std::size_t i = 0; std::size_t(double(i) * 48000.0 / c.mic_rate) < in.size(); ++i)
      for (int ch = 0; ch < c.mic_channels; ++ch) mic.push_back(in[std::size_t(double(i) * 48000.0 / c.mic_rate)]);
    const std::size_t block = c.mic_rate / 100 * c.mic_channels;
    // The listener's timeline: each mixed frame plays from the moment the
    // callback that completed its chunk returned.
    std::vector<float> out(in.size() + 48000, 0.0f);
    std::size_t out_at = 0;
    std::uint64_t now = 0;
    int spurts = 0;
    for (std::size_t at = 0; at + block <= mic.size(); at += block) {
      (*capture)(std::span<const float>(mic).subspan(at, block));
      const std::size_t clock = std::size_t(double((at + block) / c.mic_channels) * 48000.0 / c.mic_rate);
      for (auto& chunk : chunks) {
        auto step = sender->process(chunk, settings, ctx, {});
        ASSERT_TRUE(step) << step.error().text();
        if (step->end_of_talk) ++spurts;
        if (step->packet) {
          ASSERT_TRUE(rx.receive({9, std::uint16_t(now / 20), false, false, *step->packet}, now, {}));
        }
        now += 20;
        auto frame = rx.mix_frame(mix);
        ASSERT_TRUE(frame.samples);
        out_at = std::max(out_at, clock);
        std::copy(frame.samples->begin(), frame.samples->end(), out.begin() + std::ptrdiff_t(out_at));
        out_at += kFrameSamples;
      }
      chunks.clear();
    }
    EXPECT_EQ(spurts, 0) << "steady speech is one talk spurt";

    // The lag that matches best, searched up to 100 ms.
    std::size_t best = 0;
    double best_c = -1e9;
    for (std::size_t lag = 0; lag < 4800; lag += 4) {
      double sum = 0;
      for (std::size_t i = 24000; i + lag < out.size() && i < in.size() - 4800; i += 3) sum += double(in[i]) * out[i + lag];
      if (sum > best_c) {
        best_c = sum;
        best = lag;
      }
    }
    const double ms = double(best) / 48.0;
    // 20 ms of framing and the codec's 6.5 ms look-ahead, the suppressor's
    // 10 ms of overlap, and up to one 10 ms callback before a finished chunk
    // is handed on; the jitter buffer adds nothing when packets come in step.
    // Converting another rate costs the converter's blocks on top.
    const double least = 26.5 + (c.noise_suppression ? 10.0 : 0.0);
    const double converter = c.mic_rate == 48000 ? 0.0 : 25.0;
    EXPECT_GE(ms, least - 1.0) << c.mic_rate << " " << c.noise_suppression;
    EXPECT_LE(ms, least + 10.0 + converter + 1.0) << c.mic_rate << " " << c.noise_suppression;

    const std::size_t from = 48000, n = 48000;
    const double in_rms = test::rms(std::span<const float>(in).subspan(from, n));
    const double out_rms = test::rms(std::span<const float>(out).subspan(from + best, n));
    const double want = test::db(double(c.input_gain) * c.output_volume);
    EXPECT_NEAR(test::db(out_rms / in_rms), want, 3.0)
        << c.mic_rate << " suppression " << c.noise_suppression << " gain " << c.input_gain << " volume " << c.output_volume;
  }
}

}  // namespace
}  // namespace korvan::media
