#pragma once
// The live performance meter (a day of minute samples in memory) and the
// seven-day history in perf.jsonl. Callers hold the lock of each.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "korvan/base/clock.hpp"
#include "korvan/server/records/perf.hpp"

namespace korvan::perf {

struct SessionTraffic {
  std::uint32_t session = 0;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  server::records::PersonSample person;
};

// What the process costs; replaced in tests.
struct ProcessProbe {
  // Spans between readings and the samples' times.
  std::shared_ptr<korvan::Clock> clock;
  // CPU time of the process (kernel and user), when it can be read.
  std::function<std::optional<std::chrono::nanoseconds>()> cpu_time;
  std::function<std::optional<std::uint64_t>()> memory_bytes;
  unsigned processors = 1;
  static ProcessProbe system();
};

struct PerfMeter {
  std::deque<server::records::PerfSample> samples;
  std::optional<std::chrono::steady_clock::time_point> last_reading;
  std::chrono::nanoseconds last_cpu{0};
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> totals;
  ProcessProbe probe = ProcessProbe::system();
};

struct PerfHistory {
  std::deque<server::records::Row> rows;
  std::optional<std::filesystem::path> path;
  std::uint64_t dropped = 0;
};

inline constexpr std::size_t kMeterSamples = 1440;
inline constexpr std::uint64_t kWeekMs = 604'800'000;

void sample(PerfMeter& meter, const std::vector<SessionTraffic>& sessions);
PerfHistory load(const std::optional<std::filesystem::path>& folder, std::uint64_t now_ms);
void append(PerfHistory& history, server::records::Row row);
void rewrite(PerfHistory& history);

}  // namespace korvan::perf
