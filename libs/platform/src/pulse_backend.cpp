// The audio-device layer on PulseAudio's threaded main loop. Every call
// into libpulse holds the loop's lock; stream callbacks run on the loop's
// thread with that lock held.
#include <pulse/pulseaudio.h>

#include <cstring>
#include <mutex>

#include "korvan/platform/audio_device.hpp"
#include "korvan/platform/thread_priority.hpp"

namespace korvan::platform {
namespace {

// The loop's thread is the sound card's: it asks for its priority on its first callback.
void raise_loop_thread() {
  // A thread_local initializer runs once per thread, so later callbacks pay only for a check.
  // raise_audio_thread() acts on the calling thread, which is why this is called from inside the
  // stream callbacks and not from start().
  thread_local const bool raised = (raise_audio_thread(), true);
  (void)raised;
}

// One connection to the sound server, shared by the backend and its streams. `ready` is settled in
// the constructor and not touched afterwards; when true, both `loop` and `ctx` exist, so callers
// test it before they take a Lock or use the context. A connection lost later shows up as failing
// calls, not as a change of `ready`.
struct Core {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  bool ready = false;

  Core() {
    loop = pa_threaded_mainloop_new();
    if (!loop) return;
    ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "Korvan");
    if (!ctx) return;
    // Set before connecting, so each change of state wakes whoever sleeps in
    // pa_threaded_mainloop_wait(), both in the loop below and in wait().
    pa_context_set_state_callback(
        ctx, [](pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<Core*>(self)->loop, 0); }, this);
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    if (pa_threaded_mainloop_start(loop) < 0) return;
    // The loop's thread is running from here on, so the context may be touched only under the
    // lock. Waiting gives the lock up while asleep, and the state is read again after each wake
    // because a wake alone doesn't say what changed.
    pa_threaded_mainloop_lock(loop);
    for (;;) {
      const pa_context_state_t st = pa_context_get_state(ctx);
      if (st == PA_CONTEXT_READY) {
        ready = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(st)) break;
      pa_threaded_mainloop_wait(loop);
    }
    pa_threaded_mainloop_unlock(loop);
  }

  // The loop is stopped first, without the lock, since stopping joins its thread; this must
  // therefore not run on that thread. With no thread left, the context can be released without
  // locking, and the loop goes last because the context was built on its API.
  ~Core() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }

  std::string error() const { return ctx ? pa_strerror(pa_context_errno(ctx)) : "no sound server"; }

  // Waits, lock held, until the operation has run its callbacks.
  void wait(pa_operation* op) {
    // Null means the request could not be issued, and there is nothing to wait for. Otherwise the
    // operation's callback must signal the loop when it finishes, or the sleeper stays asleep. A
    // cancelled operation ends the wait too, without its callback having delivered anything.
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
  }
};

struct Lock {
  pa_threaded_mainloop* loop;
  explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
  ~Lock() { pa_threaded_mainloop_unlock(loop); }
};

struct DeviceEntry {
  AudioDevice device;
  DeviceConfig config;
};

struct ListQuery {
  Core* core;
  std::vector<DeviceEntry> found;
  std::optional<std::string> only;  // a single device by id
};

// Called once per device and then once more with `eol` set: positive at the end of the list,
// negative on an error such as an unknown name. Both just wake the waiter, so an unknown id leaves
// `found` empty. Sources and sinks share the field names used here, so one template serves both.
// Strings are copied because the server's record lasts only for the call.
template <typename Info>
void collect(pa_context*, const Info* i, int eol, void* self) {
  auto* q = static_cast<ListQuery*>(self);
  if (eol || !i) {
    pa_threaded_mainloop_signal(q->core->loop, 0);
    return;
  }
  DeviceEntry e;
  e.device.id = i->name ? i->name : "";
  if (i->description) e.device.name = std::string(i->description);
  e.config.sample_rate = i->sample_spec.rate;
  e.config.channels = i->sample_spec.channels;
  q->found.push_back(std::move(e));
}

// One capture or playback stream: build() creates it and registers its callbacks, start() connects
// it and waits until it is ready. Both must be called in that order, since start() uses `stream_`
// unchecked. The user's functions run on the loop's thread with its lock held, so a slow one holds
// up the other streams and queries on the same Core.
class PulseStream final : public DeviceStream {
 public:
  PulseStream(std::shared_ptr<Core> core, Direction dir, std::string device, const DeviceConfig& config,
              CaptureData capture, PlaybackData playback, StreamError error)
      : core_(std::move(core)),
        dir_(dir),
        device_(std::move(device)),
        capture_(std::move(capture)),
        playback_(std::move(playback)),
        error_(std::move(error)) {
    spec_.format = PA_SAMPLE_FLOAT32NE;
    spec_.rate = config.sample_rate;
    // A configuration with 0 channels becomes mono, as a sample spec needs at least one.
    spec_.channels = static_cast<std::uint8_t>(std::max<std::uint16_t>(config.channels, 1));
  }

  bool build() {
    Lock lock(core_->loop);
    stream_ = pa_stream_new(core_->ctx, dir_ == Direction::Capture ? "Korvan capture" : "Korvan playback", &spec_,
                            nullptr);
    if (!stream_) return false;
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    if (dir_ == Direction::Capture) pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    else pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
    return true;
  }

  expected<void, PlatformError> start() override {
    Lock lock(core_->loop);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    int rc;
    if (dir_ == Direction::Capture) {
      // The constant is in milliseconds and pa_usec_to_bytes() takes microseconds. For example, 10
      // ms of stereo floats at 48000 Hz is 480 frames of 8 bytes, or 3840 bytes.
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kCaptureFragmentMs * 1000, &spec_));
      rc = pa_stream_connect_record(stream_, device_.c_str(), &attr, flags);
    } else {
      attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackTargetMs * 1000, &spec_));
      rc = pa_stream_connect_playback(stream_, device_.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) return unexpected(PlatformError::audio(core_->error()));
    // Connecting is only a request; on_state() signals each step. A failure here is returned, and
    // may also have reached `error_` through on_state().
    for (;;) {
      const pa_stream_state_t st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(st)) return unexpected(PlatformError::audio(core_->error()));
      pa_threaded_mainloop_wait(core_->loop);
    }
  }

  ~PulseStream() override {
    // Callbacks run with this lock held, so once it is taken none is in progress, and clearing
    // them keeps the disconnect from calling into a half-destroyed object. The lock is released at
    // the end of this body, before `core_` is dropped, so the loop still exists when it is
    // unlocked.
    Lock lock(core_->loop);
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

 private:
  static void on_state(pa_stream* s, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED && me->error_) me->error_(me->core_->error());
    pa_threaded_mainloop_signal(me->core_->loop, 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* self) {
    raise_loop_thread();
    auto* me = static_cast<PulseStream*>(self);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        if (me->error_) me->error_(me->core_->error());
        return;
      }
      // Zero bytes means there is nothing to read and nothing to drop. A null `data` with a
      // nonzero size is a hole, which must still be dropped for reading to move on.
      if (bytes == 0) break;
      if (data) {
        // Copied out so the samples are aligned floats whatever the server's buffer.
        me->buffer_.resize(bytes / sizeof(float));
        std::memcpy(me->buffer_.data(), data, me->buffer_.size() * sizeof(float));
        me->capture_(me->buffer_);
      }
      pa_stream_drop(s);  // a hole (no data) is dropped as well
    }
  }

  static void on_write(pa_stream* s, std::size_t bytes, void* self) {
    raise_loop_thread();
    auto* me = static_cast<PulseStream*>(self);
    void* data = nullptr;
    // Goes in as the size asked for and comes back as the size of the buffer granted, which may be
    // smaller; the span is cut from the returned value.
    std::size_t n = bytes;
    if (pa_stream_begin_write(s, &data, &n) < 0 || !data) {
      if (me->error_) me->error_(me->core_->error());
      return;
    }
    std::span<float> out(static_cast<float*>(data), n / sizeof(float));
    me->playback_(out);
    // The whole span is sent whatever playback_() did with it, so that function must fill every
    // sample, with silence if it has nothing to play.
    pa_stream_write(s, data, out.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
  }

  std::shared_ptr<Core> core_;
  Direction dir_;
  std::string device_;
  pa_sample_spec spec_{};
  pa_stream* stream_ = nullptr;
  CaptureData capture_;
  PlaybackData playback_;
  StreamError error_;
  std::vector<float> buffer_;
};

class PulseBackend final : public AudioBackend {
 public:
  PulseBackend() : core_(std::make_shared<Core>()) {}

  expected<std::vector<AudioDevice>, PlatformError> devices(Direction direction) override {
    auto list = query(direction, std::nullopt);
    KORVAN_TRY(list);
    std::vector<AudioDevice> out;
    for (auto& e : *list) out.push_back(std::move(e.device));
    return out;
  }

  std::optional<AudioDevice> default_device(Direction direction) override {
    if (!core_->ready) return std::nullopt;
    std::string id;
    {
      Lock lock(core_->loop);
      // `q` and `id` live on the stack, which works because wait() returns only after the
      // operation has ended. The inner scope then drops the lock before query() takes its own.
      struct Q {
        Core* core;
        Direction dir;
        std::string* id;
      } q{core_.get(), direction, &id};
      core_->wait(pa_context_get_server_info(
          core_->ctx,
          [](pa_context*, const pa_server_info* i, void* self) {
            auto* q = static_cast<Q*>(self);
            const char* name = i ? (q->dir == Direction::Capture ? i->default_source_name : i->default_sink_name) : nullptr;
            if (name) *q->id = name;
            pa_threaded_mainloop_signal(q->core->loop, 0);
          },
          &q));
    }
    if (id.empty()) return std::nullopt;
    auto found = query(direction, id);
    if (!found || found->empty()) return std::nullopt;
    return std::move(found->front().device);
  }

  expected<DeviceConfig, PlatformError> default_config(const AudioDevice& device, Direction direction) override {
    auto found = query(direction, device.id);
    KORVAN_TRY(found);
    // query() reports a device it can't find in this direction as an empty list, not as an error,
    // so the message is made here.
    if (found->empty())
      return unexpected(PlatformError::audio(direction == Direction::Capture ? "the device cannot capture"
                                                                             : "the device cannot play"));
    return found->front().config;
  }

  expected<std::unique_ptr<DeviceStream>, PlatformError> build_capture(const AudioDevice& device, const DeviceConfig& config,
                                                                       CaptureData data, StreamError error) override {
    // The empty playback function is never called: build() registers only the callback that fits
    // the direction.
    return build(Direction::Capture, device, config, std::move(data), {}, std::move(error));
  }

  expected<std::unique_ptr<DeviceStream>, PlatformError> build_playback(const AudioDevice& device, const DeviceConfig& config,
                                                                        PlaybackData data, StreamError error) override {
    return build(Direction::Playback, device, config, {}, std::move(data), std::move(error));
  }

 private:
  expected<std::unique_ptr<DeviceStream>, PlatformError> build(Direction dir, const AudioDevice& device,
                                                               const DeviceConfig& config, CaptureData capture,
                                                               PlaybackData playback, StreamError error) {
    if (!core_->ready) return unexpected(PlatformError::audio(core_->error()));
    auto s = std::make_unique<PulseStream>(core_, dir, device.id, config, std::move(capture), std::move(playback),
                                           std::move(error));
    if (!s->build()) return unexpected(PlatformError::audio(core_->error()));
    return std::unique_ptr<DeviceStream>(std::move(s));
  }

  // Lists the devices of one direction, or looks up a single one when `id` is given. Errors mean
  // no connection or a request that could not be issued.
  expected<std::vector<DeviceEntry>, PlatformError> query(Direction direction, const std::optional<std::string>& id) {
    if (!core_->ready) return unexpected(PlatformError::audio(core_->error()));
    Lock lock(core_->loop);
    ListQuery q{core_.get(), {}, id};
    pa_operation* op;
    if (direction == Direction::Capture) {
      op = id ? pa_context_get_source_info_by_name(core_->ctx, id->c_str(), &collect<pa_source_info>, &q)
              : pa_context_get_source_info_list(core_->ctx, &collect<pa_source_info>, &q);
    } else {
      op = id ? pa_context_get_sink_info_by_name(core_->ctx, id->c_str(), &collect<pa_sink_info>, &q)
              : pa_context_get_sink_info_list(core_->ctx, &collect<pa_sink_info>, &q);
    }
    if (!op) return unexpected(PlatformError::audio(core_->error()));
    core_->wait(op);
    return std::move(q.found);
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<AudioBackend> pulse_backend() { return std::make_unique<PulseBackend>(); }

}  // namespace korvan::platform
