#pragma once
// The AI participant's settings (ai.json, and the "settings" of "ai.set").
// Reading checks shape and types only; ranges are the steward's to enforce
// (load and normalize are in src/records/ai_settings.cpp).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/server/records/common.hpp"

namespace korvan::ai {
// Which right names the AI participant may be given: every right of the
// fixed table except "administer"; exact, case-sensitive.
bool is_right_name(std::string_view name);
}  // namespace korvan::ai

namespace korvan::server::records {

enum class ProviderKind : std::uint8_t { anthropic = 0, openai = 1 };

namespace provider_kind {
std::string_view name(ProviderKind k);
expected<ProviderKind, server::Error> from_name(std::string_view text);
// File form: the text, or {"anthropic": null}. Content form also takes 0 and
// 1 and the one-key object whose value is an empty object.
expected<ProviderKind, json::Error> from_json_str(std::string_view text);
expected<ProviderKind, json::Error> from_content(const Value& v);
}  // namespace provider_kind

struct Auto {
  bool doorman = false;
  std::uint32_t doorman_role = 1;
  std::string doorman_greeting;
  std::uint32_t doorman_raid = 5;
  bool spam = false;
  std::uint32_t spam_burst = 6;
  std::uint32_t spam_repeat = 3;
  std::uint32_t spam_links = 4;
  std::uint32_t spam_images = 5;
  std::uint32_t spam_mentions = 5;
  bool reports = false;
  bool afk = false;
  std::uint32_t afk_minutes = 15;
  std::string afk_channel = "AFK";

  bool operator==(const Auto&) const = default;
  // Limits pulled into their ranges, texts cut.
  static Auto normalize(Auto a);
  static expected<Auto, json::Error> from_json_str(std::string_view text);
  static expected<Auto, json::Error> from_content(const Value& v);
};

struct ReportSchedule {
  std::string mode = "off";
  std::string time = "09:00";

  bool operator==(const ReportSchedule&) const = default;
  // An unknown mode becomes "off", an invalid time "09:00".
  static ReportSchedule normalize(ReportSchedule r);
  static expected<ReportSchedule, json::Error> from_json_str(std::string_view text);
  static expected<ReportSchedule, json::Error> from_content(const Value& v);
};

struct AiSettings {
  bool enabled = false;
  std::string name = "K-AI";
  ProviderKind kind = ProviderKind::anthropic;
  std::string url;
  std::string model = "claude-sonnet-5-5";
  std::vector<std::string> channels;
  std::uint32_t per_user_daily = 20;
  std::uint32_t boss_daily = 0;
  std::uint32_t server_daily = 300;
  std::uint32_t min_rank = 1;
  std::string language = "nl";
  std::string instructions;
  std::string color = "#F2C94C";
  std::vector<std::string> rights;
  bool web_search = true;
  Auto auto_ = {};  // key "auto"
  ReportSchedule report = {};

  bool operator==(const AiSettings&) const = default;

  static AiSettings defaults() { return AiSettings{}; }
  // The folder's ai.json as written; the defaults when it is missing or does
  // not read. Not normalised, nothing logged.
  static AiSettings load(const std::filesystem::path& data_folder);
  // Writes to_file_text() as the folder's ai.json, whole or not at all; the
  // caller normalises first.
  expected<void, server::Error> save(const std::filesystem::path& data_folder) const;
  // The one cleaning step before the settings are used or saved; values out
  // of range are clamped, cut or replaced, never refused.
  static AiSettings normalize(AiSettings s);
  // Answer value: every key, objects sorted by name.
  Value to_json() const;
  // ai.json: declaration order, indented by two spaces.
  std::string to_file_text() const;
  static expected<AiSettings, json::Error> from_json_str(std::string_view text);
  static expected<AiSettings, json::Error> from_content(const Value& v);
};

}  // namespace korvan::server::records

KORVAN_RECORD(korvan::server::records::Auto)
KORVAN_RECORD(korvan::server::records::ReportSchedule)
KORVAN_RECORD(korvan::server::records::AiSettings)

namespace korvan::json {
Status read_into(Ctx& c, const Value& v, server::records::ProviderKind& out);
inline Value to_value(server::records::ProviderKind k, Layout) { return Value(server::records::provider_kind::name(k)); }
}  // namespace korvan::json
