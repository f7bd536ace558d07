// The microphone test's thread on a sound card held in memory: the meter, the
// echo through the codec and what a missing device does.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "korvan/client/audio_test.hpp"
#include "korvan/testing/locked_audio.hpp"

namespace korvan::client {
namespace {

using namespace std::chrono_literals;
using platform::test::FakeAudio;
using platform::test::LockedAudio;

// Collects the events of the thread under test. The sink runs on that thread while the test reads,
// so `m_` guards the list.
class Seen {
 public:
  // The sink holds a pointer to this object, which must therefore outlive the handle. The tests
  // declare it before the handle, so it is destroyed after it.
  EventSink sink() {
    return [this](UiEvent e) {
      std::lock_guard lock(m_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  // Waits until at least n levels have come since the start, then returns all of them. After 20 s
  // it returns what there is, so callers check the size themselves.
  std::vector<ev::Level> levels(std::size_t n) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 20s, [&] { return count_levels() >= n; });
    std::vector<ev::Level> out;
    for (const auto& e : events_)
      if (const auto* l = std::get_if<ev::Level>(&e)) out.push_back(*l);
    return out;
  }
  std::vector<UiEvent> all() {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  // Call with `m_` held; locking it here would block, as `levels` already holds it while waiting.
  std::size_t count_levels() const {
    std::size_t n = 0;
    for (const auto& e : events_) n += std::holds_alternative<ev::Level>(e);
    return n;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<UiEvent> events_;
};

using platform::test::heard;
using platform::test::tone;

Audio plain() {
  Audio a;
  a.noise_suppression = false;  // keeps the tone's level as it is
  return a;
}

TEST(AudioTestThread, MetersEveryThirdChunkAndTakesNewSettings) {
  auto card = std::make_shared<LockedAudio>();
  Seen seen;
  auto handle = AudioTestHandle::start(plain(), false, seen.sink(), {card, nullptr});
  auto mic = card->stream(0);
  ASSERT_TRUE(mic && card->stream(1));
  const auto loud = tone(0.5f);  // a sine's mean square is a²/2: -9.03 dB
  mic->capture(loud);
  mic->capture(loud);
  // Two chunks give no event yet; the third completes the first reading.
  EXPECT_TRUE(seen.all().empty());
  mic->capture(loud);
  auto levels = seen.levels(1);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_NEAR(levels[0].db, -9.03, 0.1);
  EXPECT_TRUE(levels[0].sending);
  EXPECT_FALSE(levels[0].whispering);

  // Half the gain is 6 dB less from the next chunk on; silence is -100 dB.
  Audio half = plain();
  half.input_gain = 0.5f;
  handle.send(test_cmd::Settings{half});
  for (int i = 0; i < 3; ++i) mic->capture(loud);
  const std::vector<float> silence(960, 0.0f);
  for (int i = 0; i < 3; ++i) mic->capture(silence);
  levels = seen.levels(3);
  ASSERT_EQ(levels.size(), 3u);
  // Amplitude 0.5 at half gain is 0.25, so the mean square is 0.03125, or -15.05 dB.
  EXPECT_NEAR(levels[1].db, -15.05, 0.1);
  // The logarithm of zero would be minus infinity, so silence is reported as this fixed floor and
  // can be compared exactly.
  EXPECT_EQ(levels[2].db, -100.0f);
  EXPECT_TRUE(levels[2].sending);  // still within the hold after the voice
}

TEST(AudioTestThread, EchoPlaysTheVoiceBackUntilSwitchedOff) {
  auto card = std::make_shared<LockedAudio>();
  Seen seen;
  auto handle = AudioTestHandle::start(plain(), true, seen.sink(), {card, nullptr});
  auto mic = card->stream(0);
  auto speakers = card->stream(1);
  ASSERT_TRUE(mic && speakers);
  const auto loud = tone(0.5f);
  for (int i = 0; i < 3; ++i) mic->capture(loud);
  // Used only as a meeting point: once the level is in, the thread has worked through the chunks
  // and the speakers can be checked.
  seen.levels(1);
  EXPECT_TRUE(heard(*speakers));
  // The call before took what was queued, so a second one finds nothing unless more was played.
  EXPECT_FALSE(heard(*speakers));  // all of it was played

  handle.send(test_cmd::Echo{false});
  for (int i = 0; i < 3; ++i) mic->capture(loud);
  // The count runs from the start of the test: six chunks make two levels. Metering goes on while
  // the echo is off.
  ASSERT_EQ(seen.levels(2).size(), 2u);
  EXPECT_FALSE(heard(*speakers));

  handle.send(test_cmd::Echo{true});
  for (int i = 0; i < 3; ++i) mic->capture(loud);
  ASSERT_EQ(seen.levels(3).size(), 3u);
  EXPECT_TRUE(heard(*speakers));
}

TEST(AudioTestThread, MissingDevices) {
  {
    // No microphone: one audio_error for the input and the thread ends by itself.
    auto card = std::make_shared<LockedAudio>();
    card->no_input();
    Seen seen;
    // Called directly instead of through a handle: that the call returns at all shows the thread
    // ends without being told to.
    audio_test_thread(plain(), true, std::make_shared<AudioTestChannel>(), seen.sink(), {card, nullptr});
    const auto events = seen.all();
    ASSERT_EQ(events.size(), 1u);
    const auto* e = std::get_if<ev::AudioError>(&events[0]);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->device, AudioDevice::input);
    EXPECT_TRUE(e->detail.starts_with("audio: ")) << e->detail;
  }
  {
    // No speakers: their audio_error, then the meter as usual.
    auto card = std::make_shared<LockedAudio>(false);
    Seen seen;
    auto handle = AudioTestHandle::start(plain(), true, seen.sink(), {card, nullptr});
    auto mic = card->stream(0);
    ASSERT_TRUE(mic);
    for (int i = 0; i < 3; ++i) mic->capture(tone(0.5f));
    ASSERT_EQ(seen.levels(1).size(), 1u);
    const auto events = seen.all();
    // Exactly the speaker error and one level, in that order; the missing output is not reported
    // again for later chunks.
    ASSERT_EQ(events.size(), 2u);
    const auto* e = std::get_if<ev::AudioError>(&events[0]);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->device, AudioDevice::output);
  }
}

TEST(AudioTestThread, DroppingTheHandleStopsTheThreadAndItsStreams) {
  auto card = std::make_shared<LockedAudio>();
  Seen seen;
  // Declared outside the inner scope so the stream objects can still be inspected once the handle
  // is gone.
  std::shared_ptr<FakeAudio::Stream> mic, speakers;
  {
    auto handle = AudioTestHandle::start(plain(), false, seen.sink(), {card, nullptr});
    mic = card->stream(0);
    speakers = card->stream(1);
    ASSERT_TRUE(mic && speakers);
    EXPECT_TRUE(mic->alive && speakers->alive);
  }
  // Read without waiting, so the handle's destructor must have closed both streams by the time it
  // returns.
  EXPECT_FALSE(mic->alive);
  EXPECT_FALSE(speakers->alive);
}

}  // namespace
}  // namespace korvan::client
