/*
 * Gathers the input for a report and runs the automatic report step. The step reads the settings,
 * asks the archive whether a period is due, builds the report, stores it and announces it in the
 * chat. All of that happens while the archive is held, and the caller passes in a history it
 * already has access to.
 */
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/diag/perf.hpp"
#include "korvan/server/diag/reports.hpp"

#include <spdlog/spdlog.h>

#include "korvan/server/core/log_tail.hpp"
#include "korvan/server/records/ai.hpp"

namespace korvan::reports {

using server::records::Period;
using server::records::Report;

Report build(server::Server& s, perf::PerfHistory& history, Period period, std::uint64_t now_ms, bool dutch) {
  summary::ReportInput in;
  in.entries = s.with_blackbox([](server::BlackBox& b) {
    std::uint64_t newest = b.next_n() - 1;
    // Keeps the subtraction from wrapping below zero while the log is still shorter than the
    // window.
    std::uint64_t after = newest > blackbox::kKeptInMemory ? newest - blackbox::kKeptInMemory : 0;
    return b.list(after, blackbox::kKeptInMemory);
  });
  in.server_name = s.with_state([](server::State& st) { return st.name(); });
  in.rows.assign(history.rows.begin(), history.rows.end());
  in.now_ms = now_ms;
  in.offset_s = s.clock->local_offset_s();
  in.dutch = dutch;
  return summary::build(period, in);
}

void automatic_step(server::Server& s, server::Locked<std::optional<server::records::Archive>>& archive,
                    perf::PerfHistory& history, std::uint64_t now_ms) {
  auto folder = s.data_folder();
  if (!folder) return;
  auto ai = server::records::AiSettings::normalize(server::records::AiSettings::load(*folder));
  if (ai.report.mode == "off") return;
  auto offset = s.clock->local_offset_s();
  archive.with([&](std::optional<server::records::Archive>& slot) {
    // Loaded on first use and kept in the slot for later steps.
    if (!slot) slot = server::records::Archive::load(folder);
    auto period = slot->due(ai.report, history.rows, now_ms, offset);
    if (!period) return;
    // Any language setting other than "en" gives a Dutch report. The build enters the black box
    // and the server state while the archive is held, so code running inside those must not wait
    // for the archive.
    auto report = build(s, history, *period, now_ms, ai.language != "en");
    report.auto_ = true;
    auto save = [&] {
      // A failed save is logged and nothing more: the report stays in the archive in memory and is
      // still announced.
      if (auto saved = slot->save(); !saved) spdlog::warn("saving the reports failed: {}", saved.error().text());
    };
    if (report.minutes == 0) {
      // The moved marker must outlive a restart.
      save();
      return;
    }
    // Has to be made before the report is moved into the archive on the next line.
    auto chat = summary::chat_text(report, offset);
    slot->add(std::move(report));
    save();
    log_tail::push("info", kMadeLine);
    s.report_channel.with([&](std::function<void(server::AiNotice)>& send) {
      if (send) send(server::AiNotice{std::nullopt, std::move(chat)});
    });
  });
}

}  // namespace korvan::reports
