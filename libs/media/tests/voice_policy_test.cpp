// The voice rules with a decoder of the test's own, as the browser core
// runs them beside its browser-side Opus.
#include "korvan/media/voice_policy.hpp"

#include <gtest/gtest.h>

#include <set>

#include "korvan/media/voice_format.hpp"
#include "korvan/media/voice_send.hpp"

namespace korvan::media {
namespace {

// Each packet is one byte: the level of a flat frame in hundredths; a
// zero byte, or anything but a packet, gives nothing.
class FlatFrames final : public FrameDecoder {
 public:
  std::optional<std::vector<float>> decode(const Playout& p) override {
    if (p.kind != Playout::Kind::Packet || p.bytes.empty() || p.bytes[0] == 0) return std::nullopt;
    return std::vector<float>(kFrameSamples, float(p.bytes[0]) / 100.0f);
  }
};

VoicePlayout flat_playout() {
  return VoicePlayout([]() -> expected<std::unique_ptr<FrameDecoder>, MediaError> {
    return std::make_unique<FlatFrames>();
  });
}

struct Talk {
  std::uint32_t sender;
  std::uint8_t level;
};

TEST(VoicePlayout, DucksUnderAPrioritySpeakerWhereAndWhenTheProgramSays) {
  struct Case {
    bool duck_while_sending, sent_last;
    float mixed;  // a priority speaker at 0.1 and another at 0.5
  } cases[] = {
      {false, false, 0.1f + 0.3f * 0.5f},
      {false, true, 0.1f + 0.3f * 0.5f},
      {true, true, 0.1f + 0.3f * 0.5f},
      {true, false, 0.6f},
  };
  for (const Case& c : cases) {
    auto playout = flat_playout();
    for (const Talk& t : {Talk{7, 10}, Talk{8, 50}})
      ASSERT_TRUE(playout.receive({t.sender, 0, false, false, Bytes{t.level}}, 0, nullptr));
    MixContext ctx;
    ctx.priority = [](std::uint32_t s) { return s == 7; };
    ctx.duck_while_sending = c.duck_while_sending;
    ctx.sent_last = c.sent_last;
    auto frame = playout.mix_frame(ctx);
    ASSERT_TRUE(frame.samples);
    EXPECT_EQ(frame.voices, 2u);
    EXPECT_NEAR((*frame.samples)[0], c.mixed, 1e-6f)
        << "duck while sending " << c.duck_while_sending << ", sent last " << c.sent_last;
  }
}

TEST(VoicePlayout, ASpeakerWhoseDecoderGivesNothingIsNeitherMixedNorTalking) {
  auto playout = flat_playout();
  for (const Talk& t : {Talk{3, 0}, Talk{4, 20}})
    ASSERT_TRUE(playout.receive({t.sender, 0, false, false, Bytes{t.level}}, 0, nullptr));
  MixContext ctx;
  ctx.priority = [](std::uint32_t s) { return s == 3; };  // ducks nobody: it is not heard
  auto frame = playout.mix_frame(ctx);
  EXPECT_EQ(frame.voices, 1u);
  ASSERT_TRUE(frame.talking);
  EXPECT_EQ(frame.talking->talking, (std::vector<std::uint32_t>{4}));
  ASSERT_TRUE(frame.samples);
  EXPECT_NEAR((*frame.samples)[0], 0.2f, 1e-6f);
}

TEST(VoicePlayout, ADecoderThatCannotBeMadeFilesNothing) {
  VoicePlayout playout([]() -> expected<std::unique_ptr<FrameDecoder>, MediaError> {
    return unexpected(MediaError::frame_size(0));
  });
  EXPECT_FALSE(playout.receive({5, 0, false, false, Bytes{10}}, 0, nullptr));
  EXPECT_TRUE(playout.speakers().empty());
}

// A frame that was to go out but could not be encoded is no part of a spurt:
// the next silent frame ends no talk, and the frame count stands still.
TEST(VoiceSender, AFrameThatFailsToGoOutLeavesTheSpurtAsItWas) {
  auto sender = VoiceSender::create({}, -45.0f);
  ASSERT_TRUE(sender);
  SendSettings settings;
  settings.mode = TalkMode::Always;
  settings.noise_suppression = false;
  SendContext context;
  context.channel_secured = true;
  std::vector<float> shortf(480, 0.1f);
  ASSERT_FALSE(sender->process(shortf, settings, context, nullptr));
  EXPECT_FALSE(sender->sent_last());
  context.channel_secured = false;
  std::vector<float> levels;
  for (int i = 0; i < 3; ++i) {
    std::vector<float> frame(kFrameSamples, 0.0f);
    auto step = sender->process(frame, settings, context, nullptr);
    ASSERT_TRUE(step);
    EXPECT_FALSE(step->end_of_talk) << "frame " << i;
    if (step->level) levels.push_back(float(i));
  }
  EXPECT_EQ(levels, (std::vector<float>{2.0f}));
}

}  // namespace
}  // namespace korvan::media
