/*
 * Measures the load of the process and keeps a history of it. sample turns running totals into
 * rates by comparing them with the readings left in the PerfMeter by the previous call, and its
 * kbps figures assume 60 seconds between calls. The history is separate: load reads the stored
 * rows, append adds one to file and memory, and rewrite replaces the file with the rows in memory.
 * Rows that reach the age kWeekMs are dropped.
 */
#include "korvan/server/diag/perf.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <spdlog/spdlog.h>

#include "korvan/base/utf8.hpp"
#include "korvan/base/files.hpp"
#include "korvan/server/core/cpus.hpp"

namespace korvan::perf {

using server::records::PerfSample;
using server::records::Row;

ProcessProbe ProcessProbe::system() {
  ProcessProbe p;
  p.clock = korvan::system_clock();
  // Covers the CPU time of all threads together, so on several processors it can grow faster than
  // the clock.
  p.cpu_time = []() -> std::optional<std::chrono::nanoseconds> {
    timespec ts{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return std::nullopt;
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  p.memory_bytes = []() -> std::optional<std::uint64_t> {
    // The figures here are in pages, the second being the resident ones: 2560 pages of 4096 bytes
    // make 10485760 bytes, or 10 MB.
    std::ifstream f("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    if (!(f >> size >> resident)) return std::nullopt;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  };
  p.processors = static_cast<unsigned>(server::usable_cpus());
  return p;
}

void sample(PerfMeter& meter, const std::vector<SessionTraffic>& sessions) {
  PerfSample s;
  auto now = meter.probe.clock->now();
  if (auto cpu = meter.probe.cpu_time()) {
    // The first call has nothing to compare with: it stores the readings and leaves cpu_pct at its
    // default.
    if (meter.last_reading) {
      auto elapsed = now - *meter.last_reading;
      if (elapsed.count() > 0) {
        double used = cpu > meter.last_cpu ? static_cast<double>((*cpu - meter.last_cpu).count()) : 0.0;
        // The share is of all processors together: 30 s of CPU time in 60 s on 4 processors gives
        // 12.5.
        s.cpu_pct = static_cast<float>(used / static_cast<double>(elapsed.count()) /
                                       std::max(1u, meter.probe.processors) * 100.0);
      }
    }
    meter.last_reading = now;
    meter.last_cpu = *cpu;
  }
  s.at_ms = static_cast<std::uint64_t>(meter.probe.clock->unix_ms());
  if (auto mem = meter.probe.memory_bytes(); mem && *mem / 1048576 <= 0xffffffffu)
    s.mem_mb = static_cast<std::uint32_t>(*mem / 1048576);
  std::uint64_t in = 0, out = 0;
  decltype(meter.totals) totals;
  for (auto& t : sessions) {
    auto prev = meter.totals.find(t.session);
    // A session that was absent last time counts with its full totals. For a known one just the
    // growth counts, so 1000 then 4000 adds 3000, and a total that shrank adds 0.
    if (prev == meter.totals.end()) {
      in += t.received;
      out += t.sent;
    } else {
      in += t.received > prev->second.first ? t.received - prev->second.first : 0;
      out += t.sent > prev->second.second ? t.sent - prev->second.second : 0;
    }
    totals[t.session] = {t.received, t.sent};
    s.people.push_back(t.person);
  }
  // The new map holds the present sessions alone, which drops the totals of those that left.
  meter.totals = std::move(totals);
  auto kbps = [](std::uint64_t bytes) {
    // Bits divided by 60000 ms are kilobits per second: 7500000 bytes give 1000. The comparison
    // keeps the multiplication by 8 from overflowing.
    auto v = bytes > UINT64_MAX / 8 ? UINT64_MAX : bytes * 8 / 60000;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xffffffffu));
  };
  s.kbps_in = kbps(in);
  s.kbps_out = kbps(out);
  meter.samples.push_back(std::move(s));
  while (meter.samples.size() > kMeterSamples) meter.samples.pop_front();
}

PerfHistory load(const std::optional<std::filesystem::path>& folder, std::uint64_t now_ms) {
  PerfHistory h;
  if (!folder) return h;
  h.path = *folder / "perf.jsonl";
  auto text = files::read_file(*h.path);
  // The path is already set, so later rows are still written even though the history starts empty.
  if (!text || !valid_utf8(*text)) return h;
  bool dropped = false;
  std::size_t start = 0;
  while (start < text->size()) {
    auto lf = text->find('\n', start);
    auto end = lf == std::string::npos ? text->size() : lf;
    std::string_view line = std::string_view(*text).substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = lf == std::string::npos ? text->size() : lf + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto row = Row::from_json_slice(line);
    // Unreadable rows and those exactly kWeekMs old are dropped, and a single rewrite after the
    // loop takes them out of the file.
    if (!row || row->t + kWeekMs <= now_ms) {
      dropped = true;
      continue;
    }
    h.rows.push_back(std::move(*row));
  }
  if (dropped) rewrite(h);
  return h;
}

void append(PerfHistory& h, Row row) {
  if (row.p.empty()) return;
  if (h.path) {
    auto line = row.write_json() + "\n";
    int fd = ::open(h.path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) files::adopt_folder_owner(fd, h.path->parent_path());
    bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    int err = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) SPDLOG_WARN("writing the performance history failed: {}", std::strerror(err));
  }
  auto t = row.t;
  h.rows.push_back(std::move(row));
  // Age is measured against the new row's time rather than the clock.
  while (!h.rows.empty() && h.rows.front().t + kWeekMs <= t) {
    h.rows.pop_front();
    ++h.dropped;
  }
  // Dropped rows stay in the file until 1440 have gathered, which spares a full rewrite for each
  // one; load skips them meanwhile.
  if (h.dropped > 1439) rewrite(h);
}

void rewrite(PerfHistory& h) {
  // Reset even without a path, so that a history held in memory starts its count over as well.
  h.dropped = 0;
  if (!h.path) return;
  std::string text;
  for (auto& r : h.rows) text += r.write_json() + "\n";
  if (auto r = files::write_atomic(*h.path, text, 0600); !r)
    SPDLOG_WARN("rewriting the performance history failed: {}", r.error().text());
}

}  // namespace korvan::perf
