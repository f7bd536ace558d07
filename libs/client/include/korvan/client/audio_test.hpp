#pragma once
// The microphone test outside a call: a thread of its own
// ("korvan-audiotest") with its own devices, a level meter for the page and,
// with echo on, the voice played back through the codec. The desktop holds
// the handle; dropping it stops the thread and waits for it.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "korvan/client/events.hpp"
#include "korvan/client/settings.hpp"

namespace korvan::platform {
class AudioBackend;
class KeyState;
}  // namespace korvan::platform

namespace korvan::client {

namespace test_cmd {
struct Echo { bool on = false; };
struct Settings { Audio audio; };
struct Stop {};
}  // namespace test_cmd
using AudioTestCommand = std::variant<test_cmd::Echo, test_cmd::Settings, test_cmd::Stop>;

// The commands from the desktop and the chunks from the capture callback,
// both unbounded; one wait covers both, so a command never waits for audio.
class AudioTestChannel {
 public:
  void push(AudioTestCommand c);
  // The desktop lets go: the test ends as on Stop.
  void close_sending();

  // ---- the test thread's side ----
  void push_chunk(std::vector<float> chunk);
  std::optional<AudioTestCommand> pop_command();
  bool sending_closed() const;
  // The next chunk, waiting at most `limit`; none when a command came first or time ran out.
  std::optional<std::vector<float>> wait_chunk(std::chrono::milliseconds limit);
  void drop_chunks();

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<AudioTestCommand> commands_;
  std::deque<std::vector<float>> chunks_;
  bool closed_ = false;
};

// What the test opens: the sound devices (PulseAudio when none) and the
// keyboard for push-to-talk (X11 when none).
struct AudioTestDevices {
  std::shared_ptr<platform::AudioBackend> audio;
  std::shared_ptr<platform::KeyState> keys;
};

// The thread's body: runs until Stop, a closed channel, an input that cannot
// open (one audio_error) or codecs that cannot be made (no event).
void audio_test_thread(Audio settings, bool echo, std::shared_ptr<AudioTestChannel> channel, EventSink sink,
                       AudioTestDevices devices);

class AudioTestHandle {
 public:
  // Starts "korvan-audiotest" with a 2 MiB stack. A thread that cannot start
  // leaves a handle with only the channel: the test never reports.
  static AudioTestHandle start(Audio settings, bool echo, EventSink sink, AudioTestDevices devices = {});

  AudioTestHandle(AudioTestHandle&& o) noexcept;
  AudioTestHandle& operator=(AudioTestHandle&& o) noexcept;
  AudioTestHandle(const AudioTestHandle&) = delete;
  AudioTestHandle& operator=(const AudioTestHandle&) = delete;
  // Sends Stop and waits for the thread to end.
  ~AudioTestHandle();

  // Never blocks.
  void send(AudioTestCommand c);
  bool has_thread() const { return joinable_; }

 private:
  AudioTestHandle() = default;
  void stop();
  std::shared_ptr<AudioTestChannel> channel_;
  pthread_t thread_{};
  bool joinable_ = false;
};

}  // namespace korvan::client
