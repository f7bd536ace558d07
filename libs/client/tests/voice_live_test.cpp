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
#include <numbers>

#include "korvan/platform/audio_streams.hpp"
#include "korvan/platform/keys.hpp"
#include "korvan/testing/pulse_server.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "live_server.hpp"

using namespace korvan;
using namespace korvan::client;
using namespace std::chrono_literals;
using korvan::test::config_for;
using korvan::test::log_in;
using korvan::test::LoopbackServer;
using korvan::test::Recorder;

namespace {

constexpr std::size_t kRate = 48000;
constexpr std::size_t kBlock = 480;  // 10 ms, as sound cards call back

// Voice-like and never repeating: a wandering pitch with two partials and
// syllables, at about -20 dBFS.
std::vector<float> speech(std::size_t n) {
  std::vector<float> v(n);
  std::uint32_t lcg = 11;
  double f = 150, phase = 0, drift = 0;
  for (std::size_t i = 0; i < n; ++i) {
    lcg = lcg * 1664525u + 1013904223u;
    drift = 0.999 * drift + 0.02 * (double(lcg >> 8) / double(1u << 24) - 0.5);
    f = std::clamp(f + drift, 90.0, 300.0);
    phase += 2 * std::numbers::pi * f / double(kRate);
    const double syllable = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 3.0 * double(i) / double(kRate));
    v[i] = static_cast<float>(syllable * (0.3 * std::sin(phase) + 0.12 * std::sin(3 * phase)));
  }
  return v;
}

struct Match {
  std::size_t lag = 0;       // samples from the reference to where it was heard
  double correlation = 0;    // normalised, at that lag
  double level_db = -100.0;  // heard against the reference
};

double rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / double(x.size()));
}

// Where `reference` is heard in `heard`, searched from `from` to `to`.
Match find(std::span<const float> reference, std::span<const float> heard, std::size_t from, std::size_t to) {
  auto corr = [&](std::size_t lag) {
    double xy = 0, yy = 0, xx = 0;
    for (std::size_t i = 0; i < reference.size() && lag + i < heard.size(); i += 2) {
      xy += double(reference[i]) * heard[lag + i];
      xx += double(reference[i]) * reference[i];
      yy += double(heard[lag + i]) * heard[lag + i];
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
  };
  Match m;
  m.correlation = -2;
  to = std::min(to, heard.size() > reference.size() ? heard.size() - reference.size() : 0);
  for (std::size_t lag = from; lag <= to; lag += 4)
    if (double c = corr(lag); c > m.correlation) m = {lag, c, 0};
  const std::size_t coarse = m.lag;
  for (std::size_t lag = coarse > 4 ? coarse - 4 : 0; lag <= coarse + 4 && lag <= to; ++lag)
    if (double c = corr(lag); c > m.correlation) m = {lag, c, 0};
  if (m.lag + reference.size() <= heard.size())
    m.level_db = 20 * std::log10(rms(heard.subspan(m.lag, reference.size())) / rms(reference));
  return m;
}

// The middle two seconds of `words` (her first syllables may be judged by
// voice activation), matched a quarter second at a time: a hiccup of a busy
// machine lets the playback queue grow by a few ms, which moves the delay a
// little, so each piece finds its own. `from` is where the middle would be
// heard without any delay; the medians of the eight pieces are returned.
struct Heard {
  double correlation = 0, delay_ms = 0, level_db = 0;
};
Heard hear(std::span<const float> words, std::span<const float> heard, std::size_t from, std::size_t search) {
  std::vector<double> corr, delay, level;
  for (std::size_t p = 0; p < 8; ++p) {
    const auto piece = words.subspan(kRate / 2 + p * kRate / 4, kRate / 4);
    const std::size_t at = from + p * kRate / 4;
    const auto m = find(piece, heard, at, at + search);
    corr.push_back(m.correlation);
    delay.push_back(double(m.lag - at) * 1000.0 / kRate);
    level.push_back(m.level_db);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return (v[3] + v[4]) / 2;
  };
  Heard h{median(corr), median(delay), median(level)};
  std::printf("delay %.1f ms, correlation %.3f, level %+.1f dB\n", h.delay_ms, h.correlation, h.level_db);
  return h;
}

// Keys that are never down, whatever display the machine has.
struct NoKeys final : platform::KeyState {
  bool pressed(std::uint32_t) override { return false; }
};

// A sound card that runs on the steady clock like a real one: every 10 ms
// the microphone hands over the block just recorded and the speakers take
// the block they play next. Both count samples from one shared epoch, so a
// microphone's sample n and a speaker's sample n happen at the same moment.
class ClockedSoundCard final : public platform::AudioBackend {
 public:
  using Clock = std::chrono::steady_clock;

  ClockedSoundCard(Clock::time_point epoch, std::function<float(std::size_t)> mic, std::size_t seconds)
      : epoch_(epoch), mic_(std::move(mic)), heard_(seconds * kRate, 0.0f) {}

  expected<std::vector<platform::AudioDevice>, std::string> devices(platform::Direction d) override {
    return std::vector<platform::AudioDevice>{*default_device(d)};
  }
  std::optional<platform::AudioDevice> default_device(platform::Direction d) override {
    if (d == platform::Direction::Capture) return platform::AudioDevice{"mic", "Microphone"};
    return platform::AudioDevice{"spk", "Speakers"};
  }
  expected<platform::DeviceConfig, std::string> default_config(const platform::AudioDevice&,
                                                               platform::Direction d) override {
    return platform::DeviceConfig{48000, std::uint16_t(d == platform::Direction::Capture ? 1 : 2)};
  }
  expected<std::unique_ptr<platform::DeviceStream>, std::string> build_capture(const platform::AudioDevice&,
                                                                               const platform::DeviceConfig&,
                                                                               platform::CaptureData data,
                                                                               platform::StreamError) override {
    return std::unique_ptr<platform::DeviceStream>(std::make_unique<Stream>(this, std::move(data), nullptr, 1));
  }
  expected<std::unique_ptr<platform::DeviceStream>, std::string> build_playback(const platform::AudioDevice&,
                                                                                const platform::DeviceConfig& c,
                                                                                platform::PlaybackData data,
                                                                                platform::StreamError) override {
    return std::unique_ptr<platform::DeviceStream>(std::make_unique<Stream>(this, nullptr, std::move(data), c.channels));
  }

  // The left channel of what the speakers played, by sample of the epoch.
  std::vector<float> heard() {
    std::lock_guard lock(m_);
    return heard_;
  }

 private:
  class Stream final : public platform::DeviceStream {
   public:
    Stream(ClockedSoundCard* card, platform::CaptureData capture, platform::PlaybackData playback, std::uint16_t ch)
        : card_(card), capture_(std::move(capture)), playback_(std::move(playback)), channels_(ch) {}
    ~Stream() override {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }
    expected<void, std::string> start() override {
      thread_ = std::thread([this] { run(); });
      return {};
    }

   private:
    void run() {
      auto block_at = [&](std::size_t k) { return card_->epoch_ + k * std::chrono::microseconds(10000); };
      std::size_t k = std::size_t((Clock::now() - card_->epoch_) / std::chrono::microseconds(10000)) + 1;
      std::vector<float> buf(kBlock * channels_);
      while (!stop_) {
        std::this_thread::sleep_until(block_at(k));
        if (capture_) {
          // The block recorded during the 10 ms that just ended.
          for (std::size_t i = 0; i < kBlock; ++i) buf[i] = card_->mic_((k - 1) * kBlock + i);
          capture_(std::span<const float>(buf.data(), kBlock));
        } else {
          // The block played during the next 10 ms.
          playback_(buf);
          std::lock_guard lock(card_->m_);
          for (std::size_t i = 0; i < kBlock && k * kBlock + i < card_->heard_.size(); ++i)
            card_->heard_[k * kBlock + i] = buf[i * channels_];
        }
        ++k;
      }
    }

    ClockedSoundCard* card_;
    platform::CaptureData capture_;
    platform::PlaybackData playback_;
    std::uint16_t channels_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  Clock::time_point epoch_;
  std::function<float(std::size_t)> mic_;
  std::mutex m_;
  std::vector<float> heard_;
};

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
  while (sample_now() < at + words.size() + kRate / 2) std::this_thread::sleep_for(20ms);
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

TEST(ClientVoiceLive, BobHearsAnnThroughPulseAudio) {
  if (!test::have_pulseaudio()) {
    if (test::pulseaudio_required()) FAIL() << "pulseaudio is not installed";
    GTEST_SKIP() << "pulseaudio is not installed";
  }
  // Ann's microphone records what the test plays into one sink; Bob's
  // speakers play into another, which the test records.
  test::PulseServer pulse({{"korvan_mic", "KorvanMic"}, {"korvan_speaker", "KorvanSpeaker"}, {"korvan_spare", "KorvanSpare"}});
  if (!pulse.up()) {
    if (test::pulseaudio_required()) FAIL() << "pulseaudio did not start";
    GTEST_SKIP() << "pulseaudio did not start";
  }
  auto test_card = platform::pulse_backend();
  std::mutex mu;
  std::vector<float> heard;
  const platform::CaptureConverter left = [&](std::uint32_t rate, std::uint16_t ch) -> expected<platform::CaptureData, std::string> {
    if (rate != kRate) return unexpected(std::string("unexpected rate"));
    return platform::CaptureData([&, ch](std::span<const float> in) {
      std::lock_guard lock(mu);
      for (std::size_t i = 0; i + ch <= in.size(); i += ch) heard.push_back(in[i]);
    });
  };
  auto opened_recorder = platform::open_input(*test_card, "Monitor of KorvanSpeaker", left);
  ASSERT_TRUE(opened_recorder) << opened_recorder.error().text();
  std::optional<platform::InputStream> recorder(std::move(*opened_recorder));
  auto opened_player = platform::open_output(*test_card, "KorvanMic");
  ASSERT_TRUE(opened_player) << opened_player.error().text();
  std::optional<platform::OutputStream> player(std::move(*opened_player));

  const auto words = speech(3 * kRate);
  std::atomic<bool> talk{false};
  std::atomic<std::size_t> played{0}, talk_from_heard{SIZE_MAX};
  auto more = [&] {
    std::vector<float> frame(960, 0.0f);
    if (talk) {
      const std::size_t at = played.fetch_add(frame.size());
      if (at == 0) {
        std::lock_guard lock(mu);
        talk_from_heard = heard.size();
      }
      for (std::size_t i = 0; i < frame.size() && at + i < words.size(); ++i) frame[i] = words[at + i];
    }
    player->push(frame);
  };
  more();
  player->set_low_water(more);
  // A null sink starts on a long first block; the call begins once the test's streams run in step.
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lock(mu);
      if (heard.size() >= kRate / 2) break;
    }
    std::this_thread::sleep_for(50ms);
  }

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
  call.start(ann_options, ann_settings, bob_options, bob_settings);
  if (HasFatalFailure()) {
    call.stop();
    player.reset();
    return;
  }
  talk = true;
  for (int i = 0; i < 200 && played.load() < words.size() + kRate / 2; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  call.stop();
  // The test's own streams stop before what their callbacks use goes.
  player.reset();
  recorder.reset();

  EXPECT_TRUE(call.ann_events.all<ev::AudioError>().empty());
  EXPECT_TRUE(call.bob_events.all<ev::AudioError>().empty());
  EXPECT_TRUE(call.bob_heard_ann_talk());
  std::lock_guard lock(mu);
  ASSERT_NE(talk_from_heard.load(), SIZE_MAX);
  // The sound server adds its own buffers, which a busy machine makes deeper.
  const auto h = hear(words, heard, talk_from_heard + kRate / 2, 2 * kRate);
  EXPECT_GT(h.correlation, 0.5) << "Bob hears Ann's voice";
  EXPECT_GE(h.delay_ms, 30.0);
  EXPECT_NEAR(h.level_db, 0.0, 3.0);
}

}  // namespace
