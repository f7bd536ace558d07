#pragma once
// Period reports and their archive reports.json.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/server/records/ai.hpp"
#include "korvan/server/records/common.hpp"
#include "korvan/server/records/perf.hpp"

namespace korvan::server::records {

enum class Period : std::uint8_t { session = 0, today = 1, day = 2 };
std::string_view period_name(Period p);

struct PersonLine {
  std::string name;
  std::uint64_t first_ms = 0;
  std::uint64_t last_ms = 0;
  std::uint32_t minutes = 0;
  std::uint32_t ping_ms = 0;
  float loss_pct = 0;
  float worst_loss_pct = 0;
  std::uint32_t jitter_ms = 0;
  bool relay = false;
  bool operator==(const PersonLine&) const = default;
};

struct EventLine {
  std::uint64_t at_ms = 0;
  std::string kind;  // "kick", "ban", "warn" or "report"
  std::string name;
  std::string by;
  std::string reason;
  bool auto_ = false;  // key "auto"
  bool operator==(const EventLine&) const = default;
};

struct Counts {
  std::uint32_t kicks = 0;
  std::uint32_t bans = 0;
  std::uint32_t reports = 0;
  std::uint32_t warnings = 0;
  std::uint32_t automatic = 0;
  bool operator==(const Counts&) const = default;
};

struct Perf {
  std::optional<float> cpu_avg;
  std::optional<float> cpu_max;
  std::uint64_t cpu_max_ms = 0;
  std::optional<std::uint32_t> mem_max_mb;
  std::uint32_t in_avg = 0;
  std::uint32_t in_max = 0;
  std::uint32_t out_avg = 0;
  std::uint32_t out_max = 0;
  float relay_pct = 0;
  bool operator==(const Perf&) const = default;
};

struct Point {
  std::uint64_t t = 0;
  std::uint32_t n = 0;
  std::optional<float> cpu;
  std::uint32_t loss = 0;  // tenths of a percent
  bool operator==(const Point&) const = default;
  static Value list_to_value(std::span<const Point> points);
};

struct Conclusion {
  std::string level;
  std::string code;
  std::string text;
  bool operator==(const Conclusion&) const = default;
  static Value list_to_value(std::span<const Conclusion> items);
};

struct Report {
  Period period = Period::session;
  bool auto_ = false;  // key "auto"
  std::string server;
  std::string lang;
  std::uint64_t from_ms = 0;
  std::uint64_t to_ms = 0;
  std::uint64_t made_ms = 0;
  bool ongoing = false;
  std::uint32_t minutes = 0;
  std::uint32_t peak = 0;
  std::uint64_t peak_ms = 0;
  std::vector<PersonLine> people;
  Counts counts;
  std::vector<EventLine> events;
  Perf perf;
  std::vector<Point> series;
  std::vector<Conclusion> conclusions;
  std::string text;

  bool operator==(const Report&) const = default;

  // The answer value: 64-bit numbers, members sorted by name.
  Value to_json() const;
  static Value list_to_json(std::span<const Report> reports);
  static expected<Report, server::Error> from_json_str(std::string_view text);
};

struct Archive {
  static constexpr std::size_t kMaxReports = 30;

  std::vector<Report> reports;  // newest first
  std::uint64_t done_session_ms = 0;
  std::int64_t done_day = 0;
  // The file it is kept in; none: never saved.
  std::optional<std::filesystem::path> path;

  bool operator==(const Archive& o) const {
    return reports == o.reports && done_session_ms == o.done_session_ms && done_day == o.done_day;
  }

  // The compact file form.
  std::string to_json_text() const;
  static expected<Archive, json::Error> from_json_str(std::string_view text);

  // Reads reports.json in `folder`. A missing or unreadable file, or one that
  // fails to read, gives an empty archive; a file that is there but fails is
  // first kept as "reports.json.bad" so the next save does not wipe it.
  static Archive load(const std::optional<std::filesystem::path>& folder);
  // Writes through a temporary beside the file and renames it into place; the error text on failure.
  expected<void, server::Error> save() const;
  // Puts a new report in front and keeps the newest 30.
  void add(Report r);
  // Whether an automatic report is due now; a period answered has already
  // moved its marker, so each day or session gets one report at most.
  std::optional<Period> due(const ReportSchedule& schedule, const std::deque<Row>& rows, std::uint64_t now_ms,
                            std::int64_t offset_s);
};

}  // namespace korvan::server::records

KORVAN_RECORD(korvan::server::records::PersonLine)
KORVAN_RECORD(korvan::server::records::EventLine)
KORVAN_RECORD(korvan::server::records::Counts)
KORVAN_RECORD(korvan::server::records::Perf)
KORVAN_RECORD(korvan::server::records::Point)
KORVAN_RECORD(korvan::server::records::Conclusion)
KORVAN_RECORD(korvan::server::records::Report)
KORVAN_RECORD(korvan::server::records::Archive)

namespace korvan::json {
Status read_into(Ctx& c, const Value& v, server::records::Period& out);
inline Value to_value(server::records::Period p, Layout) { return Value(server::records::period_name(p)); }
}  // namespace korvan::json
