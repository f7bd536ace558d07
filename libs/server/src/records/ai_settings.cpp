// Loading and cleaning of the AI participant's settings. The record and its
// reader are in records/ai.cpp; this is what the steward's users apply to it.
#include <algorithm>

#include "korvan/base/unicode.hpp"
#include "korvan/server/records/text.hpp"
#include "korvan/server/records/ai.hpp"
#include "korvan/base/files.hpp"

namespace korvan::server::records {
namespace {

constexpr std::size_t kNameChars = 24;

// Bytes of multi-byte characters fall outside each of these ranges, whether char is signed or not.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Bytes of multi-byte characters are never ASCII, so walking bytes drops
// whole non-ASCII characters.
std::string clean_name(std::string_view given, const std::string& fallback) {
  // "AI helper!" becomes "AIhelper". Only ASCII gets in, so size() counts characters as well as
  // bytes, and a name such as "!!" ends up empty and gives the fallback.
  std::string out;
  for (char c : given) {
    if (!name_char(c)) continue;
    out += c;
    if (out.size() == kNameChars) break;
  }
  return out.empty() ? fallback : out;
}

// Trims before cutting, so leading blanks don't use up the limit.
std::string trimmed_cut(std::string_view s, std::size_t n) { return truncate_chars(trim_white_space(s), n); }

void sort_unique(std::vector<std::string>& v) {
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// A file that can't be read and one that can't be parsed both give defaults(), so the caller can't
// tell them apart. Parsed values are returned without a call to normalize.
AiSettings AiSettings::load(const std::filesystem::path& data_folder) {
  auto bytes = files::read_file(data_folder / "ai.json");
  if (!bytes) return defaults();
  auto read = from_json_str(*bytes);
  return read ? std::move(*read) : defaults();
}

expected<void, server::Error> AiSettings::save(const std::filesystem::path& data_folder) const {
  auto written = files::write_atomic(data_folder / "ai.json", to_file_text());
  if (!written) return unexpected(server::Error::file(written.error().text()));
  return {};
}

// Replaces bad values instead of refusing them, so there is no error to return: min_rank 7 becomes
// 3, and language "de" becomes "nl".
AiSettings AiSettings::normalize(AiSettings s) {
  const AiSettings d = defaults();
  s.name = clean_name(s.name, d.name);
  s.url = trimmed_cut(s.url, 200);
  s.model = trimmed_cut(s.model, 100);
  s.instructions = truncate_chars(s.instructions, 2000);
  s.min_rank = std::min(s.min_rank, 3u);
  s.language = s.language == "en" ? "en" : "nl";
  sort_unique(s.channels);
  if (!roles::valid_color(s.color)) s.color = d.color;
  std::erase_if(s.rights, [](const std::string& r) { return !ai::is_right_name(r); });
  sort_unique(s.rights);
  s.auto_ = Auto::normalize(std::move(s.auto_));
  s.report = ReportSchedule::normalize(std::move(s.report));
  return s;
}

Auto Auto::normalize(Auto a) {
  a.doorman_role = a.doorman_role == 0 ? 0 : 1;
  a.doorman_greeting = truncate_chars(a.doorman_greeting, 1000);
  // The lower bounds keep these counts above zero: spam_burst 0 becomes 3, and 80 becomes 50.
  a.doorman_raid = std::clamp(a.doorman_raid, 1u, 100u);
  a.spam_burst = std::clamp(a.spam_burst, 3u, 50u);
  a.spam_repeat = std::clamp(a.spam_repeat, 2u, 20u);
  a.spam_links = std::clamp(a.spam_links, 1u, 50u);
  a.spam_images = std::clamp(a.spam_images, 1u, 50u);
  a.spam_mentions = std::clamp(a.spam_mentions, 2u, 50u);
  // The upper bound of 1440 minutes is one day.
  a.afk_minutes = std::clamp(a.afk_minutes, 1u, 1440u);
  a.afk_channel = trimmed_cut(a.afk_channel, 200);
  return a;
}

ReportSchedule ReportSchedule::normalize(ReportSchedule r) {
  if (r.mode != "session" && r.mode != "daily" && r.mode != "off") r.mode = "off";
  // A valid time stays as written, blanks and missing zeros included.
  if (!schedule::parse_time_of_day(r.time)) r.time = ReportSchedule{}.time;
  return r;
}

}  // namespace korvan::server::records

namespace korvan::ai {

bool is_right_name(std::string_view name) {
  for (const proto::RightName& e : proto::kRightTable)
    if (e.name == name) return e.right != proto::Right::administer;
  return false;
}

}  // namespace korvan::ai
