#pragma once
// The measurement's numbers, and the report and verdict made of them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::cli::measure {

struct MeasureTotals {
  std::uint64_t beeps_sent = 0;
  std::vector<double> chain_delays;    // ms, in detection order
  std::vector<double> speaker_delays;  // ms, in detection order
  std::uint64_t underruns = 0;
  std::vector<std::uint64_t> pings;  // ms
  std::uint64_t played = 0, recovered = 0, lost = 0, too_late = 0;
  std::uint32_t jitter = 0;  // 1/16 ms
  // The encoder's look-ahead: part of the least delay the chain can have.
  double lookahead_ms = 0;
  // Pings sent, so that a lost pong shows.
  std::uint64_t pings_sent = 0;
  // Set when the server's key was not pinned: the fingerprint that was
  // trusted on first contact for this run only.
  std::optional<std::string> first_contact;
};

inline constexpr double kDeviceAllowanceMs = 15.0;
inline constexpr double kLanLimitMs = 50.0;
inline constexpr double kInternetLimitMs = 100.0;

struct Summary {
  double min, median, p95, max;
};
// NaN four times for an empty list.
Summary summarize(std::vector<double> values);
// The upper middle value; the list must not be empty.
std::uint64_t ping_median(std::vector<std::uint64_t> pings);

// Every line of the report, the verdict last.
std::string report_text(const MeasureTotals& totals);
void report(const MeasureTotals& totals);

// Before the beeps begin: who else in the measured channel hears them.
std::string audience_text(std::uint32_t channel, std::string_view name, const std::vector<std::string>& others);

}  // namespace korvan::cli::measure
