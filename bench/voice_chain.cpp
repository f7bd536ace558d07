// The voice chain per 20 ms frame: the send path (gain, noise suppression,
// level, voice activation, Opus, SFrame sealing) and the receive path with
// 1, 8 and 32 speakers (SFrame opening, jitter buffer, decoding, mixing and
// the limiter), printed as a share of one core's 20 ms; and the chain's
// added delay from the capture callback to the playback queue, without
// device buffers and network, against its bound.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <vector>

#include "korvan/crypto/e2e/voice.hpp"
#include "korvan/crypto/sframe/sframe.hpp"
#include "korvan/media/capture_chunks.hpp"
#include "korvan/media/jitter_buffer.hpp"
#include "korvan/media/voice_format.hpp"
#include "korvan/media/voice_receive.hpp"
#include "korvan/media/voice_send.hpp"
#include "ratio.hpp"

namespace {

using namespace korvan;
using namespace korvan::media;

constexpr std::size_t kSeconds = 3;
constexpr std::size_t kFrames = kSeconds * 50;

// Something voice-like that never repeats: a wandering pitch with two
// partials and syllables, over a little noise.
std::vector<float> speech(std::size_t n, std::uint32_t seed) {
  std::vector<float> v(n);
  std::uint32_t lcg = seed;
  auto rnd = [&] {
    lcg = lcg * 1664525u + 1013904223u;
    return double(lcg >> 8) / double(1u << 24) - 0.5;
  };
  double f = 160, phase = 0, drift = 0;
  for (std::size_t i = 0; i < n; ++i) {
    drift = 0.999 * drift + 0.02 * rnd();
    f = std::clamp(f + drift, 90.0, 300.0);
    phase += 2 * std::numbers::pi * f / 48000.0;
    const double syllable = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4.0 * double(i) / 48000.0 + 0.7 * std::sin(double(i) / 9000.0));
    v[i] = static_cast<float>(syllable * (0.3 * std::sin(phase) + 0.12 * std::sin(3 * phase)) + 0.01 * rnd());
  }
  return v;
}

const std::vector<float>& mic() {
  static const auto v = speech(kFrames * kFrameSamples, 7);
  return v;
}

SendSettings settings(bool denoise = true) {
  SendSettings s;
  s.mode = TalkMode::Always;
  s.noise_suppression = denoise;
  return s;
}

SendContext context() {
  SendContext c;
  c.channel_secured = true;
  return c;
}

// One sender: its frames, encoded and sealed as they go out.
struct Sender {
  VoiceSender path;
  sframe::KeySalt key;
  std::uint64_t kid;
  std::uint64_t ctr = 0;
  std::uint16_t seq = 0;
  bool denoise = true;

  Sender(std::uint32_t leaf, const Bytes& base)
      : path(*VoiceSender::create({32000, 10, true}, -45.0f)), key(sframe::derive(base, leaf * 256u)), kid(leaf * 256u) {}

  // What goes on the wire: the clear voice header, then the SFrame frame.
  std::optional<Bytes> send(std::span<float> frame) {
    auto step = path.process(frame, settings(denoise), context(), {});
    if (!step || !step->packet) return std::nullopt;
    auto sealed = sframe::seal(key, kid, ctr++, *step->packet);
    if (!sealed) return std::nullopt;
    Bytes dgram;
    dgram.reserve(e2e::kVoiceHeaderSize + sealed->size());
    ByteWriter w(dgram);
    e2e::write_voice_header({0, 0, 0, seq++}, w);
    dgram.insert(dgram.end(), sealed->begin(), sealed->end());
    return dgram;
  }
};

const Bytes& base_key() {
  static const Bytes k(32, 0x42);
  return k;
}

void send_path(benchmark::State& state) {
  Sender s(1, base_key());
  std::vector<float> frame(kFrameSamples);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto src = std::span<const float>(mic()).subspan((i++ % kFrames) * kFrameSamples, kFrameSamples);
    std::copy(src.begin(), src.end(), frame.begin());
    auto d = s.send(frame);
    benchmark::DoNotOptimize(d);
  }
}

// The datagrams of n speakers for kFrames frames, made before timing.
struct Room {
  std::vector<std::vector<Bytes>> dgrams;  // [speaker][frame]
  std::vector<sframe::KeySalt> keys;       // the receiver's copies
  explicit Room(int n) {
    for (int k = 0; k < n; ++k) {
      Sender s(std::uint32_t(k + 2), base_key());
      const auto v = speech(kFrames * kFrameSamples, std::uint32_t(100 + k));
      std::vector<float> frame(kFrameSamples);
      std::vector<Bytes> out;
      for (std::size_t f = 0; f < kFrames; ++f) {
        std::copy(v.begin() + std::ptrdiff_t(f * kFrameSamples), v.begin() + std::ptrdiff_t((f + 1) * kFrameSamples), frame.begin());
        out.push_back(*s.send(frame));
      }
      dgrams.push_back(std::move(out));
      keys.push_back(sframe::derive(base_key(), std::uint64_t(k + 2) * 256u));
    }
  }
};

void receive_path(benchmark::State& state, int n) {
  static std::map<int, std::unique_ptr<Room>> rooms;
  auto& room = rooms[n];
  if (!room) room = std::make_unique<Room>(n);
  VoiceReceiver rx;
  MixContext ctx;
  std::uint64_t now = 0;
  std::uint16_t seq = 0;
  std::size_t f = 0;
  for (auto _ : state) {
    for (int k = 0; k < n; ++k) {
      const Bytes& d = room->dgrams[std::size_t(k)][f % kFrames];
      auto opened = sframe::open(room->keys[std::size_t(k)], ByteSpan(d).subspan(e2e::kVoiceHeaderSize));
      if (!opened) return state.SkipWithError("open failed");
      auto r = rx.receive({std::uint32_t(k + 2), seq, false, false, std::move(opened->payload)}, now, {});
      benchmark::DoNotOptimize(r);
    }
    auto mixed = rx.mix_frame(ctx);
    benchmark::DoNotOptimize(mixed);
    ++seq;
    ++f;
    now += 20;
  }
}

// Capture callbacks of 10 ms into the send path, each datagram opened and
// received at once and a frame mixed as the output would ask for it; the
// lag of the output timeline behind the microphone, found by correlation.
struct Delay {
  std::size_t samples = 0;
  std::int32_t lookahead = 0;
};

Delay chain_delay(bool denoise) {
  Sender s(1, base_key());
  s.denoise = denoise;
  sframe::KeySalt rkey = sframe::derive(base_key(), 256);
  VoiceReceiver rx;
  MixContext ctx;
  const auto& in = mic();
  std::vector<float> out(in.size() + 10 * kFrameSamples, 0.0f);
  std::size_t clock = 0;  // samples captured so far
  std::vector<std::vector<float>> chunks;
  auto capture = *chunking_capture(48000, 1, [&](std::vector<float> c) { chunks.push_back(std::move(c)); });
  std::size_t out_at = 0;
  std::uint64_t now = 0;
  for (std::size_t at = 0; at + 480 <= in.size(); at += 480) {
    capture(std::span<const float>(in).subspan(at, 480));
    clock = at + 480;
    for (auto& c : chunks) {
      auto d = s.send(c);
      if (!d) continue;
      auto opened = sframe::open(rkey, ByteSpan(*d).subspan(e2e::kVoiceHeaderSize));
      auto h = e2e::read_voice_header(*d);
      (void)rx.receive({1, h->sequence, false, false, std::move(opened->payload)}, now, {});
      now += 20;
      // The frame is in the playback queue now and plays from this moment on.
      auto m = rx.mix_frame(ctx);
      out_at = std::max(out_at, clock);
      for (std::size_t j = 0; j < kFrameSamples && out_at + j < out.size(); ++j) out[out_at + j] = (*m.samples)[j];
      out_at += kFrameSamples;
    }
    chunks.clear();
  }
  // The lag (0 to 100 ms) at which the output matches the input best.
  std::size_t best = 0;
  double best_c = -1;
  for (std::size_t lag = 0; lag < 4800; ++lag) {
    double c = 0;
    for (std::size_t i = 48000; i < in.size() - 4800; i += 2) c += double(in[i]) * out[i + lag];
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return {best, s.path.encoder().lookahead()};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("send", send_path);
  for (int n : {1, 8, 32}) benchmark::RegisterBenchmark(("receive/" + std::to_string(n)).c_str(), receive_path, n);
  const auto r = korvan::bench::run_benchmarks(argc, argv, 5);

  constexpr double frame_ns = 20e6;
  std::printf("\nCPU per 20 ms frame, as a share of one core (target: 8 speakers under 2 %%)\n");
  for (const char* name : {"send", "receive/1", "receive/8", "receive/32"})
    if (const double t = r.cpu_time(name); t > 0) std::printf("  %-12s %8.1f us  %6.2f %%\n", name, t / 1000.0, 100.0 * t / frame_ns);

  const Delay d = chain_delay(true);
  const Delay raw = chain_delay(false);
  const double bound = 20.0 + d.lookahead / 48.0 + 20.0 * JitterBuffer::target_depth(0);
  std::printf("\nadded delay, capture callback to playback queue: %.2f ms, %.2f ms without noise suppression\n"
              "  (bound: 20 ms + look-ahead %.2f ms + jitter buffer %u frame = %.2f ms)\n",
              d.samples / 48.0, raw.samples / 48.0, d.lookahead / 48.0, JitterBuffer::target_depth(0), bound);
  benchmark::Shutdown();
  return 0;
}
