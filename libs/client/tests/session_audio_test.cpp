// The session's audio against the fake device layer and the scripted server:
// which streams it opens and what it reports when a device is missing, when
// a new settings record reopens them, and what the captured frames send.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "korvan/base/encoding.hpp"
#include "korvan/crypto/e2e/voice.hpp"
#include "session_harness.hpp"

using namespace korvan;
using namespace korvan::client;
using korvan::test::Harness;

namespace {

using Stream = platform::test::FakeAudio::Stream;

template <class Body>
void logged_in(Harness& h, Body body) {
  h.config.server_key = to_base64url(h.server().id.public_key());
  h.config.join_channel = 2;
  test::run_loop([&]() -> asio::awaitable<void> {
    co_await h.start();
    CO_ASSERT_TRUE(co_await test::until([&] {
      auto views = h.all<SessionView>();
      return !views.empty() && views.back().secured;
    }));
    co_await body();
    h.send(cmd::Disconnect{});
    CO_ASSERT_TRUE(co_await h.wait_done());
  });
  EXPECT_TRUE(h.ended_last_and_once());
}

std::vector<std::shared_ptr<Stream>> live(const Harness& h) {
  std::vector<std::shared_ptr<Stream>> out;
  for (const auto& s : h.audio->streams)
    if (s->alive) out.push_back(s);
  return out;
}

std::shared_ptr<Stream> live_capture(const Harness& h) {
  for (const auto& s : live(h))
    if (s->capture) return s;
  return nullptr;
}

// One 20 ms frame from the microphone: a 440 Hz tone, or silence.
std::vector<float> frame(double amplitude, std::size_t& at) {
  std::vector<float> f(960);
  for (auto& s : f) s = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440.0 * double(at++) / 48000.0));
  return f;
}

std::vector<std::uint8_t> kinds(const Harness& h) {
  std::vector<std::uint8_t> out;
  for (const auto& d : h.transport->server->datagrams) out.push_back(e2e::read_voice_header(d)->kind);
  return out;
}

TEST(ClientSessionAudio, StreamsOpenOnTheNamedOrDefaultDeviceAndFailuresAreToldOnce) {
  struct Case {
    const char* what;
    bool with_audio;
    bool microphone, speaker;
    std::optional<std::string> input_name;
    std::vector<ev::AudioError> errors;
    std::vector<std::string> opened;  // device ids of the streams started
  };
  const Case cases[] = {
      {"audio switched off", false, true, true, std::nullopt, {}, {}},
      {"both devices", true, true, true, std::nullopt, {}, {"mic", "spk"}},
      {"an unknown name opens the default", true, true, true, "Headset", {}, {"mic", "spk"}},
      {"no microphone", true, false, true, std::nullopt, {{AudioDevice::input, "audio: no microphone found"}}, {"spk"}},
      {"no speaker", true, true, false, std::nullopt, {{AudioDevice::output, "audio: no speaker found"}}, {"mic"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.config.with_audio = c.with_audio;
    h.settings.audio.input = c.input_name;
    if (!c.microphone) h.audio->default_input.reset(), h.audio->inputs.clear();
    if (!c.speaker) h.audio->default_output.reset(), h.audio->outputs.clear();
    logged_in(h, [&]() -> asio::awaitable<void> { co_return; });
    EXPECT_EQ(h.all<ev::AudioError>(), c.errors);
    std::vector<std::string> opened;
    for (const auto& s : h.audio->streams)
      if (s->started) opened.push_back(s->device.id);
    EXPECT_EQ(opened, c.opened);
    EXPECT_TRUE(live(h).empty()) << "the streams stop with the session";
  }
}

TEST(ClientSessionAudio, NewSettingsReopenTheDevicesOnlyWhenADeviceNameChanges) {
  Harness h;
  h.audio->outputs.push_back({{"usb", "USB Headset"}, {48000, 2}});
  logged_in(h, [&]() -> asio::awaitable<void> {
    const auto first = live(h);
    CO_ASSERT_TRUE(first.size() == 2u);

    Audio a = h.settings.audio;
    a.input_gain = 0.5f;
    a.threshold_db = -30.0f;
    h.send(cmd::AudioSettings{a});
    co_await test::settle();
    EXPECT_EQ(live(h), first) << "a new gain leaves the devices alone";

    a.output = "USB Headset";
    h.send(cmd::AudioSettings{a});
    co_await test::settle();
    const auto second = live(h);
    CO_ASSERT_TRUE(second.size() == 2u);
    EXPECT_FALSE(first[0]->alive);
    EXPECT_FALSE(first[1]->alive);
    EXPECT_EQ(second[0]->device.id, "mic") << "a new speaker restarts the microphone too";
    EXPECT_EQ(second[1]->device.id, "usb");
  });
  EXPECT_TRUE(h.all<ev::AudioError>().empty());
}

TEST(ClientSessionAudio, CapturedVoiceIsSentThenHangsFifteenFramesAndEndsOnce) {
  Harness h;
  h.settings.audio.noise_suppression = false;
  logged_in(h, [&]() -> asio::awaitable<void> {
    auto mic = live_capture(h);
    CO_ASSERT_TRUE(mic);
    std::size_t at = 0;
    // 10 frames of voice at about -23 dBFS, then silence.
    for (int i = 0; i < 40; ++i) {
      auto f = frame(i < 10 ? 0.1 : 0.0, at);
      mic->capture(f);
      co_await test::settle();
    }
  });
  const auto k = kinds(h);
  ASSERT_EQ(k.size(), 26u) << "10 voiced frames, 15 of hang time, one end of talk";
  EXPECT_EQ(std::count(k.begin(), k.end() - 1, 0), 25);
  EXPECT_EQ(k.back(), 1);
  const auto levels = h.all<ev::Level>();
  ASSERT_EQ(levels.size(), 13u) << "one level event every third frame";
  EXPECT_NEAR(levels[0].db, -23.0f, 0.5f);
  EXPECT_TRUE(levels[0].sending);
  EXPECT_FALSE(levels.back().sending);
  EXPECT_EQ(levels.back().db, -100.0f);
}

TEST(ClientSessionAudio, TheMuteKeysToggleOnceWhileHeldAndEndTheTalk) {
  Harness h;
  h.settings.audio.mode = TalkMode::Always;
  h.settings.audio.noise_suppression = false;
  h.settings.audio.mute_keys = {0x11, 0x4D};  // Ctrl+M
  std::vector<std::size_t> sent_after;  // datagrams after each step
  logged_in(h, [&]() -> asio::awaitable<void> {
    auto mic = live_capture(h);
    CO_ASSERT_TRUE(mic);
    std::size_t at = 0;
    auto frames = [&](int n) -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) {
        auto f = frame(0.1, at);
        mic->capture(f);
        co_await test::settle();
      }
      sent_after.push_back(h.transport->server->datagrams.size());
    };
    co_await frames(3);
    h.keys->down = {0x11, 0x4D};
    co_await frames(5);  // held: muted once
    h.keys->down = {0x11};
    co_await frames(2);  // half the combination is not the combination
    h.keys->down = {0x11, 0x4D};
    co_await frames(2);  // pressed again: unmuted
  });
  ASSERT_EQ(sent_after.size(), 4u);
  EXPECT_EQ(sent_after[0], 3u);
  EXPECT_EQ(sent_after[1], 4u) << "one end of talk, then nothing while muted";
  EXPECT_EQ(sent_after[2], 4u);
  EXPECT_EQ(sent_after[3], 6u);
  EXPECT_EQ(kinds(h)[3], 1);
  std::vector<bool> mutes;
  for (const auto& u : h.server().got<proto::UserState>()) mutes.push_back(u.self_mute);
  EXPECT_EQ(mutes, (std::vector<bool>{true, false}));
}

TEST(ClientSessionAudio, StatsEveryTwoSecondsAndTheSaverFollowsItsSetting) {
  Harness h;
  logged_in(h, [&]() -> asio::awaitable<void> {
    h.clock->advance(std::chrono::seconds(2));
    CO_ASSERT_TRUE(co_await h.wait_for<ev::Stats>(1));
    Audio a = h.settings.audio;
    a.saver = Saver::On;
    h.send(cmd::AudioSettings{a});
    co_await test::settle();
    h.clock->advance(std::chrono::seconds(2));
    CO_ASSERT_TRUE(co_await h.wait_for<ev::Stats>(2));
  });
  const auto stats = h.all<ev::Stats>();
  ASSERT_GE(stats.size(), 2u);
  EXPECT_FALSE(stats[0].rtt_ms) << "the first Pong is still on its way";
  EXPECT_FALSE(stats[0].saver);
  EXPECT_EQ(stats[0].loss_pct, 0.0f);
  EXPECT_TRUE(stats[1].rtt_ms);
  EXPECT_TRUE(stats[1].saver);
  EXPECT_EQ(h.server().got<proto::Ping>().size(), 2u);
}

}  // namespace
