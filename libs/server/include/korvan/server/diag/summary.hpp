#pragma once
// Period reports: the figures of one session, today or the last day drawn
// from the performance rows and the black box, the conclusions and the
// readable English or Dutch text. Pure functions over copies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvan/server/records/blackbox.hpp"
#include "korvan/server/records/perf.hpp"
#include "korvan/server/records/reports.hpp"

namespace korvan::summary {

using server::records::Period;
using server::records::Report;

struct ReportInput {
  std::string server_name;
  std::vector<server::records::Row> rows;      // oldest first
  std::vector<server::records::Entry> entries;  // oldest first
  std::uint64_t now_ms = 0;
  std::int64_t offset_s = 0;  // local time minus UTC
  bool dutch = false;
};

// "" and "session", "today", "day" and "24h"; case matters.
std::optional<Period> parse_period(std::string_view text);

// (first, one past the last) row of each session: a gap of more than 30
// minutes between two rows starts a new one.
std::vector<std::pair<std::size_t, std::size_t>> sessions(const std::vector<server::records::Row>& rows);

Report build(Period period, const ReportInput& in);

std::string who_nl(std::string_view who);
std::vector<server::records::Conclusion> conclusions(const Report& r, std::int64_t offset_s);
std::string compose_text(const Report& r, std::int64_t offset_s);
std::string chat_text(const Report& r, std::int64_t offset_s);

// No decimals from 10 up or for whole values, else one; ties to even; a
// decimal comma in Dutch.
std::string number_text(float v, bool dutch);
// Kilobits per second as megabits with one decimal.
std::string mbit_text(std::uint32_t kbps, bool dutch);
// "HH:MM" of a Unix ms time in local time.
std::string clock_text(std::uint64_t ms, std::int64_t offset_s);

}  // namespace korvan::summary

namespace korvan::steward {
// The Dutch wording of a reason of the steward's own actions; other texts unchanged.
std::string reason_nl(std::string_view reason);
std::optional<std::string> spam_reason_nl(std::string_view reason);
}  // namespace korvan::steward
