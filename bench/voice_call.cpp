// Mouth to ear in a real call: a korvan-server in this process on loopback,
// two client sessions (Ann and Bob) on a PulseAudio server of the bench's
// own with four null sinks, each session on its own microphone and
// loudspeaker as a user sets them up. A probe plays speech into Ann's
// microphone and records Bob's loudspeaker; the delay is the correlation
// peak minus the probe's own floor, found the same way on a sink of its own.
// Speech goes in after the call has run for 10 s and for 60 s, several
// times each, in several calls; then with six busy loops on cores of their
// own, with six on the cores the call runs on, and 5 s after a burst of
// them on those cores has ended. The medians and 95th percentiles are set
// beside the floor the design allows and the targets; the row after the
// burst is held against the quiet call's own level.
//
//   bench-voice_call [calls] [late seconds]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvan/client/session.hpp"
#include "korvan/client/session_probe.hpp"
#include "korvan/media/denoiser.hpp"
#include "korvan/media/jitter_buffer.hpp"
#include "korvan/media/link_quality.hpp"
#include "korvan/media/opus.hpp"
#include "korvan/media/voice_send.hpp"
#include "korvan/testing/live_server.hpp"
#include "korvan/testing/pulse_server.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/testing/voice_probe.hpp"
#include "busy_loops.hpp"

using namespace korvan;
using namespace korvan::client;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test::kVoiceRate;

namespace {

constexpr std::size_t kTalk = 3 * kVoiceRate;     // each time speech goes in
constexpr std::size_t kSearch = kVoiceRate / 2;   // delays up to half a second are looked for
constexpr int kTalksPerPoint = 3;

// The delays of the eight quarter seconds in the middle of `words`, in ms,
// with their correlation and level.
struct Piece {
  double delay_ms, correlation, level_db;
};
std::vector<Piece> pieces(std::span<const float> words, std::span<const float> heard, std::size_t from) {
  std::vector<Piece> out;
  for (std::size_t p = 0; p < 8; ++p) {
    const auto piece = words.subspan(kVoiceRate / 2 + p * kVoiceRate / 4, kVoiceRate / 4);
    const std::size_t at = from + kVoiceRate / 2 + p * kVoiceRate / 4;
    const auto m = test::find(piece, heard, at, at + kSearch);
    out.push_back({(double(m.lag) - double(at)) * 1000.0 / kVoiceRate, m.correlation, m.level_db});
  }
  return out;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

// Talks once through `probe` and gives what was heard of it.
std::vector<Piece> talk(test::PulseProbe& probe, std::uint32_t seed) {
  const auto words = test::speech(kTalk, seed);
  probe.talk(words);
  if (!probe.wait_heard(kTalk + kSearch + kVoiceRate / 4, 30s)) return {};
  const auto from = probe.talk_from_heard();
  return pieces(words, probe.heard(), *from);
}

// The probe's own delay: played into a sink and recorded from its monitor.
std::optional<double> probe_floor() {
  test::PulseProbe loop;
  if (!loop.open("KorvanProbe", "KorvanProbe").empty()) return std::nullopt;
  if (!loop.wait_heard(kVoiceRate, 20s)) return std::nullopt;
  std::vector<double> d;
  for (const Piece& p : talk(loop, 99)) d.push_back(p.delay_ms);
  if (d.empty()) return std::nullopt;
  return quantile(d, 0.5);
}

struct Point {
  std::vector<double> delays, correlations, levels;
};

constexpr int kBusyLoops = 6;

cpu_set_t set_of(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  return set;
}

// What Bob's jitter buffers did: frames concealed because nothing had come
// yet, and frames let go as surplus.
class BufferCounts final : public client::SessionProbe {
 public:
  struct Counts {
    std::uint64_t starved = 0, dropped = 0;
  };
  void mixed(std::span<const float>, const media::VoicePlayout& playout, std::uint64_t) override {
    Counts c;
    for (const auto& [session, speaker] : playout.speakers()) {
      c.starved += speaker.jitter.starved();
      c.dropped += speaker.jitter.dropped();
    }
    std::lock_guard lock(m_);
    counts_ = c;
  }
  Counts counts() {
    std::lock_guard lock(m_);
    return counts_;
  }

 private:
  std::mutex m_;
  Counts counts_;
};

bool log_in_and_meet(test::LoopbackServer& server, test::TempDir& dir, std::optional<SessionHandle>& ann,
                     std::optional<SessionHandle>& bob, test::Recorder& ann_events, test::Recorder& bob_events,
                     const std::shared_ptr<BufferCounts>& bob_buffers) {
  auto session = [&](const char* name, const char* mic, const char* speaker, test::Recorder& events,
                     std::optional<SessionHandle>& handle, std::shared_ptr<client::SessionProbe> probe) {
    auto c = test::config_for(server.address(), dir.path() / name, name);
    c.with_audio = true;
    Settings s;
    s.audio.input = std::string("Monitor of ") + mic;
    s.audio.output = speaker;
    SessionOptions o;
    o.audio = platform::pulse_backend();
    o.keys = std::make_shared<test::NoKeys>();
    o.probe = std::move(probe);
    handle.emplace(SessionHandle::spawn(std::move(c), std::move(s), events.sink(), std::move(o)));
    return test::log_in(*handle, events);
  };
  if (!session("Ann", "KorvanAnnMic", "KorvanAnnSpeaker", ann_events, ann, nullptr)) return false;
  if (!session("Bob", "KorvanBobMic", "KorvanBobSpeaker", bob_events, bob, bob_buffers)) return false;
  for (int i = 0; i < 40; ++i) {
    ann->send(cmd::Chat{"can you hear me?", std::nullopt});
    if (bob_events.wait_for<ev::Chat>(1, 500ms)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int late_s = argc > 2 ? std::max(15, std::atoi(argv[2])) : 60;
  if (!test::have_pulseaudio()) {
    std::printf("voice_call: skipped, pulseaudio is not installed\n");
    return 0;
  }
  // The call (this process, its threads and the sound server it starts) on
  // the first cores it may use, the busy loops on other cores on the rest.
  std::vector<int> own, other;
  {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    const std::size_t keep = cpus.size() > std::size_t(kBusyLoops) ? cpus.size() - kBusyLoops : 1;
    own.assign(cpus.begin(), cpus.begin() + std::ptrdiff_t(keep));
    other.assign(cpus.begin() + std::ptrdiff_t(keep), cpus.end());
    if (other.empty()) other = own;
    const cpu_set_t mine = set_of(own);
    if (::sched_setaffinity(0, sizeof mine, &mine) != 0) return 1;
  }

  // What the design allows: one frame filled at the microphone, the codec's
  // look-ahead, the jitter buffer's least wait (at its least depth of one
  // frame a packet plays at the next pop after it came, so none), the
  // buffers both devices are asked for, and the noise suppressor's own delay
  // (found by correlation, since its windows overlap inside its frames).
  auto encoder = media::Encoder::create(media::initial_encoder_config(media::SaverMode::Auto));
  const double lookahead = encoder ? encoder->lookahead() / 48.0 : 6.5;
  double denoiser_ms = 0;
  {
    media::Denoiser d;
    auto clean = test::speech(2 * kVoiceRate, 5);
    auto out = clean;
    for (std::size_t at = 0; at + 960 <= out.size(); at += 960) d.process(std::span(out).subspan(at, 960));
    const auto piece = std::span<const float>(clean).subspan(kVoiceRate, kVoiceRate / 4);
    const auto m = test::find(piece, out, kVoiceRate, kVoiceRate + 960);
    denoiser_ms = (double(m.lag) - double(kVoiceRate)) * 1000.0 / kVoiceRate;
  }
  const double frame = 20, jitter = 20.0 * (media::JitterBuffer::target_depth(0) - 1);
  const double capture = platform::kCaptureFragmentMs, playback = platform::kPlaybackTargetMs;
  const double floor = frame + lookahead + jitter + capture + playback + denoiser_ms;

  Point early, late, busy_other, busy_same, after_burst;
  std::vector<double> probe_floors;
  for (int call = 0; call < calls; ++call) {
    test::PulseServer pulse({{"korvan_ann_mic", "KorvanAnnMic"},
                             {"korvan_ann_speaker", "KorvanAnnSpeaker"},
                             {"korvan_bob_mic", "KorvanBobMic"},
                             {"korvan_bob_speaker", "KorvanBobSpeaker"},
                             {"korvan_probe", "KorvanProbe"}});
    if (!pulse.up()) {
      std::fprintf(stderr, "voice_call: pulseaudio did not start\n");
      return 1;
    }
    // The probe's floor can settle lower once PulseAudio has run a while:
    // it is taken again after the call, and the smaller one is the call's.
    const auto floor_before = probe_floor();
    if (!floor_before) {
      std::fprintf(stderr, "voice_call: the probe did not hear itself\n");
      return 1;
    }
    auto loop_floor = floor_before;

    test::TempDir dir;
    ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
    test::LoopbackServer server("voice call");
    test::Recorder ann_events, bob_events;
    std::optional<SessionHandle> ann, bob;
    const auto bob_buffers = std::make_shared<BufferCounts>();
    if (!server.handle || !log_in_and_meet(server, dir, ann, bob, ann_events, bob_events, bob_buffers)) {
      std::fprintf(stderr, "voice_call: the call did not come about\n");
      return 1;
    }
    const auto call_from = Steady::now();
    // The person at Ann's microphone and at Bob's speaker, after the sessions' devices.
    test::PulseProbe probe;
    if (const auto e = probe.open("KorvanAnnMic", "KorvanBobSpeaker"); !e.empty()) {
      std::fprintf(stderr, "voice_call: probe: %s\n", e.c_str());
      return 1;
    }
    int talks = 0;
    auto measure_now = [&](const char* when, Point& into) {
      for (int t = 0; t < kTalksPerPoint; ++t) {
        const auto before = bob_buffers->counts();
        const auto got = talk(probe, std::uint32_t(100 * call + ++talks));
        const auto after = bob_buffers->counts();
        std::vector<double> d;
        for (const Piece& p : got) {
          into.delays.push_back(p.delay_ms - *loop_floor);
          into.correlations.push_back(p.correlation);
          into.levels.push_back(p.level_db);
          d.push_back(p.delay_ms - *loop_floor);
        }
        const auto stats = bob_events.all<ev::Stats>();
        std::printf("  call %d, %s: %.1f ms (Bob's jitter estimate %u ms; %llu frames concealed for want of a packet,"
                    " %llu let go)\n",
                    call + 1, when, quantile(d, 0.5), stats.empty() ? 0u : unsigned(stats.back().jitter_ms),
                    static_cast<unsigned long long>(after.starved - before.starved),
                    static_cast<unsigned long long>(after.dropped - before.dropped));
        std::fflush(stdout);
      }
    };
    Point call_early, call_late, call_other, call_same, call_burst;
    std::this_thread::sleep_until(call_from + 10s);
    measure_now("10 s", call_early);
    std::this_thread::sleep_until(call_from + std::chrono::seconds(late_s));
    measure_now((std::to_string(late_s) + " s").c_str(), call_late);
    {
      BusyLoops busy(kBusyLoops, set_of(other));
      measure_now("busy loops on other cores", call_other);
    }
    {
      BusyLoops busy(kBusyLoops, set_of(own));
      measure_now("busy loops on the same cores", call_same);
    }
    {
      BusyLoops burst(2 * kBusyLoops, set_of(own));
      std::this_thread::sleep_for(3s);
    }
    std::this_thread::sleep_for(5s);
    measure_now("5 s after a burst", call_burst);
    probe.close();
    const auto floor_after = probe_floor();
    if (floor_after && *floor_after < *floor_before) {
      const double moved = *floor_before - *floor_after;
      for (auto* p : {&call_early, &call_late, &call_other, &call_same, &call_burst})
        for (double& d : p->delays) d += moved;
      loop_floor = floor_after;
    }
    char after[32] = "not heard";
    if (floor_after) std::snprintf(after, sizeof after, "%.1f ms", *floor_after);
    std::printf("  call %d: probe floor %.1f ms before, %s after, %.1f ms subtracted\n", call + 1, *floor_before, after,
                *loop_floor);
    probe_floors.push_back(*loop_floor);
    for (auto [from, into] : {std::pair{&call_early, &early}, std::pair{&call_late, &late},
                              std::pair{&call_other, &busy_other}, std::pair{&call_same, &busy_same},
                              std::pair{&call_burst, &after_burst}}) {
      into->delays.insert(into->delays.end(), from->delays.begin(), from->delays.end());
      into->correlations.insert(into->correlations.end(), from->correlations.begin(), from->correlations.end());
      into->levels.insert(into->levels.end(), from->levels.begin(), from->levels.end());
    }
    ann->disconnect();
    bob->disconnect();
    test::Recorder* each[] = {&ann_events, &bob_events};
    for (auto* r : each) r->wait_for<ev::Ended>(1, 10s);
  }

  std::printf("\nvoice_call: mouth to ear through PulseAudio, %d calls, %d talks of 8 pieces each per point\n", calls,
              kTalksPerPoint);
  std::printf("  probe floor (played into a sink, recorded from its monitor): median %.1f ms, subtracted\n",
              quantile(probe_floors, 0.5));
  std::printf("  design floor %.1f ms = frame %.0f + Opus look-ahead %.1f + jitter buffer %.0f + capture buffer %.0f"
              " + playback buffer %.0f + noise suppressor %.1f\n",
              floor, frame, lookahead, jitter, capture, playback, denoiser_ms);
  auto show = [&](const char* when, const Point& p) {
    const double median = quantile(p.delays, 0.5), p95 = quantile(p.delays, 0.95);
    // Sound cannot arrive before it is played: a delay below zero is a
    // wrong floor, and such a figure proves nothing.
    const bool below_zero = !p.delays.empty() && *std::min_element(p.delays.begin(), p.delays.end()) < 0;
    if (below_zero) std::printf("  after %s: a delay below zero, so the probe's floor was wrong\n", when);
    const bool ok = !below_zero && !p.delays.empty() && median <= floor + 15 && p95 < 80;
    std::printf("  after %s: median %.1f ms, 95%% %.1f ms, correlation %.2f, level %+.1f dB"
                "  (target: median <= floor + 15 = %.1f ms and all under 80 ms: %s)\n",
                when, median, p95, quantile(p.correlations, 0.5), quantile(p.levels, 0.5), floor + 15,
                ok ? "met" : "not met");
  };
  show("10 s", early);
  const std::string late_name = std::to_string(late_s) + " s";
  show(late_name.c_str(), late);
  std::string cores;
  for (int c : own) cores += (cores.empty() ? "" : ",") + std::to_string(c);
  const std::string other_name = late_name + " with " + std::to_string(kBusyLoops) + " busy loops on other cores";
  const std::string same_name = late_name + " with " + std::to_string(kBusyLoops) + " busy loops on the same cores (" +
                                cores + ")";
  show(other_name.c_str(), busy_other);
  show(same_name.c_str(), busy_same);
  // What the burst is about is the way back: 5 s on, the call is where it
  // was before any busy loop, within a quarter of a frame.
  {
    const double median = quantile(after_burst.delays, 0.5), p95 = quantile(after_burst.delays, 0.95);
    const double before = quantile(late.delays, 0.5), before95 = quantile(late.delays, 0.95);
    const bool below_zero = !after_burst.delays.empty() &&
                            *std::min_element(after_burst.delays.begin(), after_burst.delays.end()) < 0;
    const bool ok = !below_zero && !after_burst.delays.empty() && !late.delays.empty() && median <= before + 5 &&
                    p95 <= before95 + 5;
    std::printf("  5 s after a 3 s burst of busy loops on the same cores: median %.1f ms, 95%% %.1f ms, correlation "
                "%.2f, level %+.1f dB  (target: back to the level after %s, median <= %.1f ms and 95%% <= %.1f ms: "
                "%s)\n",
                median, p95, quantile(after_burst.correlations, 0.5), quantile(after_burst.levels, 0.5),
                late_name.c_str(), before + 5, before95 + 5, ok ? "met" : "not met");
  }
  // Like the other benchmarks it says "not met" and lets the rest run.
  return 0;
}
