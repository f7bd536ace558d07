// The native side of a call in which a browser guest listens: a talker and a
// native listener, each a client session on a sound card of this program's
// that runs on the steady clock, in channel 2 of the korvan-server at ADDRESS
// where the guest already is. bench/browser_listener.mjs runs it, the server
// and the guest in Chromium.
//
//   bench-client_browser_listener ADDRESS PASSWORD TALKS
//
// Standard output, one JSON line each: {"epoch_unix_ms"} (the moment of
// sample 0 of both cards), {"ready"} once both sessions are in the channel's
// group with the guest, {"talk", "sample"} as each talk begins, {"done"}.
// Standard input: "go" starts the talks; then "heard POINT PATH" lines, each
// what the guest's page played at one point of its way out, 32-bit floats at
// 48 kHz counted from the same sample 0, until the input ends; the delays of
// both listeners are printed beside each other. The target is judged at the
// point "graph", the page's audio graph.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "korvan/client/session.hpp"
#include "korvan/testing/clocked_audio.hpp"
#include "korvan/testing/live_server.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/testing/voice_probe.hpp"

using namespace korvan;
using namespace korvan::client;
using namespace std::chrono_literals;
using Card = platform::test::ClockedSoundCard;
using test::kVoiceRate;

namespace {

constexpr std::size_t kTalk = 3 * kVoiceRate;
// Long enough for the talker's voice activation to end the talk, so every
// talk starts on a listener whose buffer has gone idle.
constexpr std::size_t kPause = 2 * kVoiceRate;
constexpr std::size_t kSearch = kVoiceRate / 2;
constexpr std::size_t kPiece = kVoiceRate / 4;

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

struct Delays {
  std::vector<double> first, later;  // ms per quarter second: the first talk, the others
  std::size_t unheard = 0;           // pieces that matched too poorly to count
};

// Each talk's middle two seconds, a quarter second at a time.
Delays delays(const std::vector<std::vector<float>>& words, const std::vector<std::size_t>& starts,
              std::span<const float> heard) {
  Delays d;
  for (std::size_t k = 0; k < words.size(); ++k)
    for (std::size_t p = 0; p < 8; ++p) {
      const std::size_t offset = kVoiceRate / 2 + p * kPiece;
      const std::size_t at = starts[k] + offset;
      const auto m = test::find(std::span(words[k]).subspan(offset, kPiece), heard, at, at + kSearch);
      if (m.correlation < 0.6) {
        ++d.unheard;
        continue;
      }
      (k == 0 ? d.first : d.later).push_back((double(m.lag) - double(at)) * 1000.0 / kVoiceRate);
    }
  return d;
}

struct Side {
  test::Recorder events;
  std::optional<SessionHandle> handle;
};

bool join(Side& side, const std::string& address, const std::filesystem::path& dir, const char* name,
          const std::string& password, TalkMode mode, std::shared_ptr<Card> card) {
  auto c = test::config_for(address, dir / name, name);
  c.with_audio = true;
  c.password = password;
  c.join_channel = 2;
  Settings s;
  s.audio.mode = mode;
  SessionOptions o;
  o.audio = std::move(card);
  o.keys = std::make_shared<test::NoKeys>();
  side.handle.emplace(SessionHandle::spawn(std::move(c), std::move(s), side.events.sink(), std::move(o)));
  return test::log_in(*side.handle, side.events);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench-client_browser_listener ADDRESS PASSWORD TALKS\n");
    return 2;
  }
  const std::string address = argv[1], password = argv[2];
  const std::size_t talks = std::max(2, std::atoi(argv[3]));

  std::vector<std::vector<float>> words;
  std::vector<float> script;  // all talks and pauses, from the first talk's start
  std::vector<std::size_t> offsets;
  for (std::size_t k = 0; k < talks; ++k) {
    words.push_back(test::speech(kTalk, std::uint32_t(200 + k)));
    offsets.push_back(script.size());
    script.insert(script.end(), words.back().begin(), words.back().end());
    script.resize(script.size() + kPause, 0.0f);
  }

  const auto epoch = Card::Clock::now();
  const auto epoch_unix = std::chrono::system_clock::now();
  std::printf("{\"epoch_unix_ms\":%.3f}\n",
              std::chrono::duration<double, std::milli>(epoch_unix.time_since_epoch()).count());
  std::fflush(stdout);
  const auto sample_now = [&] { return std::size_t((Card::Clock::now() - epoch) * kVoiceRate / 1s); };
  std::atomic<std::size_t> talk_from{SIZE_MAX};
  const std::size_t seconds = (script.size() + kVoiceRate - 1) / kVoiceRate + 120;
  auto talker_card = std::make_shared<Card>(
      epoch,
      [&](std::size_t n) -> float {
        const std::size_t at = talk_from.load();
        return n >= at && n - at < script.size() ? script[n - at] : 0.0f;
      },
      1);
  auto listener_card = std::make_shared<Card>(epoch, [](std::size_t) { return 0.0f; }, seconds);

  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  Side talker, listener;
  // The listener never sends: push to talk with no key down.
  if (!join(talker, address, dir.path(), "Talker", password, TalkMode::Voice, talker_card) ||
      !join(listener, address, dir.path(), "Listener", password, TalkMode::PushToTalk, listener_card)) {
    std::fprintf(stderr, "browser_listener: the native sessions did not log in\n");
    return 1;
  }
  // Both in the channel's group with the guest: three members.
  for (Side* s : {&talker, &listener})
    if (!s->events.wait_until<SessionView>([](const SessionView& v) { return v.current == 2u && v.secured && v.members >= 3; },
                                           60s)) {
      std::fprintf(stderr, "browser_listener: the call did not come about\n");
      return 1;
    }
  std::printf("{\"ready\":true}\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line) && line != "go") {
  }
  const std::size_t base = sample_now() + kVoiceRate / 2;
  talk_from = base;
  std::vector<std::size_t> starts;
  for (std::size_t k = 0; k < talks; ++k) {
    starts.push_back(base + offsets[k]);
    listener_card->wait_played(starts.back(), 60s);
    std::printf("{\"talk\":%zu,\"sample\":%zu}\n", k, starts.back());
    std::fflush(stdout);
  }
  listener_card->wait_played(base + script.size(), 60s);
  std::printf("{\"done\":true}\n");
  std::fflush(stdout);

  std::vector<std::pair<std::string, Delays>> guest;  // by point
  while (std::getline(std::cin, line)) {
    if (line.rfind("heard ", 0) != 0) continue;
    const auto blank = line.find(' ', 6);
    if (blank == std::string::npos) continue;
    std::ifstream in(line.substr(blank + 1), std::ios::binary);
    in.seekg(0, std::ios::end);
    std::vector<float> heard(std::size_t(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(heard.data()), std::streamsize(heard.size() * sizeof(float)));
    guest.emplace_back(line.substr(6, blank - 6), delays(words, starts, heard));
  }

  const auto native = delays(words, starts, listener_card->heard());
  auto jitter = [](test::Recorder& r) {
    const auto stats = r.all<ev::Stats>();
    return stats.empty() ? 0u : unsigned(stats.back().jitter_ms);
  };
  std::printf("\nbrowser_listener: mouth to ear of one talker's %zu talks, heard by a native listener and by a"
              " browser guest in Chromium (its page's audio graph, the frames it hands to its worklet, its device)\n",
              talks);
  auto show = [](const std::string& who, const Delays& d) {
    std::printf("  %-16s first talk median %5.1f ms; from the second talk on median %5.1f ms, 95%% %5.1f ms"
                " (%zu pieces, %zu unheard)\n",
                who.c_str(), quantile(d.first, 0.5), quantile(d.later, 0.5), quantile(d.later, 0.95), d.later.size(),
                d.unheard);
  };
  show("native", native);
  const Delays* graph = nullptr;
  for (const auto& [point, d] : guest) {
    show("browser " + point, d);
    if (point == "graph") graph = &d;
  }
  std::printf("  native listener's jitter estimate at the end: %u ms\n", jitter(listener.events));
  const Delays none;
  const Delays& g = graph ? *graph : none;
  const double dm = quantile(g.later, 0.5) - quantile(native.later, 0.5);
  const double dp = quantile(g.later, 0.95) - quantile(native.later, 0.95);
  const bool heard = !g.later.empty() && !native.later.empty();
  std::printf("  target: browser graph <= native + 25 ms from the second talk on: median %+.1f ms, 95%% %+.1f ms, %s\n", dm,
              dp, heard && dm <= 25 && dp <= 25 ? "met" : "not met");
  talker.handle->disconnect();
  listener.handle->disconnect();
  wait_for_sessions(10s);
  return 0;
}
