/*
 * Tests the receiving side of voice, from packets to the mixed playback frame. The limiter, the
 * mixer and the pacing rules are called as plain functions; the receiver tests encode real tones,
 * feed them in and measure what mix_frame returns. A Far holds one talker's encoder and sequence
 * number, and Receiving holds the receiver, the clock and the settings its MixContext refers to. A
 * packet has to be fed before the mix_frame call meant to play it, and one Far should stay with
 * one sender id, because codec state and sequence run on from packet to packet.
 */
#include "korvan/media/voice_receive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "korvan/media/mixer.hpp"
#include "signal.hpp"

namespace korvan::media {
namespace {

using test::amplitude_at;
using test::tone;

// The wanted values fit a curve that is the identity up to 0.8 and 0.8 + 0.2 * tanh((x - 0.8) /
// 0.2) above it, mirrored for negative input. For 1.0 that is 0.8 + 0.2 * tanh(1) = 0.9523.
TEST(Limiter, PassesUpToTheKneeAndNeverExceedsFullScale) {
  struct Case {
    float in, want, tol;
  } const cases[] = {
      {0.0f, 0.0f, 0.0f},    {0.5f, 0.5f, 0.0f},      {0.8f, 0.8f, 0.0f},      {-0.8f, -0.8f, 0.0f},
      {1.0f, 0.9523f, 1e-4f}, {1.5f, 0.9996f, 1e-4f}, {-3.0f, -1.0f, 1e-4f},   {-1.0f, -0.9523f, 1e-4f},
  };
  for (const Case& c : cases) EXPECT_NEAR(limit(c.in), c.want, c.tol) << c.in;
  // Far past the knee the curve rounds to 1.0 in single precision; it must not pass it.
  for (float x : {2.0f, 5.0f, 100.0f, 1e30f, INFINITY}) {
    EXPECT_LE(std::fabs(limit(x)), 1.0f) << x;
    EXPECT_LE(std::fabs(limit(-x)), 1.0f) << x;
    EXPECT_GT(limit(x), 0.99f);
  }
  // Monotonic above the knee.
  float prev = 0.8f;
  for (float x = 0.81f; x < 2.0f; x += 0.01f) {
    EXPECT_GE(limit(x), prev);
    prev = limit(x);
  }
}

TEST(Mixer, SumsWithGainsAndLimits) {
  const std::vector<float> a(960, 0.3f), b(960, 0.2f);
  const MixInput two[] = {{a, 1.0f}, {b, 2.0f}};
  auto out = mix(two);
  ASSERT_EQ(out.size(), 960u);
  EXPECT_FLOAT_EQ(out[0], 0.7f);
  const MixInput loud[] = {{a, 3.0f}, {b, 3.0f}};
  // The limiter works once on the finished sum: 0.3 * 3 + 0.2 * 3 = 1.5, then limit(1.5). Limiting
  // each input first would let the sum pass full scale.
  EXPECT_NEAR(mix(loud)[5], limit(1.5f), 1e-6);
  // No inputs still give a whole frame of zeros, not an empty vector.
  auto silence = mix({});
  EXPECT_EQ(silence, std::vector<float>(960, 0.0f));
}

TEST(Mixer, FramesToMixAndTickRule) {
  struct Case {
    std::uint64_t level, queued;
    std::size_t want;
  } const cases[] = {{480, 0, 1}, {480, 480, 0}, {480, 900, 0}, {1920, 0, 2}, {1920, 960, 1}, {1920, 959, 2}, {5000, 0, 3}, {961, 0, 2}};
  // The shortfall, level minus queued, is rounded up to whole frames of 960 and capped at 3. With
  // 1920 wanted and 959 queued, 961 are lacking, so 2 frames; 5000 would need 6 and gets 3. A
  // queue above the level gives 0, so the unsigned subtraction must not wrap.
  for (const Case& c : cases) EXPECT_EQ(frames_to_mix(c.level, c.queued), c.want) << c.level << " " << c.queued;
  EXPECT_TRUE(tick_mixes(false, 0));
  // The bound is strict: 200 does not mix yet, 201 does.
  EXPECT_FALSE(tick_mixes(true, 200));
  EXPECT_TRUE(tick_mixes(true, 201));
}

// Speakers that send a steady tone each, encoded as the far end would.
Encoder make_encoder() {
  auto e = Encoder::create({32000, 10, false});
  EXPECT_TRUE(e);
  return std::move(*e);
}

struct Far {
  Encoder enc = make_encoder();
  std::uint16_t seq = 0;
  double freq;
  explicit Far(double f) : freq(f) {}
  ReceivedVoice next(std::uint32_t sender, bool whisper = false) {
    // The offset starts each frame where the last one ended, so the tone has no phase jump at
    // frame borders. It reads seq before the return statement advances it.
    auto frame = tone(freq, 0.2, 960, 48000.0, std::size_t(seq) * 960);
    return {sender, seq++, whisper, false, *enc.encode(frame)};
  }
};

// The context points at this object's own volumes and its callback captures this, so an instance
// has to stay where it was built; a copy would still refer to the first one.
struct Receiving {
  VoiceReceiver rx;
  std::map<std::string, float> volumes;
  std::set<std::uint32_t> priority;
  MixContext ctx;
  std::uint64_t now = 0;
  Receiving() {
    ctx.volumes = &volumes;
    ctx.priority = [this](std::uint32_t s) { return priority.count(s) != 0; };
    ctx.own_session = 1;
  }
  void feed(Far& far, std::uint32_t sender, bool whisper = false) {
    // The callback supplies the key for per-person volume, so sender 5 is looked up as "fp5".
    ASSERT_TRUE(rx.receive(far.next(sender, whisper), now, [sender] { return "fp" + std::to_string(sender); }));
  }
};

TEST(VoiceReceiver, DucksOthersUnderAPrioritySpeakerUntilItGoesIdle) {
  Receiving r;
  Far p(500), a(1200), b(2100);
  r.priority = {7};
  std::vector<float> last;
  auto run = [&](bool with_priority) {
    if (with_priority) r.feed(p, 7);
    r.feed(a, 8);
    r.feed(b, 9);
    r.now += 20;
    last = *r.rx.mix_frame(r.ctx).samples;
  };
  // Settle the decoders, then measure the others' tones with and without the priority speaker.
  for (int i = 0; i < 10; ++i) run(true);
  // The 960 samples hold whole cycles of every tone (500 Hz has 10, 1200 Hz 24, 2100 Hz 42), so
  // none leaks into another's measurement.
  const double ducked_a = amplitude_at(last, 1200), ducked_b = amplitude_at(last, 2100);
  EXPECT_GT(amplitude_at(last, 500), 0.1);
  // The priority speaker stops: its buffer conceals, then goes idle.
  int frames = 0;
  // next_seq turns empty once the buffer is idle. The cap of 20 turns a buffer that conceals
  // forever into a failure instead of an endless loop.
  while (r.rx.speakers().at(7).jitter.next_seq() && frames < 20) {
    run(false);
    ++frames;
  }
  ASSERT_LT(frames, 20);
  run(false);
  run(false);
  const double full_a = amplitude_at(last, 1200), full_b = amplitude_at(last, 2100);
  // Comparing two measurements of the same tone cancels the codec's own change of level and leaves
  // only the ducking factor.
  EXPECT_NEAR(ducked_a / full_a, 0.3, 0.05);
  EXPECT_NEAR(ducked_b / full_b, 0.3, 0.05);
  EXPECT_LT(amplitude_at(last, 500), 0.01);
}

TEST(VoiceReceiver, PerPersonVolumeScalesBeforeTheLimiter) {
  Receiving r;
  Far a(1000);
  r.volumes["fp5"] = 2.0f;
  std::vector<float> out;
  for (int i = 0; i < 10; ++i) {
    r.feed(a, 5);
    r.now += 20;
    out = *r.rx.mix_frame(r.ctx).samples;
  }
  // 0.2 at gain 2 peaks at 0.4, still below the knee.
  EXPECT_NEAR(amplitude_at(out, 1000), 0.4, 0.04);
  // Output volume multiplies with the personal volume: 0.2 * 2 * 0.5 = 0.2.
  r.ctx.output_volume = 0.5f;
  r.feed(a, 5);
  out = *r.rx.mix_frame(r.ctx).samples;
  EXPECT_NEAR(amplitude_at(out, 1000), 0.2, 0.03);
  for (float s : out) EXPECT_LE(std::fabs(s), 1.0f);
}

TEST(VoiceReceiver, TalkingSetsChangeOnlyWhenSomebodyStartsOrStops) {
  Receiving r;
  Far a(800), b(900);
  r.feed(a, 12);
  r.feed(b, 4, true);
  auto f1 = r.rx.mix_frame(r.ctx);
  ASSERT_TRUE(f1.talking);
  // Ids come out ascending although 12 was fed first, and a whisperer is in both lists.
  EXPECT_EQ(f1.talking->talking, (std::vector<std::uint32_t>{4, 12}));
  EXPECT_EQ(f1.talking->whispering, (std::vector<std::uint32_t>{4}));
  // Concealing still counts as talking: no new event.
  auto f2 = r.rx.mix_frame(r.ctx);
  EXPECT_FALSE(f2.talking);
  // The own voice joins the talking set, never the whispering one.
  r.ctx.sent_last = true;
  auto f3 = r.rx.mix_frame(r.ctx);
  ASSERT_TRUE(f3.talking);
  EXPECT_EQ(f3.talking->talking, (std::vector<std::uint32_t>{1, 4, 12}));
  EXPECT_EQ(f3.talking->whispering, (std::vector<std::uint32_t>{4}));
  // End of talk with an empty buffer stops playout at once.
  ASSERT_TRUE(r.rx.receive({12, 0, false, true, {}}, r.now, {}));
  ASSERT_TRUE(r.rx.receive({4, 0, true, true, {}}, r.now, {}));
  r.ctx.sent_last = false;
  auto f4 = r.rx.mix_frame(r.ctx);
  ASSERT_TRUE(f4.talking);
  EXPECT_TRUE(f4.talking->talking.empty());
  EXPECT_TRUE(f4.talking->whispering.empty());
  EXPECT_EQ(*f4.samples, std::vector<float>(960, 0.0f)) << "silence when nobody is decoded";
}

TEST(VoiceReceiver, WithoutOutputTalkingStillFollowsAndNothingIsMixed) {
  Receiving r;
  Far a(800);
  r.ctx.has_output = false;
  r.feed(a, 3);
  auto f = r.rx.mix_frame(r.ctx);
  EXPECT_FALSE(f.samples);
  ASSERT_TRUE(f.talking);
  EXPECT_EQ(f.talking->talking, (std::vector<std::uint32_t>{3}));
}

TEST(VoiceReceiver, ForgettingDropsSpeakersAndTheirState) {
  Receiving r;
  Far a(800), b(900);
  r.feed(a, 3);
  r.feed(b, 4);
  EXPECT_EQ(r.rx.speakers().size(), 2u);
  EXPECT_EQ(r.rx.speakers().at(3).volume_key, "fp3");
  r.rx.forget(3);
  EXPECT_EQ(r.rx.speakers().size(), 1u);
  r.rx.forget_all();
  EXPECT_TRUE(r.rx.speakers().empty());
}

}  // namespace
}  // namespace korvan::media
