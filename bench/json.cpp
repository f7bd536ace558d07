// Reading and writing a 1 MiB array of black-box lines, against nlohmann-json
// parsing (and dumping) the same text in the same run. Target: our record
// reader no slower than nlohmann's DOM parse (read ratio <= 1.0).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "korvan/base/json_read.hpp"
#include "korvan/server/records/blackbox.hpp"
#include "ratio.hpp"

namespace {

using namespace korvan;
using server::records::Entry;

// Entries are added until their JSON reaches 1 MiB (1 << 20 bytes). The + 1 stands for the
// separator an entry costs in the array, so the finished text lands just past that size.
std::vector<Entry> make_entries() {
  std::vector<Entry> out;
  std::size_t bytes = 0;
  for (std::uint64_t n = 1; bytes < (1u << 20); ++n) {
    Entry e;
    e.n = n;
    e.at_ms = 1700000000000 + n * 1000;
    // The line's content depends on n alone: n = 3, 6, 9 get the automatic author, odd n get
    // channel.create. The input is therefore the same in each run.
    e.who = n % 3 ? "Boss (1a2b3c4d)" : "K-AI (automatic)";
    e.action = n % 2 ? "channel.create" : "user.kick";
    // Raw UTF-8 bytes here, and quotes and a tab in the reason below, make both libraries handle
    // multi-byte characters and escapes as well as plain ASCII.
    e.detail.set("name", json::Value("Game night \xc3\xa9 #" + std::to_string(n)));
    e.detail.set("reason", json::Value("spam \"links\"\tagain"));
    e.detail.set("session", json::Value(n * 7));
    e.detail.set("ids", json::Value(json::Array{json::Value(1), json::Value(2), json::Value(n)}));
    e.prev = std::string(64, 'a');
    e.hash = std::string(64, 'b');
    e.sig = std::string(128, 'c');
    bytes += e.write_json().size() + 1;
    // The move comes last because the size above must be taken while e still holds its strings.
    out.push_back(std::move(e));
  }
  return out;
}

// The initialiser fills entries before the constructor body runs, and the body relies on that to
// serialise them into text.
struct Fixture {
  std::vector<Entry> entries = make_entries();
  std::string text;
  Fixture() {
    text.push_back('[');
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) text.push_back(',');
      entries[i].write_json(text);
    }
    text.push_back(']');
  }
};
// Built on the first call and then shared. The benchmarks fetch it before their timed loops, so
// building it is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_OursRead(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = json::read_text(f.text, std::vector<Entry>{}, [](json::Ctx& c, const json::Value& v, std::vector<Entry>& out) {
      return json::read_into(c, v, out);
    });
    // Compares the number of entries, not their fields, so a failed or short read is reported
    // instead of being timed as a fast one.
    if (!r || r->size() != f.entries.size()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_OursRead)->Unit(benchmark::kMillisecond);

void BM_OursParseOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(f.text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_OursParseOnly)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(f.text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_OursWrite(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::string out;
    // Reserving the known size keeps the growth of the string out of the measurement.
    out.reserve(f.text.size());
    out.push_back('[');
    for (std::size_t i = 0; i < f.entries.size(); ++i) {
      if (i) out.push_back(',');
      f.entries[i].write_json(out);
    }
    out.push_back(']');
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_OursWrite)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  auto& f = fixture();
  // Parsed once outside the loop, so the loop times dump() alone.
  auto dom = nlohmann::json::parse(f.text);
  for (auto _ : state) benchmark::DoNotOptimize(dom.dump());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  auto r = korvan::bench::run_benchmarks(argc, argv, 5);
  std::printf("text: %zu bytes, %zu black-box lines\n", fixture().text.size(), fixture().entries.size());
  // The names must match the functions registered with BENCHMARK above. The target is printed, not
  // enforced: the exit status is 0 whatever the ratio.
  std::printf("read ours / nlohmann parse: %.2f (target <= 1.0)\n", r.ratio("BM_OursRead", "BM_NlohmannParse"));
  std::printf("parse only ours / nlohmann parse: %.2f\n", r.ratio("BM_OursParseOnly", "BM_NlohmannParse"));
  std::printf("write ours / nlohmann dump: %.2f\n", r.ratio("BM_OursWrite", "BM_NlohmannDump"));
  return 0;
}
