#pragma once
// Speech made up for a call, and finding it again in what a loudspeaker
// played: the delay, the level and how alike it sounds. With a probe on a
// PulseAudio server of the test's own: a player into one null sink (a
// microphone's source) and a recorder of another sink's monitor (a
// loudspeaker), shared by the voice tests and the call benchmark.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvan/platform/audio_streams.hpp"
#include "korvan/platform/keys.hpp"

namespace korvan::test {

inline constexpr std::size_t kVoiceRate = 48000;

// Voice-like and never repeating: a wandering pitch with two partials and
// syllables, at about -20 dBFS. Another seed gives other words.
inline std::vector<float> speech(std::size_t n, std::uint32_t seed = 11) {
  std::vector<float> v(n);
  std::uint32_t lcg = seed;
  double f = 150, phase = 0, drift = 0;
  for (std::size_t i = 0; i < n; ++i) {
    lcg = lcg * 1664525u + 1013904223u;
    drift = 0.999 * drift + 0.02 * (double(lcg >> 8) / double(1u << 24) - 0.5);
    f = std::clamp(f + drift, 90.0, 300.0);
    phase += 2 * std::numbers::pi * f / double(kVoiceRate);
    const double syllable = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 3.0 * double(i) / double(kVoiceRate));
    v[i] = static_cast<float>(syllable * (0.3 * std::sin(phase) + 0.12 * std::sin(3 * phase)));
  }
  return v;
}

struct Match {
  std::size_t lag = 0;       // samples from the reference to where it was heard
  double correlation = 0;    // normalised, at that lag
  double level_db = -100.0;  // heard against the reference
};

inline double rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / double(x.size()));
}

// Where `reference` is heard in `heard`, searched from `from` to `to`.
inline Match find(std::span<const float> reference, std::span<const float> heard, std::size_t from, std::size_t to) {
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
//
// With `said`, what the microphone itself got (recorded from `said_from`
// on, where the words went in), each piece is first found there and the
// delay counts from that: a probe that stalls with its process plays its
// words late, which is not the call's delay.
struct Heard {
  double correlation = 0, delay_ms = 0, level_db = 0;
};
inline Heard hear(std::span<const float> words, std::span<const float> heard, std::size_t from, std::size_t search,
                  std::span<const float> said = {}, std::size_t said_from = 0, bool print = true) {
  std::vector<double> corr, delay, level;
  std::optional<std::size_t> said_lag;
  for (std::size_t p = 0; p < 8; ++p) {
    const std::size_t offset = kVoiceRate / 2 + p * kVoiceRate / 4;
    const auto piece = words.subspan(offset, kVoiceRate / 4);
    std::size_t at = from + p * kVoiceRate / 4;
    if (!said.empty()) {
      // Near where the last piece was said, unless a stall came between:
      // the microphone got a clean copy, so anything short of alike is one.
      const std::size_t base = said_from + offset;
      Match m;
      if (said_lag) m = find(piece, said, base + *said_lag - std::min<std::size_t>(*said_lag, 480), base + *said_lag + 480);
      if (m.correlation < 0.9) m = find(piece, said, base, base + 3 * search);
      if (m.lag >= base) said_lag = m.lag - base;  // else not recorded yet
      at += said_lag.value_or(0);
    }
    const auto m = find(piece, heard, at, at + search);
    corr.push_back(m.correlation);
    delay.push_back((double(m.lag) - double(at)) * 1000.0 / kVoiceRate);
    level.push_back(m.level_db);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return (v[3] + v[4]) / 2;
  };
  Heard h{median(corr), median(delay), median(level)};
  if (print) std::printf("delay %.1f ms, correlation %.3f, level %+.1f dB\n", h.delay_ms, h.correlation, h.level_db);
  return h;
}

// Keys that are never down, whatever display the machine has.
struct NoKeys final : platform::KeyState {
  bool pressed(std::uint32_t) override { return false; }
};

// Plays into one sink and records the monitor of another, one sample of
// the recording for each sample played, so that where words went in is
// known in the recording's own count. The monitor of the sink it plays
// into is recorded as well: what a microphone there got, gaps and all. The
// player follows its device's low-water calls, as the client's own
// playback does.
class PulseProbe {
 public:
  PulseProbe() : card_(platform::pulse_backend()) {}
  ~PulseProbe() { close(); }

  // Empty on success, else what failed.
  std::string open(const std::string& play_into, const std::string& record_monitor_of) {
    auto left = [this](std::vector<float>& into) -> platform::CaptureConverter {
      return [this, &into](std::uint32_t rate,
                           std::uint16_t ch) -> expected<platform::CaptureData, platform::PlatformError> {
        if (rate != kVoiceRate) return unexpected(platform::PlatformError::audio("unexpected rate"));
        return platform::CaptureData([this, ch, &into](std::span<const float> in) {
          std::lock_guard lock(mu_);
          for (std::size_t i = 0; i + ch <= in.size(); i += ch) into.push_back(in[i]);
          cv_.notify_all();
        });
      };
    };
    auto recorder = platform::open_input(*card_, "Monitor of " + record_monitor_of, left(heard_));
    if (!recorder) return recorder.error().text();
    recorder_.emplace(std::move(*recorder));
    auto said = platform::open_input(*card_, "Monitor of " + play_into, left(said_));
    if (!said) return said.error().text();
    said_recorder_.emplace(std::move(*said));
    auto player = platform::open_output(*card_, play_into);
    if (!player) return player.error().text();
    player_.emplace(std::move(*player));
    more();
    player_->set_low_water([this] { more(); });
    return {};
  }

  // From the next frame on, `words` go in; returns at once.
  void talk(std::vector<float> words) {
    std::lock_guard lock(mu_);
    words_ = std::move(words);
    played_ = 0;
    talk_from_heard_.reset();
    talking_ = true;
  }
  // Until the recording holds `samples` past where the words went in (or,
  // before any talk, `samples` in all); false when that took longer than `limit`.
  bool wait_heard(std::size_t samples, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      if (talking_) return talk_from_heard_ && heard_.size() >= *talk_from_heard_ + samples;
      return heard_.size() >= samples;
    });
  }
  // The recording, and where in it the words went in at the player.
  std::vector<float> heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }
  std::optional<std::size_t> talk_from_heard() {
    std::lock_guard lock(mu_);
    return talk_from_heard_;
  }
  // What the sink played into got, and where in that the words went in.
  std::vector<float> said() {
    std::lock_guard lock(mu_);
    return said_;
  }
  std::size_t talk_from_said() {
    std::lock_guard lock(mu_);
    return talk_from_said_;
  }
  // The streams stop before what their callbacks use goes.
  void close() {
    player_.reset();
    recorder_.reset();
    said_recorder_.reset();
  }

 private:
  // Tops the player's queue up to its level, a frame at a time: more would
  // only wait in the queue and count as delay.
  void more() {
    if (!player_) return;
    while (player_->queued() < player_->level()) {
      std::vector<float> frame(960, 0.0f);
      {
        std::lock_guard lock(mu_);
        if (talking_) {
          if (played_ == 0) {
            talk_from_heard_ = heard_.size();
            talk_from_said_ = said_.size();
          }
          for (std::size_t i = 0; i < frame.size() && played_ + i < words_.size(); ++i) frame[i] = words_[played_ + i];
          played_ += frame.size();
        }
      }
      player_->push(frame);
    }
  }

  std::unique_ptr<platform::AudioBackend> card_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<float> heard_, said_, words_;
  std::size_t played_ = 0;
  bool talking_ = false;
  std::optional<std::size_t> talk_from_heard_;
  std::size_t talk_from_said_ = 0;
  std::optional<platform::OutputStream> player_;
  std::optional<platform::InputStream> recorder_, said_recorder_;
};

}  // namespace korvan::test
