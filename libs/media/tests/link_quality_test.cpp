/*
 * Checks how measured link periods drive the bandwidth saver and, through it, the encoder's rate.
 * LinkQuality turns Pong times and the speakers' jitter-buffer counters into loss, round trip and
 * jitter for a period, and passes them to BandwidthSaver, which counts good and bad periods in a
 * row. A true result from a step or a mode change means the rate in effect has changed, and the
 * caller then has to hand the saver's mode and auto state to Encoder::set_rate.
 */
#include "korvan/media/link_quality.hpp"

#include <gtest/gtest.h>

#include "korvan/media/voice_receive.hpp"

namespace korvan::media {
namespace {

enum Period { Good, Bad, Neutral };

// The round trip stays at 50 ms, well inside the good range, so the loss alone decides the period:
// 0 % is good, 10 % is bad, and 3 % falls between the limits of 2 % and 5 % and is neither.
void run(BandwidthSaver& s, Period p, bool* retuned = nullptr) {
  const double loss = p == Good ? 0.0 : p == Bad ? 10.0 : 3.0;
  const bool r = s.step(std::uint64_t{50}, loss);
  if (retuned) *retuned = r;
}

TEST(BandwidthSaver, AutoEngagesOnTheSecondBadPeriodInARow) {
  BandwidthSaver s(SaverMode::Auto);
  bool retuned = true;
  // Bad periods separated by good ones must not add up: two occur here, yet the count starts over
  // after each, so the saver stays out until two come back to back.
  for (Period p : {Good, Bad, Good, Bad, Good}) {
    run(s, p, &retuned);
    EXPECT_FALSE(retuned);
    EXPECT_FALSE(s.in_effect());
  }
  run(s, Bad, &retuned);
  EXPECT_FALSE(retuned);
  run(s, Bad, &retuned);
  EXPECT_TRUE(retuned);
  EXPECT_TRUE(s.in_effect());
  run(s, Bad, &retuned);
  EXPECT_FALSE(retuned) << "already engaged";
}

TEST(BandwidthSaver, ANeutralPeriodRestartsTheGoodCount) {
  BandwidthSaver s(SaverMode::Auto);
  run(s, Bad);
  run(s, Bad);
  ASSERT_TRUE(s.in_effect());
  // Leaving the saver takes 15 good periods in a row. If the neutral one did not clear the count,
  // the 13 here would carry over and the second good period of the next loop would already retune.
  for (int i = 0; i < 13; ++i) run(s, Good);
  run(s, Neutral);
  EXPECT_EQ(s.good_periods(), 0u);
  EXPECT_EQ(s.bad_periods(), 0u);
  bool retuned = false;
  for (int i = 0; i < 14; ++i) {
    run(s, Good, &retuned);
    EXPECT_FALSE(retuned) << i;
    EXPECT_TRUE(s.in_effect());
  }
  run(s, Good, &retuned);
  EXPECT_TRUE(retuned);
  EXPECT_FALSE(s.in_effect());
}

TEST(BandwidthSaver, ThresholdsOfRoundTripAndLoss) {
  struct Case {
    std::optional<std::uint64_t> rtt;
    double loss;
    std::uint32_t bad, good;
  } const cases[] = {
      {400, 0.0, 1, 0},  {399, 0.0, 0, 0}, {249, 0.0, 0, 1}, {250, 0.0, 0, 0},         {0, 5.0, 1, 0},
      {0, 4.99, 0, 0},   {0, 1.99, 0, 1},  {0, 2.0, 0, 0},   {std::nullopt, 0.0, 0, 1},  // no Pong yet counts as 0
  };
  // A fresh saver for each case keeps the counters at 0 or 1. Both limits for bad are inclusive
  // (400 ms, 5 %) and both for good are exclusive (249 ms and 1.99 % pass, 250 ms and 2 % do not);
  // what lies between counts as neither.
  for (const Case& c : cases) {
    BandwidthSaver s(SaverMode::Auto);
    s.step(c.rtt, c.loss);
    EXPECT_EQ(s.bad_periods(), c.bad) << c.rtt.value_or(0) << " " << c.loss;
    EXPECT_EQ(s.good_periods(), c.good) << c.rtt.value_or(0) << " " << c.loss;
  }
}

TEST(BandwidthSaver, FixedModesCountButNeverRetuneAndAutoAppliesLater) {
  BandwidthSaver s(SaverMode::Off);
  bool retuned = true;
  run(s, Bad, &retuned);
  EXPECT_FALSE(retuned);
  run(s, Bad, &retuned);
  EXPECT_FALSE(retuned);
  EXPECT_TRUE(s.auto_on());
  EXPECT_FALSE(s.in_effect());
  // Switching to auto applies the engaged state at once.
  EXPECT_TRUE(s.set_mode(SaverMode::Auto));
  EXPECT_TRUE(s.in_effect());
  // set_mode reports whether the rate in effect changes, not whether the mode does. Auto is
  // engaged here, so moving to On changes nothing, while On to Off does.
  EXPECT_FALSE(s.set_mode(SaverMode::On));
  EXPECT_TRUE(s.set_mode(SaverMode::Off));
  EXPECT_FALSE(s.set_mode(SaverMode::Off));
  EXPECT_EQ(s.bad_periods(), 2u) << "mode changes keep the counters";

  BandwidthSaver on(SaverMode::On);
  for (int i = 0; i < 20; ++i) {
    run(on, Good, &retuned);
    EXPECT_FALSE(retuned);
  }
  EXPECT_TRUE(on.in_effect());
  EXPECT_TRUE(on.set_mode(SaverMode::Auto)) << "auto is not engaged: back to the full rate";
}

TEST(BandwidthSaver, RetunesTheEncoderToTheSaverRates) {
  auto enc = Encoder::create(initial_encoder_config(SaverMode::Auto));
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->bitrate(), 32000);
  BandwidthSaver s(SaverMode::Auto);
  run(s, Bad);
  bool retuned = false;
  run(s, Bad, &retuned);
  ASSERT_TRUE(retuned);
  // The saver never touches the encoder itself; a true result from step is the cue to apply its
  // state, and without this call the encoder would stay at 32000.
  ASSERT_TRUE(enc->set_rate(s.mode(), s.auto_on()));
  EXPECT_EQ(enc->bitrate(), 12000);
  EXPECT_EQ(enc->loss_percent(), 25);
  EXPECT_EQ(initial_encoder_config(SaverMode::On).bitrate, 12000);
  EXPECT_EQ(initial_encoder_config(SaverMode::On).loss_percent, 25);
  EXPECT_EQ(initial_encoder_config(SaverMode::Off).bitrate, 32000);
}

TEST(LinkQuality, LossFromTheSpeakersCountersNeverNegative) {
  VoiceReceiver rx;
  LinkQuality lq;
  BandwidthSaver saver(SaverMode::Auto);
  // No voice at all: no loss, and a good period when the round trip is short.
  lq.on_pong(1000, 900);
  // Closing a period also steps the saver, hence the one good period: no loss, and a round trip of
  // 1000 - 900 = 100 ms.
  auto quiet = lq.period(rx, saver);
  EXPECT_EQ(quiet.stats.loss_pct, 0.0);
  EXPECT_EQ(quiet.stats.rtt_ms, std::optional<std::uint64_t>(100));
  EXPECT_EQ(saver.good_periods(), 1u);

  // Packets 0..9 with 3 and 7 missing: 8 got (played or rebuilt by FEC), 0 to 2 lost.
  auto enc = Encoder::create({});
  const std::vector<float> frame(960, 0.01f);
  for (std::uint16_t seq : {0, 1, 2, 4, 5, 6, 8, 9})
    ASSERT_TRUE(rx.receive({2, seq, false, false, *enc->encode(frame)}, seq * 20u, {}));
  MixContext ctx;
  for (int i = 0; i < 10; ++i) rx.mix_frame(ctx);
  const auto& jb = rx.speakers().at(2).jitter;
  // The expected loss comes from the speaker's own counters because playout decides how many gaps
  // are rebuilt or lost. The earlier period saw no speaker, so these totals equal the increase
  // since then. Starved pops have no part in the ratio.
  const double want = 100.0 * double(jb.lost()) / double(jb.lost() + jb.played() + jb.fec_used());
  auto p = lq.period(rx, saver);
  EXPECT_DOUBLE_EQ(p.stats.loss_pct, want);
  EXPECT_EQ(p.stats.jitter_ms, jb.jitter() / 16);

  // The speaker leaves: sums drop, increases count as 0.
  rx.forget_all();
  auto after = lq.period(rx, saver);
  EXPECT_EQ(after.stats.loss_pct, 0.0);
  EXPECT_EQ(after.stats.jitter_ms, 0u);
}

TEST(LinkQuality, RoundTripIsAbsentUntilThePongAndNeverNegative) {
  VoiceReceiver rx;
  LinkQuality lq;
  BandwidthSaver saver(SaverMode::Auto);
  EXPECT_FALSE(lq.period(rx, saver).stats.rtt_ms);
  // The Pong's time lies before the time it is measured from; 100 - 300 in unsigned arithmetic
  // would wrap to a huge round trip, so the result is held at 0.
  lq.on_pong(100, 300);
  EXPECT_EQ(lq.rtt_ms(), std::optional<std::uint64_t>(0));
}

}  // namespace
}  // namespace korvan::media
