/*
 * Reads and writes the AI participant's settings as JSON, together with the provider kind, the
 * automatic tasks and the report schedule. Field tables describe the records, and a hand-written
 * read_into handles the provider kind. Text goes through json::read_text and already parsed values
 * through a content reader, and failures come back as json::Error. Reading applies no limits or
 * fallbacks of its own to the settings; the separate normalize methods do that. Output has two
 * layouts, one for answers and one for the settings file.
 */
#include "korvan/server/records/ai.hpp"

namespace korvan::server::records {
namespace {
// The position in this array is the numeric value of the ProviderKind: 0 is "anthropic" and 1 is
// "openai". Reordering either the names or the enumerators changes which provider a name stands
// for.
constexpr std::string_view kKindNames[] = {"anthropic", "openai"};
}

namespace provider_kind {

// Indexes the array directly, so k has to be 0 or 1.
std::string_view name(ProviderKind k) { return kKindNames[static_cast<std::size_t>(k)]; }

// The comparison is exact, case included: "openai" matches at i = 1 and becomes ProviderKind 1,
// while "OpenAI" ends in the unknown-variant error, which is built from the list of known names.
expected<ProviderKind, server::Error> from_name(std::string_view text) {
  // The bound 2 has to stay equal to the length of kKindNames.
  for (std::size_t i = 0; i < 2; ++i)
    if (kKindNames[i] == text) return static_cast<ProviderKind>(i);
  return unexpected(server::Error::record({json::unknown_variant(text, kKindNames), 0, 0}));
}

// An enum has no field table, so read_text gets a starting value and a reader here, unlike the
// records below.
expected<ProviderKind, json::Error> from_json_str(std::string_view text) {
  return json::read_text(text, ProviderKind::anthropic,
                         [](Ctx& c, const Value& v, ProviderKind& out) { return json::read_into(c, v, out); });
}

expected<ProviderKind, json::Error> from_content(const Value& v) {
  Ctx c(Form::content);
  ProviderKind out{};
  auto st = json::read_into(c, v, out);
  KORVAN_TRY(st);
  return out;
}

}  // namespace provider_kind
}  // namespace korvan::server::records

namespace korvan::json {
using namespace server::records;

Status read_into(Ctx& c, const Value& v, ProviderKind& out) {
  std::size_t i = 0;
  auto st = read_variant(c, v, kKindNames, i, /*numbers=*/true);
  // On failure this returns before out is assigned, so the caller's value stays as it was.
  if (!st) return st;
  out = static_cast<ProviderKind>(i);
  return {};
}

// Every key is Need::optional, so a text that names only some of them is still accepted.
const Record<Auto>& record_of<Auto>::get() {
  static const Field<Auto> fields[] = {
      field<&Auto::doorman>("doorman", Need::optional),
      field<&Auto::doorman_role>("doorman_role", Need::optional),
      field<&Auto::doorman_greeting>("doorman_greeting", Need::optional),
      field<&Auto::doorman_raid>("doorman_raid", Need::optional),
      field<&Auto::spam>("spam", Need::optional),
      field<&Auto::spam_burst>("spam_burst", Need::optional),
      field<&Auto::spam_repeat>("spam_repeat", Need::optional),
      field<&Auto::spam_links>("spam_links", Need::optional),
      field<&Auto::spam_images>("spam_images", Need::optional),
      field<&Auto::spam_mentions>("spam_mentions", Need::optional),
      field<&Auto::reports>("reports", Need::optional),
      field<&Auto::afk>("afk", Need::optional),
      field<&Auto::afk_minutes>("afk_minutes", Need::optional),
      field<&Auto::afk_channel>("afk_channel", Need::optional),
  };
  static const Record<Auto> rec{"Auto", fields};
  return rec;
}

const Record<ReportSchedule>& record_of<ReportSchedule>::get() {
  static const Field<ReportSchedule> fields[] = {
      field<&ReportSchedule::mode>("mode", Need::optional),
      field<&ReportSchedule::time>("time", Need::optional),
  };
  static const Record<ReportSchedule> rec{"ReportSchedule", fields};
  return rec;
}

// The member is called auto_ because auto is a C++ keyword; the JSON key is still "auto".
const Record<AiSettings>& record_of<AiSettings>::get() {
  static const Field<AiSettings> fields[] = {
      field<&AiSettings::enabled>("enabled", Need::optional),
      field<&AiSettings::name>("name", Need::optional),
      field<&AiSettings::kind>("kind", Need::optional),
      field<&AiSettings::url>("url", Need::optional),
      field<&AiSettings::model>("model", Need::optional),
      field<&AiSettings::channels>("channels", Need::optional),
      field<&AiSettings::per_user_daily>("per_user_daily", Need::optional),
      field<&AiSettings::boss_daily>("boss_daily", Need::optional),
      field<&AiSettings::server_daily>("server_daily", Need::optional),
      field<&AiSettings::min_rank>("min_rank", Need::optional),
      field<&AiSettings::language>("language", Need::optional),
      field<&AiSettings::instructions>("instructions", Need::optional),
      field<&AiSettings::color>("color", Need::optional),
      field<&AiSettings::rights>("rights", Need::optional),
      field<&AiSettings::web_search>("web_search", Need::optional),
      field<&AiSettings::auto_>("auto", Need::optional),
      field<&AiSettings::report>("report", Need::optional),
  };
  static const Record<AiSettings> rec{"AiSettings", fields};
  return rec;
}
}  // namespace korvan::json

namespace korvan::server::records {
namespace {

template <class T>
expected<T, json::Error> content(const Value& v) {
  return json::read_content<T>(v);
}

}  // namespace

Value AiSettings::to_json() const { return json::to_value(*this, Layout::answer); }
// This is the text that save puts in ai.json and that load reads back through from_json_str, so
// the file layout has to stay readable with the same table.
std::string AiSettings::to_file_text() const { return json::pretty(json::to_value(*this, Layout::file)); }

expected<AiSettings, json::Error> AiSettings::from_json_str(std::string_view text) {
  // The file form takes the kind only as text or as a one-key object with null.
  auto r = json::read_text<AiSettings>(text);
  return r;
}
expected<AiSettings, json::Error> AiSettings::from_content(const Value& v) { return content<AiSettings>(v); }
expected<Auto, json::Error> Auto::from_json_str(std::string_view text) { return json::read_text<Auto>(text); }
expected<Auto, json::Error> Auto::from_content(const Value& v) { return content<Auto>(v); }
expected<ReportSchedule, json::Error> ReportSchedule::from_json_str(std::string_view text) {
  return json::read_text<ReportSchedule>(text);
}
expected<ReportSchedule, json::Error> ReportSchedule::from_content(const Value& v) {
  return content<ReportSchedule>(v);
}

}  // namespace korvan::server::records
