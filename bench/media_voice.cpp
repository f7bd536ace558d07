// The per-frame costs of the voice path, each against the Opus encode of one
// 20 ms frame at 32 kbit/s in the same run (the floor of the send path).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "ratio.hpp"
#include "korvan/media/capture_resampler.hpp"
#include "korvan/media/denoiser.hpp"
#include "korvan/media/jitter_buffer.hpp"
#include "korvan/media/opus.hpp"

namespace {

using namespace korvan;
using namespace korvan::media;

// 50 frames of 20 ms make the one second of sound that the loops below go round.
constexpr int kFrames = 50;

// One second of something voice-like: two partials with a slow vibrato over a little noise.
std::vector<float> voice(double rate, std::size_t n) {
  // The generator starts from a fixed seed and wraps at 32 bits, so the same rate and length give
  // the same samples.
  std::vector<float> v(n);
  std::uint32_t lcg = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    const double f = 180.0 + 20.0 * std::sin(2 * std::numbers::pi * 3 * t);
    lcg = lcg * 1664525u + 1013904223u;
    // lcg >> 8 leaves 24 bits, which the division maps to [0, 1). After the shift by 0.5 and the
    // factor 0.02 the noise lies within 0.01 of zero, and the sum stays below 0.42 in size.
    v[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * f * t) + 0.1 * std::sin(2 * std::numbers::pi * 3 * f * t) +
                              0.02 * (double(lcg >> 8) / double(1u << 24) - 0.5));
  }
  return v;
}

// The samples live in a static, so the spans that frame() returns stay valid after the call.
const std::vector<float>& second_48k() {
  static const auto v = voice(48000, kFrames * kFrameSamples);
  return v;
}

// The index wraps: frame 50 is frame 0 again, so callers can count up without looking at the
// length.
std::span<const float> frame(int i) {
  return std::span<const float>(second_48k()).subspan(std::size_t(i % kFrames) * kFrameSamples, kFrameSamples);
}

std::vector<Bytes> packets(std::int32_t bitrate, std::int32_t loss) {
  auto enc = Encoder::create({bitrate, loss, true});
  std::vector<Bytes> out;
  for (int i = 0; i < kFrames; ++i) out.push_back(*enc->encode(frame(i)));
  return out;
}

// One encoder serves the whole run, so its state carries over from frame to frame as in a live
// stream.
void encode(benchmark::State& s, std::int32_t bitrate, std::int32_t loss) {
  auto enc = Encoder::create({bitrate, loss, true});
  if (!enc) return s.SkipWithError(enc.error().text().c_str());
  int i = 0;
  for (auto _ : s) {
    auto p = enc->encode(frame(i++));
    benchmark::DoNotOptimize(p);
  }
}

void decode(benchmark::State& s, bool fec) {
  // Encoded before the loop, so the timing covers decoding alone. Both fec settings get packets
  // made with the same parameters.
  const auto in = packets(32000, 10);
  auto dec = Decoder::create();
  if (!dec) return s.SkipWithError(dec.error().text().c_str());
  int i = 0;
  for (auto _ : s) {
    auto out = dec->decode(in[std::size_t(i++ % kFrames)], fec);
    benchmark::DoNotOptimize(out);
  }
}

void denoise(benchmark::State& s) {
  Denoiser d;
  std::vector<float> buf(kFrameSamples);
  int i = 0;
  for (auto _ : s) {
    const auto f = frame(i++);
    // frame() is a read-only view of the shared samples, so the denoiser gets a copy to overwrite.
    // The copy is part of the measured time.
    std::copy(f.begin(), f.end(), buf.begin());
    d.process(buf);
    benchmark::DoNotOptimize(buf.data());
  }
}

void resample(benchmark::State& s) {
  // 20 ms of a 44.1 kHz microphone per iteration.
  static const auto in = voice(44100, 44100);
  auto r = CaptureResampler::create(44100, 1);
  if (!r) return s.SkipWithError(r.error().text().c_str());
  std::size_t at = 0;
  for (auto _ : s) {
    auto chunks = r->process(std::span<const float>(in).subspan(at, 882));
    benchmark::DoNotOptimize(chunks);
    // 882 samples are 20 ms at 44.1 kHz. The modulus is 44100 - 882 + 1 = 43219, so the largest
    // offset is 43218 and its chunk ends exactly at 44100. The next offset is 44100 % 43219 = 881.
    at = (at + 882) % (in.size() - 882 + 1);
  }
}

// The easy case of one packet in and one out per 20 ms step, in order and without loss. seq wraps
// from 65535 to 0, which moves the packet index from 35 to 0.
void jitter_cycle(benchmark::State& s) {
  const auto in = packets(32000, 10);
  JitterBuffer jb;
  std::uint16_t seq = 0;
  std::uint64_t now = 0;
  for (auto _ : s) {
    jb.push(seq, in[seq % kFrames], now);
    auto p = jb.pop();
    benchmark::DoNotOptimize(p);
    ++seq;
    now += 20;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("encode/32k", encode, 32000, 10);
  benchmark::RegisterBenchmark("encode/12k", encode, 12000, 25);
  benchmark::RegisterBenchmark("decode", decode, false);
  benchmark::RegisterBenchmark("decode/fec", decode, true);
  benchmark::RegisterBenchmark("denoise", denoise);
  benchmark::RegisterBenchmark("resample/44k1", resample);
  benchmark::RegisterBenchmark("jitter/push_pop", jitter_cycle);

  const auto reporter = korvan::bench::run_benchmarks(argc, argv, 5);

  const double floor = reporter.time("encode/32k");
  // Without a positive floor there is nothing to divide by, so the table is left out.
  if (floor <= 0) return 0;
  std::printf("\nper 20 ms frame, against one Opus encode at 32 kbit/s (%.1f us)\n", floor / 1000.0);
  for (const char* name : {"encode/12k", "decode", "decode/fec", "denoise", "resample/44k1", "jitter/push_pop"}) {
    // Benchmarks with no positive time are skipped instead of being printed as zero.
    if (const double t = reporter.time(name); t > 0) std::printf("  %-16s %.4f\n", name, t / floor);
  }
  return 0;
}
