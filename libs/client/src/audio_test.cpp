/*
 * Runs the microphone test on a thread of its own: captured sound arrives in chunks, is processed
 * under the current settings, reported as a level and, with echo on, played back. AudioTestChannel
 * joins the three sides under one mutex: the handle pushes commands, the capture callback pushes
 * chunks, and the test thread takes both. Commands go before chunks. The handle owns the thread
 * and joins it in stop(), which its destructor and move assignment also call.
 */
#include "korvan/client/audio_test.hpp"

#include <pthread.h>

#include <functional>

#include "korvan/media/audio_test.hpp"
#include "korvan/media/capture_chunks.hpp"
#include "korvan/platform/audio_streams.hpp"
#include "korvan/platform/keys.hpp"

namespace korvan::client {

void AudioTestChannel::push(AudioTestCommand c) {
  std::lock_guard lock(m_);
  commands_.push_back(std::move(c));
  cv_.notify_all();
}

void AudioTestChannel::close_sending() {
  std::lock_guard lock(m_);
  closed_ = true;
  cv_.notify_all();
}

void AudioTestChannel::push_chunk(std::vector<float> chunk) {
  std::lock_guard lock(m_);
  chunks_.push_back(std::move(chunk));
  cv_.notify_all();
}

std::optional<AudioTestCommand> AudioTestChannel::pop_command() {
  std::lock_guard lock(m_);
  if (commands_.empty()) return std::nullopt;
  AudioTestCommand c = std::move(commands_.front());
  commands_.pop_front();
  return c;
}

bool AudioTestChannel::sending_closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

// Nothing comes back in three cases: the limit passed, a command is waiting, or the channel closed
// with no chunk left. A chunk held back by a command stays queued for the next call.
std::optional<std::vector<float>> AudioTestChannel::wait_chunk(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, limit, [&] { return !chunks_.empty() || !commands_.empty() || closed_; });
  // A command sent before a chunk arrived applies to that chunk.
  if (!commands_.empty() || chunks_.empty()) return std::nullopt;
  std::vector<float> c = std::move(chunks_.front());
  chunks_.pop_front();
  return c;
}

void AudioTestChannel::drop_chunks() {
  // Declared before the lock, so it is destroyed after it: the chunks are freed with the mutex
  // already released and the capture callback is not held up.
  std::deque<std::vector<float>> dropped;
  std::lock_guard lock(m_);
  dropped.swap(chunks_);
}

namespace {

media::AudioTestSettings test_settings(const Audio& a) {
  media::AudioTestSettings s;
  // The cast goes by number, so both TalkMode enums must keep the same values: 0 for Voice, 1 for
  // PushToTalk, 2 for Always.
  s.mode = static_cast<media::TalkMode>(a.mode);
  s.threshold_db = a.threshold_db;
  s.ptt_key = a.ptt_key;
  s.input_gain = a.input_gain;
  s.output_volume = a.output_volume;
  s.noise_suppression = a.noise_suppression;
  return s;
}

}  // namespace

void audio_test_thread(Audio settings, bool echo, std::shared_ptr<AudioTestChannel> channel, EventSink sink,
                       AudioTestDevices devices) {
  std::shared_ptr<platform::AudioBackend> sound = devices.audio;
  if (!sound) sound = platform::pulse_backend();
  std::shared_ptr<platform::KeyState> keys = devices.keys;

  // The callback holds its own reference to the channel, so the channel lives at least as long as
  // the converter and the capture made from it.
  const platform::CaptureConverter chunks = [channel](std::uint32_t rate, std::uint16_t channels)
      -> expected<platform::CaptureData, platform::PlatformError> {
    auto chunked = media::chunking_capture(rate, channels, [channel](std::vector<float> c) {
      channel->push_chunk(std::move(c));
    });
    if (!chunked) return unexpected(platform::PlatformError::audio(chunked.error().text()));
    return platform::CaptureData(std::move(*chunked));
  };
  std::optional<platform::InputStream> input;
  if (auto in = platform::open_input(*sound, settings.input, chunks)) {
    input.emplace(std::move(*in));
  } else {
    // Without a microphone there is nothing to test, so the thread ends here; a failed output
    // further down costs only the echo, and levels are still reported.
    sink(ev::AudioError{AudioDevice::input, in.error().text()});
    return;
  }
  std::optional<platform::OutputStream> output;
  if (auto out = platform::open_output(*sound, settings.output)) {
    output.emplace(std::move(*out));
  } else {
    sink(ev::AudioError{AudioDevice::output, out.error().text()});
  }
  std::optional<media::AudioTest> test;
  if (auto t = media::AudioTest::create()) {
    test.emplace(std::move(*t));
  } else {
    output.reset();
    input.reset();
    channel->drop_chunks();
    return;
  }

  media::AudioTestSettings current = test_settings(settings);
  // `keys` is captured by reference, so a keyboard opened on the first query is kept for the later
  // ones.
  const media::KeyPressed pressed = [&keys](std::uint32_t code) {
    // The keyboard is only looked at once push-to-talk asks for it.
    if (!keys) keys = platform::open_key_state();
    return keys->pressed(code);
  };
  for (;;) {
    bool stop = false;
    // Takes all waiting commands before the next chunk, so of several settings sent in a row the
    // last one counts. A stop ends the draining at once and leaves later commands unread.
    while (auto c = channel->pop_command()) {
      if (auto* e = std::get_if<test_cmd::Echo>(&*c)) {
        echo = e->on;
      } else if (auto* s = std::get_if<test_cmd::Settings>(&*c)) {
        current = test_settings(s->audio);
      } else {
        stop = true;
        break;
      }
    }
    if (stop || channel->sending_closed()) break;
    // Commands and closing wake this wait early; the 100 ms only bound it when the device delivers
    // nothing. An empty result leads back to the top, where the reason is sorted out.
    auto chunk = channel->wait_chunk(std::chrono::milliseconds(100));
    if (!chunk) continue;
    auto step = test->process(std::move(*chunk), current, echo, output.has_value(), pressed);
    if (step.echo && output) output->push(*step.echo);
    if (step.level) sink(ev::Level{step.level->db, step.level->sending, false});
  }
  // Denoiser and codecs, then the output, the input and the capture channel.
  test.reset();
  output.reset();
  input.reset();
  // Comes after the input is gone, since a running capture could still push chunks into the
  // emptied queue.
  channel->drop_chunks();
}

namespace {

constexpr std::size_t kStackSize = 2 * 1024 * 1024;

void* test_main(void* arg) {
  // Takes over the function object that start() allocated, so it is freed when the thread's body
  // returns.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  pthread_setname_np(pthread_self(), "korvan-audiotest");
  (*body)();
  return nullptr;
}

}  // namespace

AudioTestHandle AudioTestHandle::start(Audio settings, bool echo, EventSink sink, AudioTestDevices devices) {
  AudioTestHandle h;
  h.channel_ = std::make_shared<AudioTestChannel>();
  // The body moves its captures out and can therefore run only once. It belongs to the new thread
  // once pthread_create succeeds; on failure it is deleted here.
  auto* body = new std::function<void()>(
      [settings = std::move(settings), echo, channel = h.channel_, sink = std::move(sink),
       devices = std::move(devices)]() mutable {
        audio_test_thread(std::move(settings), echo, std::move(channel), std::move(sink), std::move(devices));
      });
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  const int rc = pthread_create(&h.thread_, &attr, &test_main, body);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete body;
  } else {
    h.joinable_ = true;
  }
  return h;
}

// The thread id is merely copied; joinable_ says who must join. Clearing it in the source keeps
// two handles from joining the same thread.
AudioTestHandle::AudioTestHandle(AudioTestHandle&& o) noexcept
    : channel_(std::move(o.channel_)), thread_(o.thread_), joinable_(std::exchange(o.joinable_, false)) {}

AudioTestHandle& AudioTestHandle::operator=(AudioTestHandle&& o) noexcept {
  if (this != &o) {
    // The old test must be finished first, or its thread id would be overwritten and the thread
    // never joined. The self-check matters because stop() drops this handle's own channel.
    stop();
    channel_ = std::move(o.channel_);
    thread_ = o.thread_;
    joinable_ = std::exchange(o.joinable_, false);
  }
  return *this;
}

AudioTestHandle::~AudioTestHandle() { stop(); }

// Blocks until the thread has released its devices. It must not be called from the sink, which
// runs on that very thread and would have it join itself. A second call finds no channel and
// nothing to join, and does nothing.
void AudioTestHandle::stop() {
  if (channel_) channel_->push(test_cmd::Stop{});
  if (joinable_) {
    pthread_join(thread_, nullptr);
    joinable_ = false;
  }
  channel_.reset();
}

void AudioTestHandle::send(AudioTestCommand c) {
  if (channel_) channel_->push(std::move(c));
}

}  // namespace korvan::client
