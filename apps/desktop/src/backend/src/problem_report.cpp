/*
 * Builds the problem report of the desktop app. One overload takes a snapshot of the running
 * backend, and the other turns such a snapshot into a summary and attachments without needing a
 * backend.
 */
#include <cstdio>

#include "korvan/backend/outside.hpp"
#include "korvan/backend/shared_steps.hpp"
#include "korvan/bridge/records.hpp"
#include "korvan/server/core/log_tail.hpp"

namespace korvan::backend {

namespace {

std::string device_or_default(const std::optional<std::string>& name) { return name ? *name : "(default)"; }

// Anything but an object whose "running" is exactly true counts as off, including a missing field.
bool running(const json::Value& host) {
  const json::Value* r = host.is_object() ? host.find("running") : nullptr;
  return r && *r == json::Value(true);
}

}  // namespace

// Time of day in UTC, the level padded to five characters, then the text. 90061000 ms is 90061 s,
// 3661 s into its day, so the line starts with "01:01:01Z ". A longer level is kept whole and
// shifts the text.
std::string log_line_text(const server::records::LogLine& line) {
  const std::uint64_t sod = line.time_ms / 1000 % 86400;
  char head[16];
  std::snprintf(head, sizeof head, "%02u:%02u:%02uZ ", static_cast<unsigned>(sod / 3600),
                static_cast<unsigned>(sod / 60 % 60), static_cast<unsigned>(sod % 60));
  std::string level = line.level;
  if (level.size() < 5) level.resize(5, ' ');
  return head + level + " " + line.text + "\n";
}

problem::ProblemReport desktop_problem_report(const ReportState& s, std::string_view note) {
  const client::Settings& settings = *s.settings;
  const bool hosting = running(s.host);
  const std::string summary = std::string("Connected to a server: ") + (s.connected ? "yes" : "no") +
                              "\nServer on this PC: " + (hosting ? "running" : "off") +
                              "\nMicrophone: " + device_or_default(settings.audio.input) +
                              "\nSpeakers: " + device_or_default(settings.audio.output) +
                              "\nLanguage: " + settings.language + "\n";
  auto report = problem::ProblemReport::create("app", note, summary, s.at);
  report.add_entry("settings.json", bridge::settings_json(settings));
  report.add_entry("devices.json", s.devices);
  // Attached only while hosting; otherwise the summary's "off" is all the report says of the host.
  if (hosting) report.add_entry("host.json", s.host);
  std::string log;
  for (const auto& line : s.log) log += log_line_text(line);
  report.add_text("log.txt", log.empty() ? "(no log lines)\n" : log);
  return report;
}

problem::ProblemReport desktop_problem_report(const app::Backend& b, std::string_view note) {
  ReportState s;
  s.connected = b.connection.has_value();
  s.host = current_host_status(b);
  s.devices = devices_json(b);
  // Borrowed, not copied: the snapshot must not outlive the backend, and here it ends with this
  // call.
  s.settings = &b.settings;
  s.log = log_tail::tail().since(0, log_tail::kCapacity);
  s.at = problem::Moment{b.clock->now(), b.clock->unix_seconds()};
  return desktop_problem_report(s, note);
}

}  // namespace korvan::backend
