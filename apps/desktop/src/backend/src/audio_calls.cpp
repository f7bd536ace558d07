// Audio settings, volumes and the microphone test.
#include <cmath>

#include "calls.hpp"
#include "korvan/backend/shared_steps.hpp"

namespace korvan::backend {

using json::Value;

void start_audio_test(app::Backend& b, bool echo) {
  b.test_input = b.settings.audio.input;
  b.test_output = b.settings.audio.output;
  auto sink = [sink = b.sink](client::UiEvent e) { sink(app::be::Test{std::move(e)}); };
  auto handle = client::AudioTestHandle::start(b.settings.audio, echo, std::move(sink), {b.audio, nullptr});
  stop_audio_test(b);
  b.audio_test.emplace(std::move(handle));
}

void stop_audio_test(app::Backend& b) { b.audio_test.reset(); }

Answer save_audio(app::Backend& b, const req::SaveAudio& r) {
  b.settings.audio = r.audio;
  (void)b.settings.save(b.data_dir);
  if (b.connection) b.connection->handle.send(client::cmd::AudioSettings{r.audio});
  if (b.audio_test) {
    if (r.audio.input == b.test_input && r.audio.output == b.test_output) {
      b.audio_test->send(client::test_cmd::Settings{r.audio});
    } else {
      // Other devices: a new test opens them, with the echo choice kept.
      stop_audio_test(b);
      start_audio_test(b, b.echo);
    }
  }
  return Value(nullptr);
}

Answer set_volume(app::Backend& b, const req::SetVolume& r) {
  float volume = r.volume;
  if (!(volume >= 0.0f)) volume = 0.0f;  // NaN too
  if (volume > 2.0f) volume = 2.0f;
  // Just under 0.01: 0.99 and 1.01 as floats lie a hair within 0.01 of 1,
  // and a step of one percent on the slider is a change all the same.
  constexpr float kUnchanged = 0.0099995f;
  if (std::fabs(volume - 1.0f) < kUnchanged)
    b.settings.volumes.erase(r.fingerprint);
  else
    b.settings.volumes[r.fingerprint] = volume;
  (void)b.settings.save(b.data_dir);
  if (b.connection) b.connection->handle.send(client::cmd::SetVolume{r.fingerprint, volume});
  return Value(nullptr);
}

Answer test(app::Backend& b, const req::Test& r) {
  b.echo = r.echo;
  if (!r.on)
    stop_audio_test(b);
  else if (!b.audio_test)
    start_audio_test(b, r.echo);
  else
    b.audio_test->send(client::test_cmd::Echo{r.echo});
  return Value(nullptr);
}

}  // namespace korvan::backend
