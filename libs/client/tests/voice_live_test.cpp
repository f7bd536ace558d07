// Ann talks and Bob hears her: two client sessions on their own threads and
// a real korvan-server on loopback, with speech made in the test going in at
// Ann's microphone and Bob's loudspeaker recorded. Correlating the two finds
// the signal, its delay and its level. Once with sound cards held in memory
// that run on the clock like real ones (and a third person without any
// devices), once through PulseAudio null sinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "korvan/platform/audio_streams.hpp"
#include "korvan/platform/keys.hpp"
#include "korvan/testing/clocked_audio.hpp"
#include "korvan/testing/live_server.hpp"
#include "korvan/testing/pulse_server.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/testing/voice_probe.hpp"

using namespace korvan;
using namespace korvan::client;
using namespace std::chrono_literals;
using korvan::test::config_for;
using korvan::test::log_in;
using korvan::test::LoopbackServer;
using korvan::test::Recorder;

namespace {

constexpr std::size_t kRate = test::kVoiceRate;
using test::hear;
using test::NoKeys;
using test::speech;

using platform::test::ClockedSoundCard;

struct Call {
  test::TempDir dir;
  LoopbackServer server;
  Recorder ann_events, bob_events, cleo_events;
  std::optional<SessionHandle> ann, bob, cleo;

  Call() { ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1); }

  // Both log in and meet in the Lobby's group: Bob reads Ann's chat.
  void start(SessionOptions ann_options, Settings ann_settings, SessionOptions bob_options, Settings bob_settings) {
    ASSERT_TRUE(server.handle);
    auto with_audio = [&](std::string name) {
      auto c = config_for(server.address(), dir.path() / name, name);
      c.with_audio = true;
      return c;
    };
    ann.emplace(SessionHandle::spawn(with_audio("Ann"), std::move(ann_settings), ann_events.sink(), ann_options));
    ASSERT_TRUE(log_in(*ann, ann_events));
    bob.emplace(SessionHandle::spawn(with_audio("Bob"), std::move(bob_settings), bob_events.sink(), bob_options));
    ASSERT_TRUE(log_in(*bob, bob_events));
    bool heard = false;
    for (int i = 0; i < 40 && !heard; ++i) {
      ann->send(cmd::Chat{"can you hear me?", std::nullopt});
      heard = bob_events.wait_for<ev::Chat>(1, 500ms);
    }
    ASSERT_TRUE(heard);
  }
  // Cleo joins without any sound devices: she only follows who talks.
  void add_listener_without_audio() {
    cleo.emplace(SessionHandle::spawn(config_for(server.address(), dir.path() / "cleo", "Cleo"), {},
                                      cleo_events.sink()));
    ASSERT_TRUE(log_in(*cleo, cleo_events));
    bool heard = false;
    for (int i = 0; i < 40 && !heard; ++i) {
      ann->send(cmd::Chat{"and you, Cleo?", std::nullopt});
      heard = cleo_events.wait_for<ev::Chat>(1, 500ms);
    }
    ASSERT_TRUE(heard);
  }
  void stop() {
    if (ann) ann->disconnect();
    if (bob) bob->disconnect();
    if (cleo) cleo->disconnect();
  }
  std::uint32_t ann_session() {
    auto views = ann_events.all<SessionView>();
    return views.empty() ? 0 : views.back().session;
  }
  // Whether `talking` events of this front end named Ann.
  bool talking_named_ann(Recorder& events) {
    const auto id = ann_session();
    for (const auto& t : events.all<ev::Talking>())
      if (std::find(t.sessions.begin(), t.sessions.end(), id) != t.sessions.end()) return true;
    return false;
  }
  bool bob_heard_ann_talk() { return talking_named_ann(bob_events); }
};

TEST(ClientVoiceLive, BobHearsAnnThroughTheServerInTimeAndAtHerLevel) {
  using Clock = ClockedSoundCard::Clock;
  const auto epoch = Clock::now();
  const auto words = speech(3 * kRate);
  std::atomic<std::size_t> speaks_at{SIZE_MAX};
  auto ann_mic = [&](std::size_t n) -> float {
    const std::size_t at = speaks_at.load();
    return n >= at && n - at < words.size() ? words[n - at] : 0.0f;
  };
  auto ann_card = std::make_shared<ClockedSoundCard>(epoch, ann_mic, 60);
  auto bob_card = std::make_shared<ClockedSoundCard>(epoch, [](std::size_t) { return 0.0f; }, 60);
  SessionOptions ann_options, bob_options;
  ann_options.audio = ann_card;
  ann_options.keys = std::make_shared<NoKeys>();
  bob_options.audio = bob_card;
  bob_options.keys = std::make_shared<NoKeys>();

  Call call;
  call.start(ann_options, {}, bob_options, {});
  if (!HasFatalFailure()) call.add_listener_without_audio();
  if (HasFatalFailure()) return call.stop();

  // Ann starts talking a moment from now; the call runs on for half a second after her.
  const auto sample_now = [&] { return std::size_t((Clock::now() - epoch) * kRate / 1s); };
  const std::size_t at = sample_now() + kRate / 10;
  speaks_at = at;
  EXPECT_TRUE(bob_card->wait_played(at + words.size() + kRate / 2, 30s));
  call.stop();

  EXPECT_TRUE(call.ann_events.all<ev::AudioError>().empty());
  EXPECT_TRUE(call.bob_events.all<ev::AudioError>().empty());
  EXPECT_TRUE(call.bob_heard_ann_talk());
  EXPECT_TRUE(call.talking_named_ann(call.ann_events)) << "her own voice going out counts as talking";
  EXPECT_TRUE(call.talking_named_ann(call.cleo_events)) << "without devices the 20 ms tick still follows her";
  EXPECT_TRUE(call.cleo_events.all<ev::AudioError>().empty());
  const auto h = hear(words, bob_card->heard(), at + kRate / 2, kRate / 2);
  EXPECT_GT(h.correlation, 0.5) << "Bob hears Ann's voice";
  // The chain's 20 ms frames, the codec's look-ahead, the suppressor, the
  // jitter buffer, the playback queue and the speaker's block at the least;
  // well under half a second on loopback.
  EXPECT_GE(h.delay_ms, 30.0);
  EXPECT_LE(h.delay_ms, 400.0);
  EXPECT_NEAR(h.level_db, 0.0, 3.0);
}

// Through a PulseAudio server of the test's own: Ann's microphone records
// what the probe plays into one null sink, Bob's speakers play into another,
// whose monitor the probe records. A null sink that has been idle is inside
// a long block when a stream connects and calls back again only when that
// block ends, a second or more later; whatever the session queued meanwhile
// must not stay as delay. So Ann talks only after the call has run for some
// seconds, and the delay, from what her microphone got to what Bob's
// loudspeaker played, sound server's buffers included, has an upper bound.
void bob_hears_ann_through_pulseaudio(bool probe_first) {
  if (!test::have_pulseaudio()) {
    if (test::pulseaudio_required()) FAIL() << "pulseaudio is not installed";
    GTEST_SKIP() << "pulseaudio is not installed";
  }
  test::PulseServer pulse({{"korvan_mic", "KorvanMic"}, {"korvan_speaker", "KorvanSpeaker"}, {"korvan_spare", "KorvanSpare"}});
  if (!pulse.up()) {
    if (test::pulseaudio_required()) FAIL() << "pulseaudio did not start";
    GTEST_SKIP() << "pulseaudio did not start";
  }
  test::PulseProbe probe;
  auto open_probe = [&] {
    const std::string failed = probe.open("KorvanMic", "KorvanSpeaker");
    ASSERT_EQ(failed, "");
    // The probe's streams run in step once half a second has been recorded.
    ASSERT_TRUE(probe.wait_heard(kRate / 2, 20s));
  };
  if (probe_first) open_probe();
  if (::testing::Test::HasFatalFailure()) return;

  SessionOptions ann_options, bob_options;
  ann_options.audio = platform::pulse_backend();
  ann_options.keys = std::make_shared<NoKeys>();
  bob_options.audio = platform::pulse_backend();
  bob_options.keys = std::make_shared<NoKeys>();
  Settings ann_settings, bob_settings;
  ann_settings.audio.input = "Monitor of KorvanMic";
  ann_settings.audio.output = "KorvanSpare";
  bob_settings.audio.input = "Monitor of KorvanSpare";
  bob_settings.audio.output = "KorvanSpeaker";

  Call call;
  // Each session opens its devices as its loop starts, while it logs in.
  call.start(ann_options, ann_settings, bob_options, bob_settings);
  if (!::testing::Test::HasFatalFailure() && !probe_first) open_probe();
  if (::testing::Test::HasFatalFailure()) {
    call.stop();
    probe.close();
    return;
  }
  // The call runs on for three seconds before Ann talks. A machine whose
  // CPU is taken away for tens of milliseconds at a time (a virtual machine
  // on a busy host) makes any call miss syllables; what is wrong with the
  // call itself stays wrong, so she talks up to three times, until Bob hears
  // her well once.
  EXPECT_TRUE(probe.wait_heard(probe.heard().size() + 3 * kRate, 30s));
  const auto words = speech(3 * kRate);
  const std::size_t search = kRate / 2;
  // About 70 ms on a quiet machine; a stall of the whole process leaves the
  // jitter buffer up to a few frames deeper for some seconds. A backlog left
  // by a device that did not drain would be a second.
  constexpr double kLeast = 0.5, kSoonest = 30.0, kLatest = 500.0, kLevel = 3.0;
  auto well = [](const test::Heard& h) {
    return h.correlation > kLeast && h.delay_ms >= kSoonest && h.delay_ms <= kLatest && std::abs(h.level_db) <= kLevel;
  };
  test::Heard h;
  std::optional<std::size_t> from;
  for (int talk = 0; talk < 3 && (talk == 0 || (from && !well(h))); ++talk) {
    probe.talk(words);
    EXPECT_TRUE(probe.wait_heard(kRate / 2 + 2 * kRate + search + kRate / 4, 30s));
    from = probe.talk_from_heard();
    if (from) h = hear(words, probe.heard(), *from + kRate / 2, search, probe.said(), probe.talk_from_said());
  }
  call.stop();
  probe.close();

  EXPECT_TRUE(call.ann_events.all<ev::AudioError>().empty());
  EXPECT_TRUE(call.bob_events.all<ev::AudioError>().empty());
  EXPECT_TRUE(call.bob_heard_ann_talk());
  ASSERT_TRUE(from);
  EXPECT_GT(h.correlation, kLeast) << "Bob hears Ann's voice";
  EXPECT_GE(h.delay_ms, kSoonest);
  EXPECT_LE(h.delay_ms, kLatest);
  EXPECT_NEAR(h.level_db, 0.0, kLevel);
}

TEST(ClientVoiceLive, BobHearsAnnThroughPulseAudio) { bob_hears_ann_through_pulseaudio(true); }

TEST(ClientVoiceLive, BobHearsAnnThroughPulseAudioWhenTheSessionsOpenIdleSinks) {
  bob_hears_ann_through_pulseaudio(false);
}

}  // namespace
