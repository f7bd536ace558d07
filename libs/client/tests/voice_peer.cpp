// A native client for tests in other languages (the browser tests): logs in
// to ADDRESS as NAME with the client library, trusting the server, on a
// sound card held in memory, and says what happens as one JSON line each.
//   korvan-voice-peer ADDRESS NAME DIR [PASSWORD]
// Like a page, it joins channel 2 after the login. Standard input takes
// "talk" (speech goes in at the microphone from now on), "image BASE64"
// (sends that picture to the channel) and "hear HZ" (waits until the last
// second the speakers played is loudest at HZ, then gives that frequency
// and the level); when it closes, the session disconnects. The card keeps
// the first minute.
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <numbers>
#include <string>

#include "korvan/base/encoding.hpp"
#include "korvan/client/session.hpp"
#include "korvan/testing/clocked_audio.hpp"
#include "korvan/testing/voice_probe.hpp"

namespace {

using namespace korvan;
using namespace korvan::client;
using Card = platform::test::ClockedSoundCard;
constexpr std::size_t kRate = test::kVoiceRate;
constexpr std::size_t kSeconds = 60;

std::mutex out_mutex;
void say(const std::string& json) {
  std::lock_guard lock(out_mutex);
  std::cout << json << "\n" << std::flush;
}

std::string json_text(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    q += c;
  }
  return q + "\"";
}

// The level of `f` Hz in `x` (Goertzel).
double power_at(std::span<const float> x, double f) {
  const double w = 2 * std::numbers::pi * f / double(kRate), k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

void tell(const UiEvent& e) {
  if (const auto* v = std::get_if<SessionView>(&e)) {
    say("{\"view\":{\"session\":" + std::to_string(v->session) + ",\"current\":" +
        (v->current ? std::to_string(*v->current) : "null") + ",\"secured\":" + (v->secured ? "true" : "false") + "}}");
  } else if (const auto* i = std::get_if<ev::Image>(&e)) {
    say("{\"image\":{\"from\":" + json_text(i->from) + ",\"me\":" + (i->me ? "true" : "false") +
        ",\"mime\":" + json_text(i->mime) + ",\"width\":" + std::to_string(i->width) +
        ",\"height\":" + std::to_string(i->height) + ",\"data\":" + json_text(i->data) + "}}");
  } else if (const auto* t = std::get_if<ev::Talking>(&e)) {
    std::string list;
    for (auto s : t->sessions) list += (list.empty() ? "" : ",") + std::to_string(s);
    say("{\"talking\":[" + list + "]}");
  } else if (const auto* a = std::get_if<ev::AudioError>(&e)) {
    say("{\"audio_error\":" + json_text(a->detail) + "}");
  } else if (const auto* n = std::get_if<ev::Notice>(&e)) {
    say("{\"notice\":" + json_text(notice_name(n->kind)) + ",\"detail\":" + json_text(n->detail) + "}");
  } else if (const auto* d = std::get_if<ev::Ended>(&e)) {
    say("{\"ended\":" + json_text(end_reason_name(d->reason)) + ",\"detail\":" + json_text(d->detail) + "}");
  } else if (std::holds_alternative<ev::LoggedIn>(e)) {
    say("{\"logged_in\":true}");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: korvan-voice-peer ADDRESS NAME DIR [PASSWORD]\n";
    return 2;
  }
  const auto epoch = Card::Clock::now();
  const auto words = test::speech(kSeconds * kRate);
  std::atomic<std::size_t> speaks_at{SIZE_MAX};
  auto card = std::make_shared<Card>(
      epoch,
      [&](std::size_t n) -> float {
        const std::size_t at = speaks_at.load();
        return n >= at && n - at < words.size() ? words[n - at] : 0.0f;
      },
      kSeconds);
  const auto sample_now = [&] { return std::size_t((Card::Clock::now() - epoch) * kRate / std::chrono::seconds(1)); };

  SessionConfig config;
  config.address = argv[1];
  config.name = argv[2];
  config.data_dir = argv[3];
  if (argc == 5) config.password = argv[4];
  config.with_audio = true;
  // Where a browser guest goes after its login, when its role may.
  config.join_channel = 2;
  SessionOptions options;
  options.audio = card;
  options.keys = std::make_shared<test::NoKeys>();
  Settings settings;
  settings.audio.mode = TalkMode::Always;

  // The handle exists before any event can ask for an answer.
  std::mutex handle_mutex;
  std::optional<SessionHandle> session;
  std::unique_lock hold(handle_mutex);
  session.emplace(SessionHandle::spawn(std::move(config), std::move(settings), [&](UiEvent e) {
    if (std::holds_alternative<ev::Trust>(e)) {
      std::lock_guard lock(handle_mutex);
      session->send(cmd::Trust{true});
    }
    tell(e);
  }, std::move(options)));
  hold.unlock();

  // The loudest frequency and the level of the last second played.
  const auto last_second = [&] {
    const auto heard = card->heard();
    const std::size_t end = std::min(sample_now(), heard.size());
    const std::size_t from = end > kRate ? end - kRate : 0;
    const std::span<const float> last(heard.data() + from, end - from);
    double best = 0, best_hz = 0;
    for (double f = 100; f <= 4000; f += 10)
      if (double p = power_at(last, f); p > best) best = p, best_hz = f;
    return std::pair{best_hz, test::rms(last)};
  };
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "talk") {
      speaks_at = sample_now();
      say("{\"talk\":true}");
    } else if (line.rfind("image ", 0) == 0) {
      std::lock_guard lock(handle_mutex);
      session->send(cmd::SendImage{line.substr(6), std::nullopt});
    } else if (line.rfind("hear ", 0) == 0) {
      // Until the speakers play HZ, looked at every tenth of a second, for at most a minute.
      const double want = std::atof(line.c_str() + 5);
      const auto deadline = Card::Clock::now() + std::chrono::seconds(60);
      auto [hz, level] = last_second();
      while ((std::abs(hz - want) > 10 || level < 0.01) && Card::Clock::now() < deadline) {
        card->wait_played(sample_now() + kRate / 10, std::chrono::seconds(1));
        std::tie(hz, level) = last_second();
      }
      say("{\"heard\":{\"peak_hz\":" + std::to_string(hz) + ",\"rms\":" + std::to_string(level) + "}}");
    }
  }
  session->disconnect();
  return wait_for_sessions(std::chrono::seconds(5)) ? 0 : 1;
}
