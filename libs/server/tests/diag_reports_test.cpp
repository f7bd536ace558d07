// The report archive's schedule, the automatic step on a server with a data
// folder, the "report" and "reports.list" commands and the status insights.
#include <gtest/gtest.h>

#include <fstream>

#include "admin_read_fixture.hpp"
#include "korvan/server/admin/status.hpp"
#include "korvan/server/core/log_tail.hpp"
#include "korvan/server/diag/perf.hpp"
#include "korvan/server/diag/replay.hpp"
#include "korvan/server/diag/reports.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

using server::records::Archive;
using server::records::Period;
using server::records::PerfSample;
using server::records::PersonSample;
using server::records::ReportSchedule;
using server::records::Row;

constexpr std::uint64_t kMin = 60'000;
// 2026-03-14 00:00:00 UTC.
constexpr std::uint64_t kDay = 1'773'446'400'000;

// Makes one row for each time, in the order given, with the same person in each; a report counts
// each row as one minute of use.
std::deque<Row> rows_at(std::initializer_list<std::uint64_t> times) {
  std::deque<Row> out;
  for (auto t : times) {
    Row r;
    r.t = t;
    r.p = {{"A", "aaaa", 20, 0, 0, 0}};
    out.push_back(r);
  }
  return out;
}

TEST(ArchiveDue, Table) {
  // The first two done fields are the markers before the call, the last two what due() must leave
  // behind.
  struct Case {
    const char* name;
    ReportSchedule schedule;
    std::deque<Row> rows;
    std::uint64_t now;
    std::int64_t offset;
    std::int64_t done_day;
    std::uint64_t done_session;
    std::optional<Period> due;
    std::int64_t done_day_after;
    std::uint64_t done_session_after;
  };
  // Days are counted from 1970, as the archive's day marker does.
  const std::int64_t today = static_cast<std::int64_t>(kDay / 86'400'000);
  // 10:00 on the test day, the time of the last row in the session cases.
  const std::uint64_t L = kDay + 10 * 3'600'000;
  // In minutes 539 is 08:59, 540 is 09:00 and 900 is 15:00. A daily report stays due after its
  // time until the marker reaches that day, so a server started late still makes one. A session
  // counts as over once its last row is 30 minutes old, and is too old at 6 hours; both limits are
  // tested to the millisecond. Mode names must match exactly.
  std::vector<Case> cases = {
      {"daily 08:59", {"daily", "09:00"}, {}, kDay + 539 * kMin, 0, today - 1, 0, std::nullopt, today - 1, 0},
      {"daily 09:00", {"daily", "09:00"}, {}, kDay + 540 * kMin, 0, today - 1, 0, Period::day, today, 0},
      {"daily 09:01 after one today", {"daily", "09:00"}, {}, kDay + 541 * kMin, 0, today, 0, std::nullopt, today, 0},
      {"daily started at 15:00", {"daily", "09:00"}, {}, kDay + 900 * kMin, 0, today - 1, 0, Period::day, today, 0},
      {"daily unreadable time is 09:00", {"daily", "9h"}, {}, kDay + 539 * kMin, 0, 0, 0, std::nullopt, 0, 0},
      // 03:30 UTC at -5 h is 22:30 of the day before.
      {"daily, offset -5 h", {"daily", "22:30"}, {}, kDay + 210 * kMin, -5 * 3600, 0, 0, Period::day, today - 1, 0},
      {"daily, offset -5 h, too early", {"daily", "22:31"}, {}, kDay + 210 * kMin, -5 * 3600, 0, 0, std::nullopt, 0, 0},
      {"session 29:59.999", {"session", "09:00"}, rows_at({L}), L + 1'799'999, 0, 0, 0, std::nullopt, 0, 0},
      {"session 30:00", {"session", "09:00"}, rows_at({L - kMin, L}), L + 1'800'000, 0, 0, 0, Period::session, 0, L},
      {"session 6 h", {"session", "09:00"}, rows_at({L}), L + 21'600'000, 0, 0, 0, std::nullopt, 0, 0},
      {"session 5:59", {"session", "09:00"}, rows_at({L}), L + 21'599'999, 0, 0, 0, Period::session, 0, L},
      {"session already done", {"session", "09:00"}, rows_at({L}), L + 1'800'000, 0, 0, L, std::nullopt, 0, L},
      {"session, no rows", {"session", "09:00"}, {}, L + 1'800'000, 0, 0, 0, std::nullopt, 0, 0},
      {"session, row in the future", {"session", "09:00"}, rows_at({L}), L - 1, 0, 0, 0, std::nullopt, 0, 0},
      {"off", {"off", "09:00"}, rows_at({L}), L + 1'800'000, 0, 0, 0, std::nullopt, 0, 0},
      {"Daily is not daily", {"Daily", "09:00"}, {}, kDay + 600 * kMin, 0, 0, 0, std::nullopt, 0, 0},
  };
  for (auto& c : cases) {
    Archive a;
    a.done_day = c.done_day;
    a.done_session_ms = c.done_session;
    // due() moves the marker itself when it answers with a period, so the two checks after it only
    // make sense in this order.
    EXPECT_EQ(a.due(c.schedule, c.rows, c.now, c.offset), c.due) << c.name;
    EXPECT_EQ(a.done_day, c.done_day_after) << c.name;
    EXPECT_EQ(a.done_session_ms, c.done_session_after) << c.name;
  }
}

// Runs the automatic step by hand on a server with a folder. Tests give the rows and the time
// themselves, and compare the archive in memory with reports.json.
struct ReportServer : ::testing::Test {
  TempDir dir;
  std::optional<ReadServer> rs;
  void SetUp() override {
    rs.emplace(dir.path());
    rs->start_admin();
  }
  server::Server& s() { return *rs->server; }
  // The stream closes at the end of the statement, so the text is on disk before the next step or
  // command reads it. A later call replaces the file.
  void ai_settings(const std::string& text) { std::ofstream(dir.path() / "ai.json") << text; }
  // The step as housekeeping runs it, with a history of these rows.
  void step(std::deque<Row> rows, std::uint64_t now) {
    // The rows replace the whole history, so a step sees just what the test gives it. The time is
    // passed in as well and does not come from the server's clock.
    rs->admin->history.with([&](std::optional<perf::PerfHistory>& h) {
      if (!h) h.emplace();
      h->rows = std::move(rows);
      reports::automatic_step(s(), rs->admin->archive, *h, now);
    });
  }
  // Gives a copy, so later steps do not change what a test holds. It is empty until something has
  // loaded the archive.
  std::optional<Archive> archive() {
    return rs->admin->archive.with([](std::optional<Archive>& a) { return a; });
  }
  // Empty both when the file is absent and when it cannot be read as an archive.
  std::optional<Archive> on_disk() {
    std::ifstream in(dir.path() / "reports.json");
    if (!in) return std::nullopt;
    std::string text(std::istreambuf_iterator<char>(in), {});
    auto a = Archive::from_json_str(text);
    return a ? std::optional(*a) : std::nullopt;
  }
  std::vector<std::string> tail_texts() {
    std::vector<std::string> out;
    for (auto& l : log_tail::tail().since(0, 1000)) out.push_back(l.text);
    return out;
  }
};

// The report is due but there are no rows to tell about. The marker is saved all the same, so the
// step does not try again that day, while nothing is kept or announced.
TEST_F(ReportServer, EmptyDueReportMovesTheMarkerAndWritesTheFile) {
  ai_settings(R"({"report":{"mode":"daily","time":"09:00"}})");
  std::vector<std::string> notices;
  s().report_channel.with([&](auto& send) { send = [&](server::AiNotice n) { notices.push_back(n.text); }; });
  step({}, kDay + 600 * kMin);
  ASSERT_TRUE(on_disk());
  EXPECT_EQ(on_disk()->done_day, static_cast<std::int64_t>(kDay / 86'400'000));
  EXPECT_TRUE(on_disk()->reports.empty());
  EXPECT_TRUE(notices.empty());
}

TEST_F(ReportServer, DailyReportIsKeptListedLoggedAndSent) {
  ai_settings(R"({"report":{"mode":"daily","time":"09:00"},"language":"en"})");
  std::vector<server::AiNotice> notices;
  s().report_channel.with([&](auto& send) { send = [&](server::AiNotice n) { notices.push_back(std::move(n)); }; });
  // The tail can already hold lines from earlier tests; the count makes sure that the last line
  // checked below is a new one.
  auto before = log_tail::tail().since(0, 1000).size();
  std::uint64_t now = kDay + 600 * kMin;
  // The step runs at 10:00, past the set 09:00, with rows from 09:50 to 09:52; these three give
  // the 3 minutes checked below.
  step(rows_at({now - 10 * kMin, now - 9 * kMin, now - 8 * kMin}), now);
  auto a = archive();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->reports.size(), 1u);
  // Refers to the copy in a, so it stays valid and unchanged when the later step runs.
  auto& r = a->reports[0];
  EXPECT_TRUE(r.auto_);
  EXPECT_EQ(r.period, Period::day);
  EXPECT_EQ(r.lang, "en");
  EXPECT_EQ(r.server, "Read server");
  EXPECT_EQ(r.minutes, 3u);
  // What was written reads back as the same archive, the markers included.
  EXPECT_EQ(on_disk(), a);
  ASSERT_EQ(notices.size(), 1u);
  // Without an addressee: the notice is not meant for one person.
  EXPECT_FALSE(notices[0].to);
  EXPECT_EQ(notices[0].text, summary::chat_text(r, 0));
  auto texts = tail_texts();
  ASSERT_GT(texts.size(), before);
  EXPECT_EQ(texts.back(), reports::kMadeLine);

  // Later that day nothing more; "reports.list" shows the one.
  step(rows_at({now}), now + 60 * kMin);
  // The first step moved the day marker, so an hour later the report is no longer due, though
  // there is a new row.
  EXPECT_EQ(archive()->reports.size(), 1u);
  auto listed = run(s(), R"({"cmd":"reports.list"})");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->find("reports")->as_array().size(), 1u);
  EXPECT_EQ(listed->find("reports")->as_array()[0], r.to_json());
}

TEST_F(ReportServer, TheThirtyFirstReportPushesTheOldestOut) {
  ai_settings(R"({"report":{"mode":"session"}})");
  std::uint64_t t = kDay;
  // Sessions start an hour apart, and each step runs exactly 30 minutes after its row, the first
  // moment the session counts as over.
  for (int k = 0; k < 31; ++k, t += 3'600'000) step(rows_at({t}), t + 1'800'000);
  auto a = archive();
  ASSERT_EQ(a->reports.size(), 30u);
  // The newest report comes first. The loop leaves t one hour past the last session, so that one
  // began at t minus an hour; the last in the list is the second session, as the first was pushed
  // out.
  EXPECT_EQ(a->reports.front().from_ms, t - 3'600'000);
  EXPECT_EQ(a->reports.back().from_ms, kDay + 3'600'000);
  EXPECT_EQ(a->reports.front().lang, "nl");  // the default language
  EXPECT_EQ(on_disk()->reports.size(), 30u);
}

TEST_F(ReportServer, AFailedSaveWarnsAndTheMarkerStillMoves) {
  // The warning is written to the log, and tail_texts() sees it only when the tail is fed from
  // there.
  log_tail::feed_from_log();
  ai_settings(R"({"report":{"mode":"session"}})");
  ASSERT_TRUE(run(s(), R"({"cmd":"reports.list"})"));  // loaded while the file can still be written
  // reports.json cannot be replaced: a folder that is not empty holds its name.
  std::filesystem::create_directories(dir.path() / "reports.json" / "blocked");
  std::uint64_t L = kDay;
  step(rows_at({L}), L + 1'800'000);
  auto texts = tail_texts();
  bool warned = std::any_of(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.starts_with("saving the reports failed: "); });
  EXPECT_TRUE(warned);
  // In memory the marker and the report are kept even though the file could not be written;
  // otherwise each later step would make the same report again.
  EXPECT_EQ(archive()->done_session_ms, L);
  EXPECT_EQ(archive()->reports.size(), 1u);
  // Still well within the 6 hours, so only the marker keeps this session from being due again.
  step(rows_at({L}), L + 1'900'000);  // the same session never twice
  EXPECT_EQ(archive()->reports.size(), 1u);
}

// The row is half an hour old, right for a session report, yet the archive slot stays empty.
TEST(ReportStep, WithoutADataFolderNothingHappens) {
  ReadServer rs;
  rs.start_admin();
  perf::PerfHistory h;
  h.rows = rows_at({kDay});
  reports::automatic_step(*rs.server, rs.admin->archive, h, kDay + 1'800'000);
  EXPECT_FALSE(rs.admin->archive.with([](auto& a) { return a.has_value(); }));
}

// There is no ai.json here, so the mode is its default, off. The step then ends before it loads
// the archive, and no file appears.
TEST_F(ReportServer, ModeOffLeavesTheArchiveUnloaded) {
  step(rows_at({kDay}), kDay + 1'800'000);
  EXPECT_FALSE(archive());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "reports.json"));
}

TEST_F(ReportServer, ReportCommandPeriodsAndLanguages) {
  // Unlike the automatic step, the command takes its time from the server's clock, here set to
  // 10:00.
  rs->clock->set_wall_ms(static_cast<std::int64_t>(kDay + 600 * kMin));
  rs->admin->history.with([&](std::optional<perf::PerfHistory>& h) {
    h.emplace();
    // Three rows from 09:50 on: recent enough for the session and within both today and the last
    // 24 hours, so each period below gives 3 minutes.
    h->rows = rows_at({kDay + 590 * kMin, kDay + 591 * kMin, kDay + 592 * kMin});
  });
  // Without a period the command takes the session, and "24h" is answered as "day". A language it
  // does not know gives English.
  struct Case {
    const char* cmd;
    const char* period;
    const char* lang;
  } cases[] = {
      // Without AI settings nobody chose Dutch.
      {R"({"cmd":"report"})", "session", "en"},
      {R"({"cmd":"report","period":"today","lang":"en"})", "today", "en"},
      {R"({"cmd":"report","period":"24h","lang":"nl"})", "day", "nl"},
      {R"({"cmd":"report","period":"day","lang":"de"})", "day", "en"},
  };
  for (auto& c : cases) {
    auto r = run(s(), c.cmd);
    ASSERT_TRUE(r) << c.cmd;
    EXPECT_EQ(r->find("period")->as_string(), c.period) << c.cmd;
    EXPECT_EQ(r->find("lang")->as_string(), c.lang) << c.cmd;
    EXPECT_EQ(r->find("minutes")->as_u64(), 3u) << c.cmd;
    EXPECT_EQ(r->find("auto")->as_bool(), false);
    // Fixes the size of the answer, so a field added to or dropped from the report shows up here.
    EXPECT_EQ(r->as_object().size(), 18u);
  }
  // The period is compared exactly; an unknown one is an error and does not fall back to the
  // session.
  EXPECT_EQ(answer(run(s(), R"({"cmd":"report","period":"Today"})")),
            R"({"error":"invalid","message":"period must be session, today or day","ok":false})");
  // The settings are read again for each command, so a new file counts at once for a request that
  // names no language.
  ai_settings(R"({"language":"nl"})");
  EXPECT_EQ(run(s(), R"({"cmd":"report"})")->find("lang")->as_string(), "nl");
  ai_settings(R"({"language":"en"})");
  EXPECT_EQ(run(s(), R"({"cmd":"report","lang":"de"})")->find("lang")->as_string(), "en");
  // A known language in the request wins over the one in the settings.
  EXPECT_EQ(run(s(), R"({"cmd":"report","lang":"nl"})")->find("lang")->as_string(), "nl");
  EXPECT_FALSE(archive());  // asked-for reports are not kept
}

// Without a folder there are no settings and no archive; both commands still answer, with an empty
// report and an empty list, not an error.
TEST(ReportCommand, WithoutADataFolderEnglishAndEmpty) {
  ReadServer rs;
  rs.start_admin();
  auto r = run(*rs.server, R"({"cmd":"report","period":"today"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("lang")->as_string(), "en");
  EXPECT_EQ(r->find("minutes")->as_u64(), 0u);
  EXPECT_EQ(answer(run(*rs.server, R"({"cmd":"reports.list"})")), R"({"data":{"reports":[]},"ok":true})");
}

// --- insights ---

PersonSample ps(const char* name, const char* fp, std::uint32_t ping, std::uint32_t loss) {
  PersonSample p;
  p.name = name;
  p.fingerprint = fp;
  p.ping_ms = ping;
  // In thousandths: 60 here becomes 6.0 percent in an insight.
  p.loss_permille = loss;
  return p;
}

// Without a CPU value the sample has no load reading at all, which is not the same as a load of 0.
PerfSample sample(std::uint64_t at, std::vector<PersonSample> people, std::optional<float> cpu = std::nullopt) {
  PerfSample s;
  s.at_ms = at;
  s.people = std::move(people);
  s.cpu_pct = cpu;
  return s;
}

// Most cases sit on both sides of a limit. Loss counts from 50 permille, and "only_them" needs
// somebody else, with loss under 10: 9 passes, 10 does not. When both people are over the limit,
// one insight gives the average, (50 + 70) / 2 = 60 permille. For ping a single millisecond of C
// decides: against 79 A's 160 stands out, against 80, exactly half of it, it does not.
TEST(Insights, Table) {
  struct Case {
    const char* name;
    // Oldest first, and only the newest five count: in "run of five" the zero at the start falls
    // outside, or the average would be 7.5 percent instead of 9.0. Somebody absent from a sample
    // is averaged over the others, so 30 and 10 give 20.
    std::deque<PerfSample> samples;
    // "since_ms" is the start of the bad run that lasts until now. It is 0 when the average is bad
    // but the newest sample is not: 60, 50 and 40 average 50, yet 40 is under the limit.
    // "all_good" appears only when there are people and nothing else to report.
    const char* out;
  } cases[] = {
      {"no samples", {}, "[]"},
      {"nobody, no load", {sample(1, {})}, "[]"},
      {"one lossy alone", {sample(1, {ps("A", "a", 20, 60)})},
       R"([{"code":"user_loss","name":"A","only_them":false,"pct":6.0,"since_ms":1}])"},
      {"both lossy", {sample(1, {ps("A", "a", 20, 50), ps("B", "b", 20, 70)})}, R"([{"code":"all_loss","pct":6.0}])"},
      {"only them", {sample(1, {ps("A", "a", 20, 55), ps("B", "b", 20, 9)})},
       R"([{"code":"user_loss","name":"A","only_them":true,"pct":5.5,"since_ms":1}])"},
      {"not only them", {sample(1, {ps("A", "a", 20, 55), ps("B", "b", 20, 10)})},
       R"([{"code":"user_loss","name":"A","only_them":false,"pct":5.5,"since_ms":1}])"},
      {"average bad, newest good", {sample(1, {ps("A", "a", 0, 60)}), sample(2, {ps("A", "a", 0, 50)}), sample(3, {ps("A", "a", 0, 40)})},
       R"([{"code":"user_loss","name":"A","only_them":false,"pct":5.0,"since_ms":0}])"},
      {"run of five", {sample(1, {ps("A", "a", 0, 0)}), sample(2, {ps("A", "a", 0, 90)}), sample(3, {ps("A", "a", 0, 90)}),
                       sample(4, {ps("A", "a", 0, 90)}), sample(5, {ps("A", "a", 0, 90)}), sample(6, {ps("A", "a", 0, 90)})},
       R"([{"code":"user_loss","name":"A","only_them":false,"pct":9.0,"since_ms":2}])"},
      {"ping 160 vs 70 and 79", {sample(7, {ps("A", "a", 160, 0), ps("B", "b", 70, 0), ps("C", "c", 79, 0)})},
       R"([{"code":"user_ping","ms":160,"name":"A","since_ms":7}])"},
      {"ping 160 vs 70 and 80", {sample(7, {ps("A", "a", 160, 0), ps("B", "b", 70, 0), ps("C", "c", 80, 0)})},
       R"([{"code":"all_good","people":3,"ping_ms":103}])"},
      {"alone at 300 ms", {sample(7, {ps("A", "a", 300, 0)})}, R"([{"code":"all_good","people":1,"ping_ms":300}])"},
      {"cpu 79.9", {sample(7, {}, 79.9f)}, "[]"},
      {"cpu 80.0", {sample(7, {}, 80.0f)}, R"([{"code":"cpu_high","pct":80.0}])"},
      {"cpu 80.6 with people", {sample(7, {ps("A", "a", 20, 0)}, 80.6f)}, R"([{"code":"cpu_high","pct":81.0}])"},
      {"missing in the middle", {sample(1, {ps("A", "a", 30, 0)}), sample(2, {}), sample(3, {ps("A", "a", 10, 0)})},
       R"([{"code":"all_good","people":1,"ping_ms":20}])"},
  };
  // Compared as compact text, so the order of the keys and the rounding count too: a load of 80.6
  // shows as 81.0, and pings of 160, 70 and 80 average 103.
  for (auto& c : cases) EXPECT_EQ(json::compact(replay::build(c.samples)), c.out) << c.name;
}

TEST(Insights, StatusOpensWithThem) {
  ReadServer rs;
  rs.start_admin();
  // Puts one sample straight into the meter, where the status gets its insights. The person is
  // fine, but the high load keeps "all_good" away.
  rs.server->with_meter([](perf::PerfMeter& m) { m.samples = {sample(5, {ps("A", "a", 20, 0)}, 90.0f)}; });
  auto st = admin::status_json(*rs.server);
  EXPECT_EQ(json::compact(*st.find("insights")), R"([{"code":"cpu_high","pct":90.0}])");
}

}  // namespace
}  // namespace korvan::test
