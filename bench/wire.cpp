// Our wire codec against protoc's generated code, in the same run.
// Prints ours/protoc for each case (target: encoding at most 1.0) and the
// allocations of one encoded frame (target: 1).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "korvan.pb.h"
#include "korvan/proto/control.hpp"
#include "ratio.hpp"

// Times encoding and decoding of the same sample envelopes by both codecs, then divides the paired
// CPU times. The samples are built once, on first use: our encoder's bytes become the input of
// both decoders, and protoc's object is parsed from them, so the two sides work on equal content.
// The registered names tie the steps together, since the ratios are looked up by the same spelling
// after the run. This counter is shared by the replaced global operator new and the encode case,
// which reads it before and after one frame.
static std::atomic<long> g_allocations{0};
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so a request for zero
  // bytes asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace korvan;
using proto::Envelope;

Envelope channel_tree() {
  proto::ChannelTree t;
  for (uint32_t i = 1; i <= 256; ++i) {
    proto::Channel c;
    c.id = i;
    // Channel 1 is the root; the others hang under channels 1 to 16, e.g. 16 under 1 and 17 under
    // 2.
    c.parent = i == 1 ? 0 : 1 + (i % 16);
    c.name = "Channel " + std::to_string(i);
    c.topic = i % 3 ? "" : "Tonight: the final round";
    c.order = i;
    c.allow_links = c.allow_images = true;
    if (i % 7 == 0) c.allowed_roles = {1, 2, 300};
    t.channels.push_back(std::move(c));
  }
  for (uint32_t i = 1; i <= 500; ++i) {
    proto::UserState u;
    u.session = i * 3;
    // Stays within the 256 channels: user 255 lands in channel 256 and user 256 wraps to channel
    // 1.
    u.channel = 1 + i % 256;
    u.display_name = "player-" + std::to_string(i);
    u.identity_key = Bytes(32, static_cast<std::uint8_t>(i));
    u.role = i % 4;
    u.self_mute = i % 5 == 0;
    u.custom_roles = {i % 4};
    if (i % 10 == 0) u.medals.push_back({i, "MVP", "trophy", "LAN 2026", 1765000000000ull, "Admin"});
    u.seat = i;
    t.users.push_back(std::move(u));
  }
  return Envelope::of(std::move(t), 7);
}

Envelope mls() { return Envelope::of(proto::Mls{5, Bytes(1024, 0xAB), 42}, 9); }
Envelope ping() { return Envelope::of(proto::Ping{123456789, 0}, 3); }

struct Case {
  const char* name;
  Envelope ours;
  std::string bytes;
  korvan::v0::Envelope theirs;
};

// The map is built inside the first benchmark's call, ahead of its timed loop, so the setup is not
// measured. An unknown name makes at() throw.
std::map<std::string, Case>& cases() {
  static std::map<std::string, Case> all = [] {
    std::map<std::string, Case> m;
    for (auto [name, env] : {std::pair{"tree", channel_tree()}, std::pair{"mls", mls()}, std::pair{"ping", ping()}}) {
      Bytes b;
      env.encode(b);
      Case c{name, env, std::string(b.begin(), b.end()), {}};
      c.theirs.ParseFromString(c.bytes);
      m.emplace(name, std::move(c));
    }
    return m;
  }();
  return all;
}

// Both sides write into one buffer that the sender keeps from frame to frame.
void ours_encode(benchmark::State& s, const char* name) {
  const Case& c = cases().at(name);
  Bytes frame;
  for (auto _ : s) {
    frame.clear();
    benchmark::DoNotOptimize(control::encode_frame_into(c.ours, frame));
    benchmark::DoNotOptimize(frame.data());
  }
  // Counted on one fresh frame outside the loop, where the reused buffer would hide the
  // allocation. The right side of the assignment is evaluated first, so the counter entry's own
  // allocations stay out of the number.
  const long before = g_allocations.load();
  auto fresh = control::encode_frame(c.ours);
  s.counters["allocs_per_frame"] = static_cast<double>(g_allocations.load() - before);
  // Both codecs report throughput over the envelope's encoded size, which keeps their rates
  // comparable.
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * c.bytes.size()));
}

void protoc_encode(benchmark::State& s, const char* name) {
  const Case& c = cases().at(name);
  std::string out;
  for (auto _ : s) {
    benchmark::DoNotOptimize(c.theirs.SerializeToString(&out));
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * c.bytes.size()));
}

void ours_decode(benchmark::State& s, const char* name) {
  const Case& c = cases().at(name);
  for (auto _ : s) {
    auto env = Envelope::decode(as_bytes(c.bytes));
    benchmark::DoNotOptimize(env);
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * c.bytes.size()));
}

void protoc_decode(benchmark::State& s, const char* name) {
  const Case& c = cases().at(name);
  for (auto _ : s) {
    // Constructed and destroyed within each iteration, as our decoder's result is, so both sides
    // pay for building the message.
    korvan::v0::Envelope e;
    e.ParseFromArray(c.bytes.data(), static_cast<int>(c.bytes.size()));
    benchmark::DoNotOptimize(e);
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * c.bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"tree", "mls", "ping"}) {
    for (const char* op : {"encode", "decode"}) {
      const bool enc = std::string(op) == "encode";
      benchmark::RegisterBenchmark((std::string("ours/") + op + "/" + name).c_str(),
                                   enc ? ours_encode : ours_decode, name);
      benchmark::RegisterBenchmark((std::string("protoc/") + op + "/" + name).c_str(),
                                   enc ? protoc_encode : protoc_decode, name);
    }
  }
  const auto reporter = korvan::bench::run_benchmarks(argc, argv, 7);

  // In CPU time, which a busy machine's waits for a core do not inflate.
  std::printf("\nratio ours/protoc in CPU time (target: encode at most 1.0)\n");
  for (const char* name : {"tree", "mls", "ping"}) {
    for (const char* op : {"encode", "decode"}) {
      const std::string tail = std::string(op) + "/" + name;
      // A pair without a positive ratio prints no line.
      if (const double r = reporter.cpu_ratio("ours/" + tail, "protoc/" + tail); r > 0)
        std::printf("  %-14s %.2f\n", tail.c_str(), r);
    }
  }
  return 0;
}
