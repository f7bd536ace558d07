/*
 * Tests the sending side of voice, which decides for each frame whether it goes out, as channel
 * talk or as whisper, and when a spurt ends. Fixture joins a sender, its settings, the context and
 * a set of pressed keys, and its frame method plays the caller's part by applying reported toggles
 * before the next frame. The sender remembers the hang, the running spurt, held keys and the level
 * count between frames, so the order of calls within a test matters. Levels are chosen around the
 * activation threshold of -45 dB.
 */
#include "korvan/media/voice_send.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "signal.hpp"

namespace korvan::media {
namespace {

// Frames at a chosen level (a square wave has its rms equal to its amplitude).
std::vector<float> at_db(float db) {
  // Decibels to amplitude: -20 dB gives 10^(-20/20) = 0.1.
  const float a = std::pow(10.0f, db / 20.0f);
  std::vector<float> f(kFrameSamples);
  // The sign flips every 24 samples. Each sample has the magnitude a, so the rms is exactly the
  // chosen level and tests can sit 0.1 dB from the threshold.
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = (i / 24) % 2 ? a : -a;
  return f;
}

struct Keys {
  std::set<std::uint32_t> down;
  KeyPressed reader() {
    // The callback looks into this object at each call, so later changes to down are seen by a
    // reader already handed out. The Keys object has to outlive it.
    return [this](std::uint32_t c) { return down.count(c) != 0; };
  }
};

// A sender with a live channel and raw levels (no suppression to move them).
VoiceSender make_sender() {
  auto s = VoiceSender::create({}, -45.0f);
  EXPECT_TRUE(s);
  return std::move(*s);
}

struct Fixture {
  VoiceSender sender = make_sender();
  SendSettings settings;
  SendContext context;
  Keys keys;

  Fixture() {
    settings.noise_suppression = false;
    context.channel_secured = true;
  }
  // Toggles reach the context only after process has returned. The sender must therefore honour a
  // toggle within the frame that reports it, and the context carries it from the next frame on.
  SendStep frame(float db) {
    auto f = at_db(db);
    auto step = sender.process(f, settings, context, keys.reader());
    EXPECT_TRUE(step) << step.error().text();
    // The caller applies the toggles it is told about.
    if (step->mute_toggled) context.self_mute = !context.self_mute;
    if (step->deaf_toggled) context.self_deaf = !context.self_deaf;
    return *step;
  }
};

TEST(VoiceSender, VoiceActivationHangsFifteenFramesThenEndsTalkOnce) {
  Fixture f;
  EXPECT_FALSE(f.frame(-45.1f).sending);
  SendStep first = f.frame(-44.9f);
  EXPECT_TRUE(first.sending);
  ASSERT_TRUE(first.packet);
  EXPECT_FALSE(first.end_of_talk);
  int hang_sent = 0;
  std::optional<SendStep> ended;
  // The bound of 30 is twice the hang, so a spurt that never ends fails the checks below instead
  // of looping.
  for (int i = 0; i < 30 && !ended; ++i) {
    SendStep s = f.frame(-60.0f);
    if (s.sending) {
      ++hang_sent;
      EXPECT_TRUE(s.packet);
      EXPECT_FALSE(s.end_of_talk);
    } else {
      ended = s;
    }
  }
  EXPECT_EQ(hang_sent, 15);
  ASSERT_TRUE(ended);
  // The optional says whether a spurt ended and the bool inside whether it was a whisper. An ended
  // channel spurt is thus optional(false), while EXPECT_FALSE on the optional itself means that
  // nothing ended.
  EXPECT_EQ(ended->end_of_talk, std::optional<bool>(false));
  EXPECT_FALSE(ended->packet);
  for (int i = 0; i < 5; ++i) {
    SendStep s = f.frame(-60.0f);
    EXPECT_FALSE(s.sending);
    EXPECT_FALSE(s.end_of_talk) << "only one end of talk";
  }
  // Voice within the hang reloads it.
  f.frame(-30.0f);
  // Ten quiet frames use up part of the hang of 15; the voiced frame after them must set it back
  // to the full count, not add to the rest.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(f.frame(-60.0f).sending);
  EXPECT_TRUE(f.frame(-30.0f).sending);
  EXPECT_EQ(f.sender.hang(), VoiceSender::kHangFrames);
}

TEST(VoiceSender, MuteWhileTalkingEndsTalkOnceAndSendsNothing) {
  Fixture f;
  f.settings.mode = TalkMode::Always;
  f.settings.mute_keys = {0x11, 0x4D};  // Ctrl+M
  EXPECT_TRUE(f.frame(-20.0f).sending);
  f.keys.down = {0x11, 0x4D};
  SendStep muted = f.frame(-20.0f);
  EXPECT_TRUE(muted.mute_toggled);
  EXPECT_FALSE(muted.sending);
  EXPECT_EQ(muted.end_of_talk, std::optional<bool>(false));
  // Held for several seconds: one toggle only.
  for (int i = 0; i < 150; ++i) {
    SendStep s = f.frame(-20.0f);
    EXPECT_FALSE(s.mute_toggled);
    EXPECT_FALSE(s.sending);
    EXPECT_FALSE(s.end_of_talk);
  }
  EXPECT_TRUE(f.context.self_mute);
  f.keys.down.clear();
  // This frame with the keys up is needed: the toggle fires on the press, so the sender has to see
  // the release before a second press counts.
  EXPECT_FALSE(f.frame(-20.0f).sending);
  f.keys.down = {0x11, 0x4D};
  SendStep unmuted = f.frame(-20.0f);
  EXPECT_TRUE(unmuted.mute_toggled);
  // Unmuting takes effect in the same frame, just as muting did.
  EXPECT_TRUE(unmuted.sending);
  EXPECT_FALSE(f.context.self_mute);
}

TEST(VoiceSender, DeafenToggleSilencesAndReportsTheEdge) {
  Fixture f;
  f.settings.mode = TalkMode::Always;
  f.settings.deaf_keys = {0x44};
  f.frame(-20.0f);
  f.keys.down = {0x44};
  SendStep s = f.frame(-20.0f);
  EXPECT_TRUE(s.deaf_toggled);
  EXPECT_FALSE(s.sending);
  EXPECT_EQ(s.end_of_talk, std::optional<bool>(false));
}

TEST(VoiceSender, CombinationsWithInvalidCodesNeverTrigger) {
  Keys keys;
  keys.down = {0, 1, 254, 255, 300};
  const auto r = keys.reader();
  struct Case {
    std::vector<std::uint32_t> codes;
    bool down;
  } const cases[] = {
      {{}, false}, {{0}, false}, {{255}, false}, {{300}, false}, {{1, 0}, false}, {{1}, true}, {{1, 254}, true}, {{1, 2}, false},
  };
  // Usable codes run from 1 to 254. One code outside that range spoils the whole combination even
  // when the reader calls it pressed, as {1, 0} shows, and an empty combination is never down.
  for (const Case& c : cases) EXPECT_EQ(combination_down(r, c.codes), c.down) << c.codes.size();
  EXPECT_FALSE(key_down(r, 0));
  EXPECT_FALSE(key_down(r, 255));
  EXPECT_TRUE(key_down(r, 254));
  // A default-made KeyPressed has nothing to call and must read as not pressed.
  EXPECT_FALSE(key_down(KeyPressed{}, 65));
}

TEST(VoiceSender, ModeSwitchWhileTalkingEndsTheSpurt) {
  Fixture f;
  f.settings.mode = TalkMode::Always;
  // At -60 dB only the mode can be the reason for sending, so the switch alone ends the spurt.
  EXPECT_TRUE(f.frame(-60.0f).sending);
  f.settings.mode = TalkMode::PushToTalk;
  SendStep s = f.frame(-60.0f);
  EXPECT_FALSE(s.sending);
  EXPECT_EQ(s.end_of_talk, std::optional<bool>(false));
  EXPECT_FALSE(f.frame(-60.0f).end_of_talk);
}

TEST(VoiceSender, PushToTalkFollowsKeyAndButtonButOnlyInItsMode) {
  Fixture f;
  f.settings.mode = TalkMode::PushToTalk;
  f.settings.ptt_key = 0x20;
  EXPECT_FALSE(f.frame(-20.0f).sending);
  f.keys.down = {0x20};
  // A quiet frame goes out while the key is down, and a loud one stays back after release: push to
  // talk ignores the level and has no hang.
  SendStep pressed = f.frame(-60.0f);
  EXPECT_TRUE(pressed.sending);
  EXPECT_FALSE(pressed.end_of_talk);
  f.keys.down.clear();
  SendStep released = f.frame(-20.0f);
  EXPECT_FALSE(released.sending);
  EXPECT_EQ(released.end_of_talk, std::optional<bool>(false));
  f.context.ptt_held = true;
  EXPECT_TRUE(f.frame(-60.0f).sending);

  // Under voice activation the button means nothing.
  Fixture v;
  v.context.ptt_held = true;
  EXPECT_FALSE(v.frame(-60.0f).sending);
  // A key code of 0 never talks.
  Fixture z;
  z.settings.mode = TalkMode::PushToTalk;
  z.keys.down = {0};
  EXPECT_FALSE(z.frame(-20.0f).sending);
}

TEST(VoiceSender, WhisperKeyEndsChannelTalkThenWhispers) {
  Fixture f;
  f.settings.mode = TalkMode::Always;
  f.settings.whisper_key = 0x57;
  f.context.whisper_target = true;
  f.context.whisper_secured = true;
  EXPECT_TRUE(f.frame(-60.0f).sending);

  f.keys.down = {0x57};
  SendStep w = f.frame(-60.0f);
  // One step can both close the channel spurt and carry the first whisper packet. The end belongs
  // to the old spurt, the packet to the new one.
  EXPECT_EQ(w.end_of_talk, std::optional<bool>(false)) << "the channel spurt ends first";
  EXPECT_TRUE(w.sending);
  EXPECT_TRUE(w.whisper);
  EXPECT_TRUE(w.packet);
  SendStep w2 = f.frame(-60.0f);
  EXPECT_FALSE(w2.end_of_talk);
  ASSERT_TRUE(w2.level) << "third frame";
  EXPECT_TRUE(w2.level->whispering);

  f.keys.down.clear();
  SendStep back = f.frame(-60.0f);
  EXPECT_EQ(back.end_of_talk, std::optional<bool>(true)) << "the whisper spurt ends with its own flag";
  EXPECT_TRUE(back.sending);
  EXPECT_FALSE(back.whisper);
}

TEST(VoiceSender, WhisperWaitsForItsGroupAndNeedsATarget) {
  Fixture f;
  f.settings.mode = TalkMode::Always;
  f.context.whisper_held = true;
  f.context.whisper_target = true;
  f.context.whisper_secured = false;
  for (int i = 0; i < 3; ++i) {
    SendStep s = f.frame(-20.0f);
    // The channel is secured here, yet the voice does not fall back to it. A whisper whose group
    // is not ready is held back, or the whole channel would hear it.
    EXPECT_TRUE(s.whisper);
    EXPECT_FALSE(s.sending);
  }
  // Without a target the button is ignored and the channel carries the voice.
  f.context.whisper_target = false;
  SendStep s = f.frame(-20.0f);
  EXPECT_FALSE(s.whisper);
  EXPECT_TRUE(s.sending);
}

TEST(VoiceSender, NothingIsSentBeforeTheChannelIsSecured) {
  Fixture f;
  f.context.channel_secured = false;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(f.frame(-10.0f).sending);
  f.context.channel_secured = true;
  // Frames held back earlier leave nothing to wait for; the first one after securing goes out.
  EXPECT_TRUE(f.frame(-10.0f).sending);
}

TEST(VoiceSender, LevelsComeEveryThirdFrameWhetherOrNotSent) {
  Fixture f;
  f.settings.mode = TalkMode::PushToTalk;
  std::vector<int> at;
  for (int i = 1; i <= 9; ++i) {
    // No key is pressed, so nothing is sent, yet frames 3, 6 and 9 still report a level.
    SendStep s = f.frame(-30.0f);
    if (s.level) {
      at.push_back(i);
      EXPECT_NEAR(s.level->db, -30.0f, 0.01f);
      EXPECT_FALSE(s.level->sending);
      EXPECT_FALSE(s.level->whispering);
    }
  }
  EXPECT_EQ(at, (std::vector<int>{3, 6, 9}));
}

TEST(VoiceSender, WrongFrameLengthFailsOnlyWhenSent) {
  Fixture f;
  f.settings.mode = TalkMode::Always;
  std::vector<float> shortf(480, 0.1f);
  auto s = f.sender.process(shortf, f.settings, f.context, f.keys.reader());
  // The length is checked only on the way to the encoder, so the same short frame passes once the
  // unsecured channel keeps it from being sent.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "frame has 480 samples, expected 960");
  f.context.channel_secured = false;
  EXPECT_TRUE(f.sender.process(shortf, f.settings, f.context, f.keys.reader()));
}

TEST(InputGain, ClampsUnlessTheGainIsOne) {
  std::vector<float> f = {0.5f, -0.7f, 1.5f};
  apply_input_gain(f, 1.0f);
  EXPECT_EQ(f, (std::vector<float>{0.5f, -0.7f, 1.5f})) << "unit gain leaves even out-of-range samples";
  apply_input_gain(f, 2.0f);
  // Doubling gives 1.0, -1.4 and 3.0, and the last two are clamped to full scale.
  EXPECT_EQ(f, (std::vector<float>{1.0f, -1.0f, 1.0f}));
  std::vector<float> g = {0.5f};
  apply_input_gain(g, 0.5f);
  EXPECT_FLOAT_EQ(g[0], 0.25f);
}

TEST(FrameLevel, SilenceAndEmptyFramesReadMinus100) {
  EXPECT_EQ(frame_level_db(std::vector<float>(960, 0.0f)), -100.0f);
  EXPECT_EQ(frame_level_db({}), -100.0f);
  // An amplitude of 1e-6 would be -120 dB, so this checks the floor of -100 and not just the zero
  // case.
  EXPECT_EQ(frame_level_db(std::vector<float>(960, 1e-6f)), -100.0f);
  EXPECT_NEAR(frame_level_db(std::vector<float>(960, 1.0f)), 0.0f, 1e-6);
  // A full-scale sine has an rms of 1/sqrt(2), which is -3.01 dB; 960 samples hold 20 whole
  // cycles, so the figure is not skewed by a partial one.
  EXPECT_NEAR(frame_level_db(test::tone(1000, 1.0, 960)), -3.01f, 0.01f);
}

}  // namespace
}  // namespace korvan::media
