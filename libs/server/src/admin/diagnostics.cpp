// The readers that look back: the black box (listed and verified), the
// replay of recent samples and the log tail. Each holds one lock for one
// step and records nothing.
#include "groups.hpp"
#include "korvan/server/admin/context.hpp"
#include "korvan/server/core/log_tail.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/diag/perf.hpp"
#include "korvan/server/admin/problem.hpp"
#include "korvan/server/diag/reports.hpp"
#include "korvan/server/records/admin.hpp"

namespace korvan::admin {
namespace {

// The limit handed to one listing; a caller goes on by passing a later "after".
constexpr std::size_t kPage = 500;

Result blackbox_list(Server& s, std::uint64_t after) {
  // The entries and the count come from one step under the lock, so they belong together. After
  // three entries next_n() is 4 and the count is 3.
  return s.with_blackbox([&](server::BlackBox& b) -> Result {
    auto entries = b.list(after, kPage);
    // Numbering starts at 1, so the newest entry's number is the count.
    return server::records::BlackBoxPage{std::move(entries), b.next_n() - 1}.to_json();
  });
}

Result blackbox_verify(Server& s) {
  // Only the check itself needs the black box; its result is turned into JSON afterwards.
  auto v = s.with_blackbox([](server::BlackBox& b) { return b.verify(); });
  return server::records::ChainCheck{v.ok, v.entries, v.broken_at, v.reason}.to_json();
}

json::Value replay(Server& s, std::uint64_t after_ms) {
  auto samples = s.with_meter([&](perf::PerfMeter& m) {
    std::vector<server::records::PerfSample> out;
    for (auto& sample : m.samples)
      if (sample.at_ms > after_ms) out.push_back(sample);
    return out;
  });
  return server::records::ReplayAnswer{60, std::move(samples)}.to_json();
}

Result log_lines(std::uint64_t after) {
  auto lines = log_tail::tail().since(after, kPage);
  return server::records::LogLine::list_to_json(lines);
}

// Null once nobody owns the context any more. Otherwise the returned pointer keeps it alive while
// the caller works with it.
std::shared_ptr<server::AdminContext> context(Server& s) {
  return s.admin.with([](const std::weak_ptr<server::AdminContext>& w) { return w.lock(); });
}

Result report(Server& s, const Command::Report& a) {
  auto period = summary::parse_period(a.period);
  if (!period) return fail(Code::invalid, "period must be session, today or day");
  // English unless asked for, or the AI settings were saved with a language.
  bool dutch = false;
  // An exact "nl" or "en" decides at once. Any other text falls through to the saved settings, and
  // without a data folder or an ai.json the report stays English.
  if (a.lang == "nl" || a.lang == "en") {
    dutch = a.lang == "nl";
  } else if (auto folder = s.data_folder(); folder && std::filesystem::exists(*folder / "ai.json")) {
    // Any saved language other than "en", after normalizing, gives a Dutch report.
    dutch = server::records::AiSettings::normalize(server::records::AiSettings::load(*folder)).language != "en";
  }
  auto now = static_cast<std::uint64_t>(s.clock->unix_ms());
  auto folder = s.data_folder();
  auto build = [&](std::optional<perf::PerfHistory>& h) {
    // Loads only into an empty slot. With a context the history stays there for the next report;
    // without one the slot is a local, and each call loads it again.
    if (!h) h = perf::load(folder, now);
    return reports::build(s, *h, *period, now, dutch);
  };
  server::records::Report r;
  if (auto ctx = context(s)) {
    r = ctx->history.with(build);
  } else {
    std::optional<perf::PerfHistory> h;
    r = build(h);
  }
  return r.to_json();
}

Result reports_list(Server& s) {
  auto list = [&](std::optional<server::records::Archive>& slot) {
    if (!slot) slot = server::records::Archive::load(s.data_folder());
    return server::records::ReportList{slot->reports}.to_json();
  };
  if (auto ctx = context(s)) return ctx->archive.with(list);
  std::optional<server::records::Archive> none;
  return list(none);
}

}  // namespace

Result on(Ctx& ctx, const Command::BlackboxList& a) { return blackbox_list(ctx.server, a.after); }

Result on(Ctx& ctx, const Command::BlackboxVerify&) { return blackbox_verify(ctx.server); }

Result on(Ctx& ctx, const Command::Replay& a) { return Result(replay(ctx.server, a.after_ms)); }

Result on(Ctx&, const Command::LogTail& a) { return log_lines(a.after); }

Result on(Ctx& ctx, const Command::Report& a) { return report(ctx.server, a); }

Result on(Ctx& ctx, const Command::ReportsList&) { return reports_list(ctx.server); }

Result on(Ctx& ctx, const Command::ProblemReport& a) {
  auto& s = ctx.server;
  const auto actor = ctx.actor;
  // Only a report that is sent takes the actor and the code; the preview is made from the note and
  // the feedback alone.
  if (a.send) return problem::report(s, actor, a.note, a.code, a.feedback);
  return problem::preview(s, a.note, a.feedback);
}


}  // namespace korvan::admin
