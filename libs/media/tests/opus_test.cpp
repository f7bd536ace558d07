/*
 * Checks the Opus wrappers against the real codec: the encoder's settings and limits, the errors
 * both sides report, and the audio that comes out. Encoder takes frames of exactly 960 samples, 20
 * ms at 48 kHz, and yields packets of bounded size; Decoder turns a packet, or an empty one
 * standing for a loss, back into a full frame. Both keep state between calls, so the round-trip
 * tests feed consecutive frames through one pair in order.
 */
#include "korvan/media/opus.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include "signal.hpp"

namespace korvan::media {
namespace {

using test::tone;

// Settings asked for and what the encoder must report after creation. Values out of range are
// pulled to the nearest limit, 6000 to 128000 bit/s and 0 to 100 %, and do not make creation fail:
// 200000 with 150 % becomes 128000 with 100 %.
struct ClampCase {
  std::int32_t bitrate, loss;
  std::int32_t want_bitrate, want_loss;
};

TEST(Encoder, ClampsBitrateAndLoss) {
  const ClampCase cases[] = {
      {0, 10, 6000, 10},        {5000, 10, 6000, 10},   {6000, 0, 6000, 0},        {6001, 0, 6001, 0},
      {32000, -5, 32000, 0},    {128000, 100, 128000, 100}, {200000, 150, 128000, 100},
  };
  for (const ClampCase& c : cases) {
    auto enc = Encoder::create({c.bitrate, c.loss, true});
    ASSERT_TRUE(enc) << enc.error().text();
    EXPECT_EQ(enc->bitrate(), c.want_bitrate) << "bitrate " << c.bitrate;
    EXPECT_EQ(enc->loss_percent(), c.want_loss) << "loss " << c.loss;
  }
}

TEST(Encoder, DtxFollowsConfig) {
  for (bool dtx : {false, true}) {
    auto enc = Encoder::create({32000, 10, dtx});
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->dtx(), dtx);
  }
}

// The engaged flag matters in Auto alone; On gives the saver rates and Off the full ones whatever
// the flag says.
TEST(Encoder, SetRateFollowsTheSaver) {
  struct Case {
    SaverMode mode;
    bool engaged;
    std::int32_t bitrate, loss;
  } const cases[] = {
      {SaverMode::On, false, 12000, 25},  {SaverMode::On, true, 12000, 25},
      {SaverMode::Auto, true, 12000, 25}, {SaverMode::Auto, false, 32000, 10},
      {SaverMode::Off, true, 32000, 10},  {SaverMode::Off, false, 32000, 10},
  };
  for (const Case& c : cases) {
    // Start from the opposite rates so that every case has to change both.
    auto enc = Encoder::create(c.bitrate == 12000 ? EncoderConfig{32000, 10, true} : EncoderConfig{12000, 25, true});
    ASSERT_TRUE(enc);
    ASSERT_TRUE(enc->set_rate(c.mode, c.engaged));
    EXPECT_EQ(enc->bitrate(), c.bitrate);
    EXPECT_EQ(enc->loss_percent(), c.loss);
  }
}

TEST(Encoder, RefusesFramesOfTheWrongSize) {
  auto enc = Encoder::create({});
  ASSERT_TRUE(enc);
  // Opus itself can encode 480 and 1920 samples (10 and 40 ms), so refusing them is the wrapper's
  // own rule. The error carries the length it was given, which its text repeats.
  for (std::size_t n : {0u, 480u, 959u, 961u, 1920u}) {
    const std::vector<float> frame(n, 0.1f);
    auto packet = enc->encode(frame);
    ASSERT_FALSE(packet) << n;
    EXPECT_EQ(packet.error().kind, MediaError::Kind::frame_size);
    EXPECT_EQ(packet.error().samples, n);
    EXPECT_EQ(packet.error().text(), "frame has " + std::to_string(n) + " samples, expected 960");
  }
}

TEST(Encoder, PacketsStayWithin400Bytes) {
  // Full-scale noise at the highest bitrate is the hardest case for the size.
  test::Noise noise;
  // At 128000 bit/s a 20 ms frame averages 128000 / 50 / 8 = 320 bytes, so the 400-byte limit
  // leaves some room for frames that need more than the average.
  for (std::int32_t bitrate : {6000, 32000, 128000}) {
    auto enc = Encoder::create({bitrate, 0, false});
    ASSERT_TRUE(enc);
    for (int f = 0; f < 50; ++f) {
      std::vector<float> frame(kFrameSamples);
      // Odd frames are plain noise; even ones keep just its sign, so every sample sits at full
      // scale.
      for (float& s : frame) s = f % 2 ? noise.next(1.0f) : (noise.next(1.0f) > 0 ? 1.0f : -1.0f);
      auto packet = enc->encode(frame);
      ASSERT_TRUE(packet) << packet.error().text();
      EXPECT_LE(packet->size(), kMaxPacketBytes);
      EXPECT_GT(packet->size(), 0u);
    }
  }
}

TEST(MediaError, CodesAndTexts) {
  struct Case {
    int code, kept;
    const char* text;
  } const cases[] = {
      {-1, -1, "Opus: opus_encode_float: invalid argument"},
      {-4, -4, "Opus: opus_encode_float: corrupted stream"},
      {-7, -7, "Opus: opus_encode_float: memory allocation failed"},
      {-8, -8, "Opus: opus_encode_float: unknown error"},
      {-12, -8, "Opus: opus_encode_float: unknown error"},
      {-1000, -8, "Opus: opus_encode_float: unknown error"},
  };
  // Codes below the range Opus defines collapse to -8, and the text follows the kept code: -12 and
  // -1000 both read as an unknown error.
  for (const Case& c : cases) {
    const MediaError e = MediaError::opus("opus_encode_float", c.code);
    EXPECT_EQ(e.kind, MediaError::Kind::opus);
    EXPECT_EQ(e.code, c.kept) << c.code;
    EXPECT_EQ(e.text(), c.text);
  }
  // The call's name goes into the text unaltered, spaces and colons included.
  EXPECT_EQ(MediaError::opus("opus_encoder_ctl(ffi :: OPUS_SET_BITRATE_REQUEST)", -1).text(),
            "Opus: opus_encoder_ctl(ffi :: OPUS_SET_BITRATE_REQUEST): invalid argument");
}

TEST(Decoder, EmptyPacketConceals) {
  auto dec = Decoder::create();
  ASSERT_TRUE(dec);
  // With no data there is nothing to recover from, so the fec flag makes no difference: either way
  // the decoder fills in a whole frame and playout keeps its pace.
  for (bool fec : {false, true}) {
    auto out = dec->decode({}, fec);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->size(), kFrameSamples);
  }
}

TEST(Decoder, ShortPacketIsPaddedToAFrame) {
  // A 10 ms packet from another encoder decodes into 480 samples; the rest is silence.
  int err = 0;
  // The packet is made with libopus directly because Encoder refuses anything but 960 samples.
  OpusEncoder* raw = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  ASSERT_EQ(err, OPUS_OK);
  const auto half = tone(1000, 0.5, 480);
  unsigned char buf[400];
  const int n = opus_encode_float(raw, half.data(), 480, buf, sizeof buf);
  // The encoder is freed before the next assertion, since a failing ASSERT returns from the test
  // and would leak it.
  opus_encoder_destroy(raw);
  ASSERT_GT(n, 0);

  auto dec = Decoder::create();
  ASSERT_TRUE(dec);
  auto out = dec->decode(ByteSpan(buf, static_cast<std::size_t>(n)), false);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->size(), kFrameSamples);
  for (std::size_t i = 480; i < kFrameSamples; ++i) ASSERT_EQ((*out)[i], 0.0f) << i;
}

TEST(Decoder, BadPacketsFail) {
  struct Case {
    Bytes packet;
    int code;
  } const cases[] = {
      // frame-count byte missing from a code-3 packet
      {{0x03}, OPUS_INVALID_PACKET},
      // one 60 ms SILK frame does not fit a 20 ms output
      {{0x18, 0x00}, OPUS_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    auto dec = Decoder::create();
    ASSERT_TRUE(dec);
    // The decoder offers room for 960 samples, while 60 ms at 48 kHz needs 2880, hence the buffer
    // error for the second packet. Opus's own code must come through unchanged, along with the
    // name of the call that failed.
    auto out = dec->decode(c.packet, false);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, MediaError::Kind::opus);
    EXPECT_EQ(out.error().call, "opus_decode_float");
    EXPECT_EQ(out.error().code, c.code);
  }
}

TEST(Codec, ToneSurvivesARoundTrip) {
  // 1 kHz at -6 dBFS through the voice settings keeps its pitch and level.
  auto enc = Encoder::create({32000, 10, true});
  auto dec = Decoder::create();
  ASSERT_TRUE(enc && dec);
  std::vector<float> decoded;
  constexpr int kFrames = 50;
  for (int f = 0; f < kFrames; ++f) {
    // The offset continues the sine where the last frame stopped; starting each frame at phase
    // zero could put jumps at the frame borders and disturb the measured pitch and level.
    const auto frame = tone(1000, 0.5, kFrameSamples, 48000, f * kFrameSamples);
    auto packet = enc->encode(frame);
    ASSERT_TRUE(packet) << packet.error().text();
    auto out = dec->decode(*packet, false);
    ASSERT_TRUE(out) << out.error().text();
    decoded.insert(decoded.end(), out->begin(), out->end());
  }
  // Skip the codec's start-up.
  std::span<const float> steady(decoded.data() + 10 * kFrameSamples, decoded.size() - 10 * kFrameSamples);
  EXPECT_NEAR(test::frequency(steady), 1000.0, 10.0);
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354. Pitch and RMS do not depend
  // on the codec's delay, so input and output need no alignment.
  EXPECT_NEAR(test::db(test::rms(steady) / (0.5 / std::sqrt(2.0))), 0.0, 3.0);
}

TEST(Codec, FecRecoversALostFrame) {
  // With loss expected, each packet carries a copy of the frame before it.
  auto enc = Encoder::create({32000, 25, false});
  auto dec = Decoder::create();
  ASSERT_TRUE(enc && dec);
  std::vector<Bytes> packets;
  for (int f = 0; f < 30; ++f) {
    auto packet = enc->encode(tone(440, 0.5, kFrameSamples, 48000, f * kFrameSamples));
    ASSERT_TRUE(packet);
    packets.push_back(*packet);
  }
  // The decoder must have played frames 0 to 19 and nothing later, so that its state stands right
  // before the gap.
  for (int f = 0; f < 20; ++f) ASSERT_TRUE(dec->decode(packets[f], false));
  // Frame 20 is lost; 21 brings it back.
  auto recovered = dec->decode(packets[21], true);
  ASSERT_TRUE(recovered) << recovered.error().text();
  ASSERT_EQ(recovered->size(), kFrameSamples);
  EXPECT_GT(test::rms(*recovered), 0.2);
  // The same packet is decoded twice, and the order matters: first with fec for frame 20, then
  // normally for its own frame 21. The tone's RMS is about 0.354, so 0.2 rules out silence while
  // allowing for a loss of level.
  auto next = dec->decode(packets[21], false);
  ASSERT_TRUE(next);
  EXPECT_GT(test::rms(*next), 0.2);
}

}  // namespace
}  // namespace korvan::media
