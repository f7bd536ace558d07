/*
 * Checks the report archive: its file text, the sorted answer form of a report, the rules for
 * reading, and loading and saving on disk. One filled sample report feeds most of the tests, which
 * look for literal pieces of its JSON. The read rules are tested by changing one place at a time
 * in a good text. The disk tests run in a temporary directory of their own.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "korvan/server/records/reports.hpp"

namespace korvan::server::records {
namespace {

namespace fs = std::filesystem;

// Other tests search for pieces of this report's JSON, so a changed value here means changed
// strings there. The values are picked for their edge cases: quotes, a line break, unset numbers
// and floats with and without a fraction.
Report sample_report() {
  Report r;
  r.period = Period::today;
  r.auto_ = true;
  r.server = "LAN \"42\"";
  r.lang = "en";
  r.from_ms = 1;
  r.to_ms = 2;
  r.made_ms = 3;
  r.minutes = 60;
  r.peak = 4;
  r.peak_ms = 5;
  // 0.1f has no exact binary form, which makes the difference between the two float layouts
  // visible.
  r.people.push_back({"Ann", 1, 2, 60, 20, 0.1f, 12.5f, 3, true});
  r.counts = {1, 2, 3, 4, 5};
  r.events.push_back({7, "kick", "Bob", "K-AI (automatic)", "spam", true});
  r.perf = {std::nullopt, std::nullopt, 0, std::nullopt, 10, 20, 30, 40, 12.0f};
  r.series.push_back({9, 2, std::nullopt, 15});
  r.series.push_back({10, 3, 37.5f, 0});
  r.conclusions.push_back({"good", "all_good", "All good."});
  r.text = "Report\nline two";
  return r;
}

TEST(RecordsReports, ArchiveRoundTripsByteForByte) {
  Archive a;
  a.reports.push_back(sample_report());
  Report empty;
  // Apart from its period this report keeps its defaults, which shows how empty lists and unset
  // numbers are written.
  empty.period = Period::session;
  a.reports.push_back(empty);
  a.done_session_ms = 123;
  a.done_day = -4;
  const std::string text = a.to_json_text();
  EXPECT_NE(text.find(R"("people":[],"counts":{"kicks":0,"bans":0,"reports":0,"warnings":0,"automatic":0},)"
                      R"("events":[],"perf":{"cpu_avg":null,"cpu_max":null,"cpu_max_ms":0,"mem_max_mb":null,)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("series":[],"conclusions":[],"text":""})"), std::string::npos);
  // The file writes a float in its short form, 0.1, and the answer does not. Whole numbers keep
  // their fraction, as in 12.0.
  EXPECT_NE(text.find(R"("loss_pct":0.1,"worst_loss_pct":12.5)"), std::string::npos);
  EXPECT_NE(text.find(R"("relay_pct":12.0})"), std::string::npos);
  EXPECT_NE(text.find(R"({"t":9,"n":2,"cpu":null,"loss":15},{"t":10,"n":3,"cpu":37.5,"loss":0})"), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"reports":[{"period":"today","auto":true,"server":"LAN \"42\"","lang":"en",)"));
  EXPECT_TRUE(text.ends_with(R"(],"done_session_ms":123,"done_day":-4})"));
  auto back = Archive::from_json_str(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, a);
  // Writing the archive again must give the same bytes, so loading and saving does not alter the
  // file.
  EXPECT_EQ(back->to_json_text(), text);
}

// In the answer form keys are sorted and floats are widened to double, so 0.1f appears as
// 0.10000000149011612.
TEST(RecordsReports, AnswerValueWidensAndSorts) {
  Report r = sample_report();
  // JSON has no NaN. The field does hold a value here, yet it is written as null, just like an
  // unset one.
  r.perf.cpu_avg = std::numeric_limits<float>::quiet_NaN();
  auto text = json::compact(r.to_json());
  EXPECT_TRUE(text.starts_with(R"({"auto":true,"conclusions":[{"code":"all_good","level":"good","text":"All good."}],)"
                               R"("counts":{"automatic":5,"bans":2,"kicks":1,"reports":3,"warnings":4},"events":)"));
  EXPECT_NE(text.find(R"("loss_pct":0.10000000149011612)"), std::string::npos);
  EXPECT_NE(text.find(R"("perf":{"cpu_avg":null,)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("server":"LAN \"42\"","text":"Report\nline two","to_ms":2})"));
  EXPECT_EQ(json::compact(Point::list_to_value(r.series)),
            R"([{"cpu":null,"loss":15,"n":2,"t":9},{"cpu":37.5,"loss":0,"n":3,"t":10}])");
  EXPECT_EQ(json::compact(Conclusion::list_to_value(r.conclusions)),
            R"([{"code":"all_good","level":"good","text":"All good."}])");
}

// In the file a plain float that is infinite or NaN becomes 0.0, while an optional one becomes
// null. Both can be read again, at the price of losing the original value.
TEST(RecordsReports, NonFiniteFloatsNeverMakeTheFileUnreadable) {
  Archive a;
  Report r = sample_report();
  r.people[0].loss_pct = std::numeric_limits<float>::infinity();
  r.perf.relay_pct = std::numeric_limits<float>::quiet_NaN();
  r.series[1].cpu = std::numeric_limits<float>::quiet_NaN();
  a.reports.push_back(r);
  auto text = a.to_json_text();
  EXPECT_NE(text.find(R"("loss_pct":0.0)"), std::string::npos);
  EXPECT_NE(text.find(R"("relay_pct":0.0})"), std::string::npos);
  auto back = Archive::from_json_str(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->reports[0].people[0].loss_pct, 0.0f);
  EXPECT_FALSE(back->reports[0].series[1].cpu.has_value());
}

// Replaces the first match in its own copy of text. A pattern that is not found fails the check
// and then makes replace throw, so a case cannot silently test the unchanged text.
std::string with(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

TEST(RecordsReports, ReadRules) {
  Archive a;
  a.reports.push_back(sample_report());
  // The valid base text; most cases below differ from it in one place, so the outcome can be put
  // down to that change.
  const std::string good = a.to_json_text();
  // A period may be a name or an object with that one name as key, but not with two. The case for
  // a null perf moves the old object to an unknown key "x", which keeps the text well-formed.
  // Numbers without a fraction are accepted for floats, but 1.5 is refused for a count.
  struct Case {
    std::string text;
    std::string error;  // message without position; empty: reads
  } cases[] = {
      {R"({"reports":[]})", ""},
      {R"({"done_day":1})", "missing field `reports`"},
      {with(good, R"("auto":true,)", ""), ""},
      {with(good, R"(,"text":"Report\nline two")", ""), "missing field `text`"},
      {with(good, R"("period":"today")", R"("period":"week")"),
       "unknown variant `week`, expected one of `session`, `today`, `day`"},
      {with(good, R"("period":"today")", R"("period":{"today":null})"), ""},
      {with(good, R"("period":"today")", R"("period":{"today":null,"day":null})"), "expected value"},
      {with(good, R"("period":"today")", R"("period":5)"), "expected value"},
      {with(good, R"("perf":{)", R"("perf":null,"x":{)"), "invalid type: null, expected struct Perf"},
      {with(good, R"("kicks":1)", R"("kicks":1.5)"), "invalid type: floating point `1.5`, expected u32"},
      {with(good, R"("kicks":1)", R"("kicks":-1)"), "invalid value: integer `-1`, expected u32"},
      {with(good, R"("kicks":1)", R"("kicks":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {with(good, R"("relay_pct":12.0)", R"("relay_pct":12)"), ""},
      {with(good, R"({"t":9,"n":2,"cpu":null,"loss":15})", R"([9,2,null,15])"), ""},
      {with(good, R"({"t":9,"n":2,"cpu":null,"loss":15})", R"([9,2,null])"),
       "invalid length 3, expected struct Point with 4 elements"},
      {with(good, R"("counts":{"kicks":1,"bans":2,"reports":3,"warnings":4,"automatic":5})", R"("counts":[1,2,3,4])"),
       "invalid length 4, expected struct Counts with 5 elements"},
      {with(good, R"({"t":9,"n":2,"cpu":null,"loss":15})", R"({"t":9,"n":2,"loss":15,"note":{"x":[1,2]}})"), ""},
      {with(good, R"("lang":"en")", R"("lang":"en","lang":"nl")"), "duplicate field `lang`"},
      {with(good, R"("done_day":0)", R"("done_day":-9223372036854775808)"), ""},
      {good + " x", "trailing characters"},
      {"[[]]", ""},
      {"[[],5]", ""},
      {"[[],5,6,7]", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = Archive::from_json_str(c.text);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(r) << c.text << " -> " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.text;
      // The message field has no position in it, so it can be compared directly.
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
  // The sample has true here, so false can only come from the default for a missing key.
  auto missing_auto = Archive::from_json_str(with(good, R"("auto":true,)", ""));
  EXPECT_FALSE(missing_auto->reports[0].auto_);
  auto marks = Archive::from_json_str(R"({"reports":[]})");
  EXPECT_EQ(marks->done_session_ms, 0u);
  EXPECT_EQ(marks->done_day, 0);
  // The reader takes the sorted answer form too. The widened 0.10000000149011612 narrows back to
  // the same float, so the reports compare equal.
  auto one = Report::from_json_str(json::compact(sample_report().to_json()));
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(*one, sample_report());
}

// Gives each test an empty directory and removes it afterwards.
class ArchiveFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("korvan-reports-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next call reads it.
  void put(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  // A file that cannot be opened reads as an empty string, not as an error.
  std::string get(const std::string& name) {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(ArchiveFiles, SaveLoadAndKeepNewest30) {
  // Without a directory the archive has no path, and save still reports success.
  Archive none = Archive::load(std::nullopt);
  EXPECT_FALSE(none.path.has_value());
  EXPECT_TRUE(none.save());

  Archive a = Archive::load(dir_);
  ASSERT_TRUE(a.path.has_value());
  EXPECT_TRUE(a.reports.empty());
  // 31 reports, made at 0 to 30, go one past the limit of 30. The front must then be 30, the last
  // one added, since the newest comes first.
  for (int i = 0; i < 31; ++i) {
    Report r;
    r.made_ms = static_cast<std::uint64_t>(i);
    a.add(r);
  }
  ASSERT_EQ(a.reports.size(), 30u);
  EXPECT_EQ(a.reports.front().made_ms, 30u);
  a.done_day = 19000;
  ASSERT_TRUE(a.save());
  // No temporary file may remain next to the archive after a successful save.
  EXPECT_FALSE(fs::exists(dir_ / "reports.json.tmp"));
  Archive b = Archive::load(dir_);
  EXPECT_EQ(b, a);
  EXPECT_EQ(get("reports.json"), a.to_json_text());
}

// The period "week" is unknown, so loading gives an empty archive instead of the stored report.
TEST_F(ArchiveFiles, UnreadableFileIsKeptBeforeReplacement) {
  const std::string damaged = R"({"reports":[{"period":"week"}]})";
  put("reports.json", damaged);
  Archive a = Archive::load(dir_);
  EXPECT_TRUE(a.reports.empty());
  EXPECT_EQ(a.done_day, 0);
  // The copy must exist right after loading, because the next save replaces reports.json and the
  // old bytes would be lost.
  EXPECT_EQ(get("reports.json.bad"), damaged);
  a.add(Report{});
  ASSERT_TRUE(a.save());
  // Saving the new archive must leave the kept copy alone.
  EXPECT_EQ(get("reports.json.bad"), damaged);
  EXPECT_EQ(Archive::load(dir_).reports.size(), 1u);
}

}  // namespace
}  // namespace korvan::server::records
