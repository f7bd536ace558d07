/*
 * Describes the report types to the JSON code with field tables and keeps finished reports in an
 * archive backed by reports.json. load reads that file, due decides whether an automatic report is
 * wanted and moves a mark, add puts a new report in front, and save writes the whole archive back.
 * The marks sit in the same file as the reports, so a change by due or add outlasts the process
 * once save has run.
 */
#include "korvan/server/records/reports.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "korvan/base/files.hpp"
#include "korvan/server/records/text.hpp"

namespace korvan::server::records {
namespace {
// Indexed by the numeric value of Period, both when writing in period_name and when reading in
// read_into, so the order has to match the enum and a new period needs a name here.
constexpr std::string_view kPeriodNames[] = {"session", "today", "day"};
}
std::string_view period_name(Period p) { return kPeriodNames[static_cast<std::size_t>(p)]; }
}  // namespace korvan::server::records

namespace korvan::json {
using namespace server::records;

Status read_into(Ctx& c, const Value& v, Period& out) {
  std::size_t i = 0;
  auto st = read_variant(c, v, kPeriodNames, i);
  if (!st) return st;
  out = static_cast<Period>(i);
  return {};
}

// In the array form every position is needed.
#define KORVAN_GET(T, ...)                                          \
  const Record<T>& record_of<T>::get() {                            \
    static const Field<T> fields[] = {__VA_ARGS__};                 \
    static const Record<T> rec{#T, fields, false, false};           \
    return rec;                                                     \
  }

// The array form goes by position, so moving a field or inserting one in the middle changes how
// such data is read.
KORVAN_GET(PersonLine, field<&PersonLine::name>("name", Need::required),
           field<&PersonLine::first_ms>("first_ms", Need::required),
           field<&PersonLine::last_ms>("last_ms", Need::required),
           field<&PersonLine::minutes>("minutes", Need::required),
           field<&PersonLine::ping_ms>("ping_ms", Need::required),
           field<&PersonLine::loss_pct>("loss_pct", Need::required),
           field<&PersonLine::worst_loss_pct>("worst_loss_pct", Need::required),
           field<&PersonLine::jitter_ms>("jitter_ms", Need::required),
           field<&PersonLine::relay>("relay", Need::required))

KORVAN_GET(EventLine, field<&EventLine::at_ms>("at_ms", Need::required),
           field<&EventLine::kind>("kind", Need::required), field<&EventLine::name>("name", Need::required),
           field<&EventLine::by>("by", Need::required), field<&EventLine::reason>("reason", Need::required),
           field<&EventLine::auto_>("auto", Need::required))

KORVAN_GET(Counts, field<&Counts::kicks>("kicks", Need::required), field<&Counts::bans>("bans", Need::required),
           field<&Counts::reports>("reports", Need::required),
           field<&Counts::warnings>("warnings", Need::required),
           field<&Counts::automatic>("automatic", Need::required))

KORVAN_GET(Perf, field<&Perf::cpu_avg>("cpu_avg", Need::optional), field<&Perf::cpu_max>("cpu_max", Need::optional),
           field<&Perf::cpu_max_ms>("cpu_max_ms", Need::required),
           field<&Perf::mem_max_mb>("mem_max_mb", Need::optional),
           field<&Perf::in_avg>("in_avg", Need::required), field<&Perf::in_max>("in_max", Need::required),
           field<&Perf::out_avg>("out_avg", Need::required), field<&Perf::out_max>("out_max", Need::required),
           field<&Perf::relay_pct>("relay_pct", Need::required))

KORVAN_GET(Point, field<&Point::t>("t", Need::required), field<&Point::n>("n", Need::required),
           field<&Point::cpu>("cpu", Need::optional), field<&Point::loss>("loss", Need::required))

KORVAN_GET(Conclusion, field<&Conclusion::level>("level", Need::required),
           field<&Conclusion::code>("code", Need::required), field<&Conclusion::text>("text", Need::required))

KORVAN_GET(Report, field<&Report::period>("period", Need::required), field<&Report::auto_>("auto", Need::optional),
           field<&Report::server>("server", Need::required), field<&Report::lang>("lang", Need::required),
           field<&Report::from_ms>("from_ms", Need::required), field<&Report::to_ms>("to_ms", Need::required),
           field<&Report::made_ms>("made_ms", Need::required),
           field<&Report::ongoing>("ongoing", Need::required),
           field<&Report::minutes>("minutes", Need::required), field<&Report::peak>("peak", Need::required),
           field<&Report::peak_ms>("peak_ms", Need::required), field<&Report::people>("people", Need::required),
           field<&Report::counts>("counts", Need::required), field<&Report::events>("events", Need::required),
           field<&Report::perf>("perf", Need::required), field<&Report::series>("series", Need::required),
           field<&Report::conclusions>("conclusions", Need::required),
           field<&Report::text>("text", Need::required))

#undef KORVAN_GET

const Record<Archive>& record_of<Archive>::get() {
  // path is not in the table, so it stays out of the file and load has to set it after reading.
  static const Field<Archive> fields[] = {
      field<&Archive::reports>("reports", Need::required),
      field<&Archive::done_session_ms>("done_session_ms", Need::optional),
      field<&Archive::done_day>("done_day", Need::optional),
  };
  // The two marks may be left off the end of the array form.
  static const Record<Archive> rec{"Archive", fields};
  return rec;
}
}  // namespace korvan::json

namespace korvan::server::records {

Value Point::list_to_value(std::span<const Point> points) { return json::list_value(points, Layout::answer); }
Value Conclusion::list_to_value(std::span<const Conclusion> items) { return json::list_value(items, Layout::answer); }

Value Report::to_json() const { return json::to_value(*this, Layout::answer); }

Value Report::list_to_json(std::span<const Report> reports) { return json::list_value(reports, Layout::answer); }

expected<Report, server::Error> Report::from_json_str(std::string_view text) { return read_text_as<Report>(text); }

std::string Archive::to_json_text() const { return json::compact(json::to_value(*this, Layout::file)); }

expected<Archive, json::Error> Archive::from_json_str(std::string_view text) {
  return json::read_text<Archive>(text);
}

// Gives an archive in any case, an empty one if there is no folder or no usable file. path is set
// before reading starts, so an empty archive can still be saved later.
Archive Archive::load(const std::optional<std::filesystem::path>& folder) {
  Archive empty;
  if (!folder) return empty;
  empty.path = *folder / "reports.json";
  // Keep a file that is there but cannot be used, instead of overwriting it at the next save.
  auto text = files::read_file(*empty.path);
  if (!text) {
    if (text.error().kind != files::Error::Kind::missing) (void)files::keep_bad(*empty.path);
    return empty;
  }
  auto read = from_json_str(*text);
  if (!read) {
    (void)files::keep_bad(*empty.path);
    return empty;
  }
  // Without this the loaded archive would have no path, and save would report success without
  // writing.
  read->path = empty.path;
  return std::move(*read);
}

// No path means an archive held in memory, and that counts as success.
expected<void, server::Error> Archive::save() const {
  if (!path) return {};
  if (auto w = files::write_atomic(*path, to_json_text()); !w)
    return unexpected(server::Error::file(w.error().path, w.error().code));
  return {};
}

// Decides and marks in one step: a returned period is already recorded as done, so asking again
// gives nothing until the next day or session. Daily mode ignores rows, session mode ignores
// offset_s, and any other mode gives nothing.
std::optional<Period> Archive::due(const ReportSchedule& schedule, const std::deque<Row>& rows, std::uint64_t now_ms,
                                   std::int64_t offset_s) {
  if (schedule.mode == "daily") {
    std::int64_t s = static_cast<std::int64_t>(now_ms / 1000) + offset_s;
    // The remainder of a negative number is negative in C++, so a day is added and the remainder
    // taken again. For s = -60 this gives 86340 seconds, which is minute 1439 or 23:59.
    std::int64_t minute = ((s % 86400) + 86400) % 86400 / 60;
    // 540 is 09:00, used when the set time cannot be parsed.
    std::int64_t set = schedule::parse_time_of_day(schedule.time).value_or(540);
    if (set > minute) return std::nullopt;
    // Rounds down, where plain division rounds toward zero: s = -60 belongs to day -1, not day 0.
    std::int64_t day = s / 86400 - ((s % 86400 != 0 && s < 0) ? 1 : 0);
    if (day <= done_day) return std::nullopt;
    done_day = day;
    return Period::day;
  }
  if (schedule.mode == "session") {
    if (rows.empty()) return std::nullopt;
    std::uint64_t last = rows.back().t;
    // A last row ahead of the clock counts as no gap; unsigned subtraction would wrap to a huge
    // one.
    std::uint64_t gap = now_ms > last ? now_ms - last : 0;
    // Between 30 minutes and 6 hours after the last minute of play.
    if (gap < 1'800'000 || gap >= 21'600'000 || last <= done_session_ms) return std::nullopt;
    // The session is known by the time of its last row, so another report needs a newer row. With
    // the last row at 10:00, the first call from 10:30 up to just before 16:00 gets the report.
    done_session_ms = last;
    return Period::session;
  }
  return std::nullopt;
}

void Archive::add(Report r) {
  reports.insert(reports.begin(), std::move(r));
  // The newest report is at the front, so cutting the end drops the oldest.
  if (reports.size() > kMaxReports) reports.resize(kMaxReports);
}

}  // namespace korvan::server::records
