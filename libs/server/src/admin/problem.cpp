/*
 * Builds problem reports and sends them on request. A report gathers a summary, the status, the
 * settings and the recent log, while feedback is made from the note alone. A preview leaves its
 * report in the server's problem slot, and sending takes it from there if it is still fresh and
 * the note agrees, so that what was shown is what goes out. A send that fails puts the report back
 * for another try.
 */
#include "korvan/server/admin/problem.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>

#include "korvan/base/files.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/server/admin/status.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/core/log_tail.hpp"
#include "korvan/server/core/state.hpp"
#include "korvan/server/records/ai.hpp"
#include "korvan/server/records/audit.hpp"

namespace korvan::problem {
namespace {

using admin::AdminError;
using Code = AdminError::Kind;

// Both clocks are needed: is_fresh is asked with now(), while the preview is made with the Unix
// time.
Moment moment_of(server::Server& s) { return {s.clock->now(), s.clock->unix_seconds()}; }

// A missing file and one that does not parse both give nothing, and the report then goes without
// that entry.
std::optional<json::Value> read_json(const std::filesystem::path& file) {
  auto text = files::read_file(file);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Tolerates an incomplete status: a missing number prints as "null", a missing name as "-" and a
// missing listing as "off". A report about a broken server must still come out.
std::string summary_text(server::Server& s, const json::Value& status) {
  auto at = [&](std::string_view key) { return status.is_object() ? status.find(key) : nullptr; };
  auto compact_at = [&](std::string_view key) {
    auto* v = at(key);
    return v ? json::compact(*v) : std::string("null");
  };
  std::string name = "-";
  if (auto* v = at("name"); v && v->is_string()) name = v->as_string();
  std::string listing = "off";
  // A listing never set has an empty mode, which is off too.
  if (auto* l = at("listing"); l && l->is_object())
    if (auto* st = l->find("settings"); st && st->is_object())
      if (auto* mode = st->find("mode"); mode && mode->is_string() && !mode->as_string().empty())
        listing = mode->as_string();
  std::string ai = "-";
  // The AI settings live in the data folder, so without one the line shows "-", which is distinct
  // from "off".
  if (auto folder = s.data_folder()) {
    auto settings = server::records::AiSettings::load(*folder);
    ai = settings.enabled
             ? std::string("on (") + (settings.kind == server::records::ProviderKind::openai ? "Openai" : "Anthropic") + ")"
             : "off";
  }
  return "Server: " + name + "\nUsers online: " + compact_at("users") + "\nChannels: " + compact_at("channels") +
         "\nPort: UDP " + compact_at("port") + "\nUptime: " + compact_at("uptime_s") + " s\nPublic list: " + listing +
         "\nAI: " + ai + "\n";
}

// Changes only the letters a to z, so the bytes of UTF-8 text stay whole and the locale has no
// say.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Keeps the file's order of keys, which set() does not (it expects them sorted).
void put(json::Value& object, std::string_view key, json::Value v) {
  // A key already there gets its new value in place; a new one goes to the end.
  for (auto& m : object.as_object())
    if (m.key == key) {
      m.value = std::move(v);
      return;
    }
  object.push(std::string(key), std::move(v));
}

// The stored settings with what this run's command line changed, so the
// report shows the server as it runs.
void overlay_running(server::Server& s, json::Value& settings) {
  // The settings stay as stored if they are not an object or if this run has left no settings of
  // its own.
  if (!settings.is_object()) return;
  auto run = s.run_settings.with([](const std::optional<server::RunSettings>& r) { return r; });
  if (!run) return;
  auto config = s.config();
  // The tree as it is now: channels made or removed while running count.
  auto channels = json::Value::array();
  // The paths are copied out of the state first, and the array is built from the copies.
  for (const auto& c : s.with_state([](server::State& st) { return state::permanent_paths(st); }))
    channels.push(json::Value(c));
  put(settings, "name", json::Value(run->name));
  put(settings, "channels", std::move(channels));
  put(settings, "port", json::Value(static_cast<std::uint64_t>(run->port)));
  put(settings, "web_port", json::Value(static_cast<std::uint64_t>(run->web_port)));
  put(settings, "lan", json::Value(run->lan));
  // A --password replaces the stored one for this run.
  put(settings, "password_hash", config->password_hash ? json::Value(*config->password_hash) : json::Value(nullptr));
  put(settings, "bind", json::Value(run->bind));
  put(settings, "web", run->web ? json::Value(*run->web) : json::Value(nullptr));
  put(settings, "admin", json::Value(run->admin));
  put(settings, "password_given", json::Value(run->password_given));
}

ProblemReport make(server::Server& s, std::string_view note, bool feedback) {
  // Returns before status_json is asked for, so feedback takes in neither status nor log.
  if (feedback) return ProblemReport::feedback("server", note, moment_of(s));
  return collect(s, note, admin::status_json(s));
}

}  // namespace

std::string log_text(const std::vector<server::records::LogLine>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (auto& l : lines) {
    // Seconds since midnight UTC. A time_ms of 3,723,000 gives 3723, which prints as 01:02:03Z.
    auto sod = (l.time_ms / 1000) % 86400;
    char head[32];
    std::snprintf(head, sizeof head, "%02u:%02u:%02uZ ", static_cast<unsigned>(sod / 3600),
                  static_cast<unsigned>(sod / 60 % 60), static_cast<unsigned>(sod % 60));
    std::string level = upper(l.level);
    // Pads short levels so the texts line up: "info" becomes "INFO ". A longer level is kept
    // whole.
    if (level.size() < 5) level.resize(5, ' ');
    out.push_back(head + level + " " + l.text);
  }
  // Drops whole lines from the oldest on until the rest fits kMaxLog. The extra 1 is each line's
  // newline. A single line above the limit is dropped as well.
  std::size_t total = 0, first = 0;
  for (auto& line : out) total += line.size() + 1;
  while (total > kMaxLog && first < out.size()) total -= out[first++].size() + 1;
  // Holds for an empty log too, so the entry is never blank.
  if (first == out.size()) return "(no log lines)\n";
  std::string text;
  text.reserve(total);
  for (std::size_t i = first; i < out.size(); ++i) text += out[i] + "\n";
  return text;
}

ProblemReport collect(server::Server& s, std::string_view note, const json::Value& status) {
  auto folder = s.data_folder();
  auto report = ProblemReport::create("server", note, summary_text(s, status), moment_of(s));
  report.add_entry("status.json", status);

  std::optional<json::Value> settings;
  // The settings the server has loaded go before the file; server.json is read only when they are
  // absent or do not parse.
  if (auto config = s.config(); config->settings) {
    if (auto v = json::parse(config->settings->second.to_file_text())) settings = std::move(*v);
  }
  if (!settings && folder) settings = read_json(*folder / "server.json");
  if (settings) {
    // Must come before the entry is added, as the settings are moved into the report there.
    overlay_running(s, *settings);
    report.add_entry("server.json", std::move(*settings));
  }

  if (folder) {
    for (const char* name : {"ai.json", "start-error.json"})
      if (auto v = read_json(*folder / name)) report.add_entry(name, std::move(*v));
  }
  // The AI service key stays on this server, whoever echoed it into the log.
  auto log = log_text(log_tail::tail().since(0, log_tail::kCapacity));
  // Must run before add_text, which hands the log over to the report.
  if (folder) log = s.ai_control.without_key(*folder, std::move(log));
  report.add_text("log.txt", std::move(log));
  return report;
}

json::Value preview(server::Server& s, std::string_view note, bool feedback) {
  auto report = make(s, note, feedback);
  auto out = report.preview(s.clock->unix_seconds());
  // The preview is made first because the report is moved away here. It replaces whatever the slot
  // held, so only the latest preview can be sent later.
  s.problem_slot.with([&](std::optional<ProblemReport>& slot) { slot = std::move(report); });
  return out;
}

admin::Result report(server::Server& s, std::string_view actor, std::string_view note, std::string_view code, bool feedback) {
  // The folder and the key are checked before the slot is emptied, so a refusal here leaves the
  // previewed report in place.
  auto folder = s.data_folder();
  if (!folder) return unexpected(AdminError::of(Code::failed, "this server keeps no data folder"));
  auto id = identity::load_server_key(*folder);
  if (!id) return unexpected(AdminError::of(Code::failed, "this server has no key of its own yet"));
  // Taking the report and clearing the slot is one step, so two senders at once cannot both get
  // it. The slot is free again during the upload.
  auto kept = s.problem_slot.with([](std::optional<ProblemReport>& slot) { return std::exchange(slot, std::nullopt); });

  auto cleaned = clean_note(note);
  std::optional<ProblemReport> chosen;
  if (feedback) {
    chosen = ProblemReport::feedback("server", note, moment_of(s));
  } else if (kept && !kept->is_feedback && kept->is_fresh(s.clock->now()) &&
             (trim_white_space(note).empty() || cleaned == kept->note)) {
    // Reached for a fresh report that is not feedback, when the note is blank or, once cleaned,
    // the same as the kept one. A changed note leads to a new collection instead.
    chosen = std::move(kept);
  } else {
    chosen = collect(s, note, admin::status_json(s));
  }

  auto sent = problem_upload(*id, *chosen, code);
  if (sent) {
    spdlog::info("problem report sent to Orvel.Net: {}", *sent);
    // Only an accepted report gets a black-box line, under the actor who sent it and with the
    // value the upload returned.
    admin::record_change(s, actor, "problem.report", server::records::ProblemSent{chosen->is_feedback, *sent}.to_json());
  } else {
    spdlog::warn("problem report not accepted ({}): {}", sent.error().code_text(), sent.error().detail);
    // Its first creation time stays, so a retry within the quarter hour sends it again.
    s.problem_slot.with([&](std::optional<ProblemReport>& slot) { slot = std::move(chosen); });
  }
  return outcome_json(sent);
}

}  // namespace korvan::problem
