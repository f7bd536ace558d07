// A problem report being built: its summary, entries, preview and ZIP.
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "korvan/base/unicode.hpp"
#include "korvan/base/zip.hpp"
#include "korvan/net/problem.hpp"

namespace korvan::problem {
namespace {

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Howard Hinnant's days-to-civil conversion.
Civil civil(std::int64_t z) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Takes the first PRETTY_NAME line, without its matching quotes. A file that cannot be opened
// yields no lines and so an empty name.
std::string os_release_name() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=".
    std::string v = line.substr(12);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

}  // namespace

// Takes both clocks at once: the steady one measures a report's age and is not moved by clock
// changes, the wall one supplies printed times. A wall clock before 1970 counts as 0.
Moment Moment::now() {
  auto wall = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return {std::chrono::steady_clock::now(), wall.count() < 0 ? 0 : static_cast<std::uint64_t>(wall.count())};
}

// Splits the time into whole days and seconds of the day. 90061 is day 1 and second 3661, so
// "1970-01-02 01:01:01".
std::string format_utc(std::uint64_t unix_s) {
  auto days = static_cast<std::int64_t>(unix_s / 86400);
  auto sod = unix_s % 86400;
  auto c = civil(days);
  char b[64];
  std::snprintf(b, sizeof b, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                static_cast<unsigned>(sod / 3600), static_cast<unsigned>(sod / 60 % 60), static_cast<unsigned>(sod % 60));
  return b;
}

std::string os_description() {
  // The Windows build reads the registry; here the distribution's name and
  // the kernel's release stand in.
  std::string name = os_release_name();
  utsname u{};
  std::string release = ::uname(&u) == 0 ? u.release : "";
  std::string out = name;
  // The space goes in only when a name precedes it; with neither name nor release the result is
  // "linux".
  if (!release.empty()) out += (out.empty() ? "" : " ") + std::string("(") + release + ")";
  auto trimmed = std::string(trim_white_space(out));
  return trimmed.empty() ? "linux" : trimmed;
}

// Note and details are redacted before they enter the summary, which becomes the report's first
// entry.
ProblemReport ProblemReport::create(std::string_view kind, std::string_view note, std::string_view details, Moment at) {
  ProblemReport r;
  r.kind = std::string(kind);
  r.note = clean_note(note);
  r.created = at.steady;
  std::string summary = "Korvan " + std::string(kVersion) + " (" + r.kind + ")\n" + "Linux: " + os_description() +
                        "\n" + "Made: " + format_utc(at.unix_s) + " UTC\n\n" + "What went wrong:\n" +
                        (r.note.empty() ? std::string("(no description)") : r.note) + "\n\n" + redact(details);
  r.entries.push_back({"overzicht.txt", std::move(summary)});
  return r;
}

// Makes no entries; zip_pack returns no bytes for such a report.
ProblemReport ProblemReport::feedback(std::string_view kind, std::string_view note, Moment at) {
  ProblemReport r;
  r.kind = std::string(kind);
  r.note = clean_note(note);
  r.created = at.steady;
  r.is_feedback = true;
  return r;
}

void ProblemReport::add_entry(std::string name, json::Value value) {
  // Must run before the value becomes text, because it goes by the keys of the JSON tree.
  redact_json(value);
  entries.push_back({std::move(name), json::to_string(value, {false, 2})});
}

void ProblemReport::add_text(std::string name, std::string_view text) {
  entries.push_back({std::move(name), redact(text)});
}

bool ProblemReport::is_fresh(std::chrono::steady_clock::time_point now) const {
  // A creation time later than now counts as fresh; an age of exactly kFresh does not.
  return now < created || now - created < kFresh;
}

// Packs the report just to learn its ZIP size. An oversized report is still shown in full, with
// too_large set by the same comparison that problem_upload refuses on.
json::Value ProblemReport::preview(std::uint64_t unix_s) const {
  auto size = zip_pack(*this, unix_s).size();
  auto files = json::Value::array();
  for (auto& e : entries) {
    auto f = json::Value::object();
    f.set("name", e.name);
    f.set("size", static_cast<std::uint64_t>(e.text.size()));
    f.set("text", e.text);
    files.push(std::move(f));
  }
  auto out = json::Value::object();
  out.set("kind", kind);
  out.set("feedback", is_feedback);
  out.set("note", note);
  out.set("files", std::move(files));
  out.set("zip_size", static_cast<std::uint64_t>(size));
  out.set("too_large", size > kMaxZip);
  return out;
}

json::Value ProblemReport::preview() const { return preview(Moment::now().unix_s); }

// Packs into the two 16-bit DOS fields: hours, minutes and half seconds, then years since 1980,
// month and day. 13:45:30 gives 13 * 2048 + 45 * 32 + 15 = 28079.
std::pair<std::uint16_t, std::uint16_t> dos_time_date(std::uint64_t unix_s) {
  auto c = civil(static_cast<std::int64_t>(unix_s / 86400));
  auto sod = unix_s % 86400;
  // Seven bits hold the year, so it is held to 1980 through 2107; month and day stay as they are.
  std::int64_t year = std::clamp<std::int64_t>(c.year - 1980, 0, 127);
  auto time = static_cast<std::uint16_t>((sod / 3600) * 2048 + (sod / 60 % 60) * 32 + (sod % 60) / 2);
  auto date = static_cast<std::uint16_t>(year * 512 + c.month * 32 + c.day);
  return {time, date};
}

Bytes zip_pack(const ProblemReport& report, std::uint64_t unix_s) {
  // Feedback gives zero bytes, not an empty archive.
  if (report.is_feedback) return {};
  auto [time, date] = dos_time_date(unix_s);
  std::vector<zip::Entry> entries;
  entries.reserve(report.entries.size());
  for (auto& e : report.entries) {
    zip::Entry z;
    z.name = e.name;
    z.data.assign(e.text.begin(), e.text.end());
    z.dos_time = time;
    z.dos_date = date;
    entries.push_back(std::move(z));
  }
  return zip::write(entries);
}

Bytes zip_pack(const ProblemReport& report) { return zip_pack(report, Moment::now().unix_s); }

}  // namespace korvan::problem
