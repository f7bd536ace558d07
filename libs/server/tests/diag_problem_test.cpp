// The server's problem reports: what goes in, the preview kept for a send,
// which report a send uploads, and what is recorded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "admin_read_fixture.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/base/zip.hpp"
#include "korvan/server/core/config.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/core/log_tail.hpp"
#include "korvan/server/admin/problem.hpp"
#include "korvan/testing/loopback_http.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for one scope and puts the old state back at its end. Only the
// pointer to the name is kept, so pass a literal or something that lives as long.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer that getenv gave.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that did not exist is removed again, not left behind as an empty one.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Keeps the order of the report, which the tests compare as well. The preview must have a "files"
// array.
std::vector<std::string> names(const json::Value& preview) {
  std::vector<std::string> out;
  for (auto& f : preview.find("files")->as_array()) out.push_back(f.find("name")->as_string());
  return out;
}

// Gives a marker for an absent file, so a failed check shows that instead of an empty text.
std::string file_text(const json::Value& preview, std::string_view name) {
  for (auto& f : preview.find("files")->as_array())
    if (f.find("name")->as_string() == name) return f.find("text")->as_string();
  return "(missing)";
}

// The entries of an uploaded body, unpacked: name and text each.
std::vector<std::pair<std::string, std::string>> uploaded(const std::string& body) {
  // The body is JSON with the zip inside it as base64. Without a readable body or zip the result
  // is empty.
  auto v = json::parse(body);
  EXPECT_TRUE(v);
  std::vector<std::pair<std::string, std::string>> out;
  if (!v) return out;
  auto zip = from_base64(v->find("zip")->as_string());
  // Feedback is sent with an empty zip, so that case is no test failure here.
  if (!zip || zip->empty()) return out;
  auto entries = zip::read(*zip);
  EXPECT_TRUE(entries);
  if (entries)
    for (auto& e : *entries) out.push_back({e.name, std::string(as_chars(e.data))});
  return out;
}

// Gives the same pairs as uploaded(), so that one comparison covers names, texts and order of a
// preview and its upload.
std::vector<std::pair<std::string, std::string>> files_of(const json::Value& preview) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& f : preview.find("files")->as_array())
    out.push_back({f.find("name")->as_string(), f.find("text")->as_string()});
  return out;
}

// The members depend on their order: dir comes first because home and the server use its path, and
// it is destroyed last, after both.
struct ProblemServer : ::testing::Test {
  TempDir dir;
  ScopedDataHome home{dir.path()};
  std::optional<ReadServer> rs;
  void SetUp() override {
    rs.emplace(dir.path());
    rs->start_admin();
    // A send needs the server's own key; without it the command fails, as NoKeyOfItsOwn shows.
    ASSERT_TRUE(identity::load_or_create_server_key(dir.path()));
  }
  server::Server& s() { return *rs->server; }
  // Asks for the report without sending it; the server keeps it for a later send. The note is
  // pasted into the JSON as it is, so it must hold no quotes or backslashes.
  json::Value preview(const std::string& note) {
    auto r = run(s(), R"({"cmd":"problem.report","note":")" + note + R"("})");
    EXPECT_TRUE(r);
    return r ? *r : json::Value();
  }
  // Gives the whole answer as text, so tests can compare it literally. The note is pasted in raw,
  // as in preview().
  std::string send(const std::string& note, bool feedback = false) {
    return answer(run(s(), R"({"cmd":"problem.report","send":true,"code":"C","feedback":)" +
                               std::string(feedback ? "true" : "false") + R"(,"note":")" + note + R"("})"));
  }
  // One text for each recorded entry: its action, a space and the detail as compact JSON.
  std::vector<std::string> box_actions() {
    std::vector<std::string> out;
    for (auto& e : entries(s())) out.push_back(e.action + " " + json::compact(e.detail));
    return out;
  }
};

TEST_F(ProblemServer, EntriesInOrderAndMasked) {
  keep_settings(s(), dir.path());
  ASSERT_TRUE(s().save_setting([](server::Settings& st) {
    st.password_hash = "argon-hash";
    st.public_host = "play.example.org";
    st.listing.mode = "private";
  }));
  // These two files are written while the server runs; the report picks them up when it is made.
  std::ofstream(dir.path() / "ai.json") << R"({"enabled":true,"kind":"openai","url":"https://ai.example/v1"})";
  std::ofstream(dir.path() / "start-error.json") << R"({"error":"port 33700 in use at 10.0.0.2:33700"})";
  // Only the address may be hidden: the port after it helps to explain a connection problem and
  // stays readable.
  log_tail::push("warn", "login from 192.168.1.7:4000 refused");
  // The note is masked too, both in its own field and where the summary repeats it.
  auto p = preview("cannot connect, password=hunter2");
  // The order is part of the contract: the summary opens the report and the log closes it, which
  // the upload test relies on.
  EXPECT_EQ(names(p), (std::vector<std::string>{"overzicht.txt", "status.json", "server.json", "ai.json",
                                                "start-error.json", "log.txt"}));
  EXPECT_EQ(p.find("kind")->as_string(), "server");
  EXPECT_EQ(p.find("note")->as_string(), "cannot connect, password=***");
  auto summary = file_text(p, "overzicht.txt");
  EXPECT_NE(summary.find("What went wrong:\ncannot connect, password=***\n\nServer: Read server\nUsers online: 0\n"
                         "Channels: 1\nPort: UDP 33700\nUptime: 0 s\nPublic list: private\nAI: on (Openai)\n"),
            std::string::npos)
      << summary;
  auto settings = file_text(p, "server.json");
  EXPECT_NE(settings.find("\"password_hash\": \"***\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"public_host\": \"***\""), std::string::npos);
  // A setting without a value is written as null, not left out.
  EXPECT_NE(settings.find("\"newcomer_role\": null"), std::string::npos);
  EXPECT_NE(file_text(p, "ai.json").find("\"url\": \"***\""), std::string::npos);
  EXPECT_NE(file_text(p, "start-error.json").find("[ip]:33700"), std::string::npos);
  auto log = file_text(p, "log.txt");
  // The match starts at the Z because the time before it differs from run to run; WARN is padded
  // to five characters.
  EXPECT_NE(log.find("Z WARN  login from [ip]:4000 refused\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\n"));
}

// The AI service's key stays on this server even where the log echoed it.
TEST_F(ProblemServer, TheLogKeepsNoAiKey) {
  ASSERT_TRUE(s().ai_control.store_key(dir.path(), std::string_view("sk-test-0123456789")));
  log_tail::push("warn", "the service refused sk-test-0123456789 at once");
  auto log = file_text(preview("slow"), "log.txt");
  // This check alone would also pass on a report without a log, as file_text() then gives its
  // marker; the next one proves that the line is there with only the key replaced.
  EXPECT_EQ(log.find("sk-test-0123456789"), std::string::npos) << log;
  EXPECT_NE(log.find("the service refused *** at once"), std::string::npos) << log;
}

// Started with only Games on the command line, given Raid while running: the
// report's settings name the channels the server has now.
TEST_F(ProblemServer, TheSettingsNameTheChannelsAsTheyAreNow) {
  keep_settings(s(), dir.path());
  ASSERT_TRUE(run(s(), R"({"cmd":"channel.create","name":"Games"})"));
  // Set after Games was made and before Raid, so the kept run settings know only Games and the
  // report has to get Raid from the running server.
  s().run_settings.with([](std::optional<server::RunSettings>& r) {
    r.emplace();
    r->channels = {"Games"};
  });
  ASSERT_TRUE(run(s(), R"({"cmd":"channel.create","name":"Raid"})"));
  auto settings = json::parse(file_text(preview(""), "server.json"));
  ASSERT_TRUE(settings);
  const auto channels = json::compact(*settings->find("channels"));
  // The fragment also fixes the order: Raid comes directly after Games.
  EXPECT_NE(channels.find(R"("Games","Raid")"), std::string::npos) << channels;
}

TEST_F(ProblemServer, MissingFilesAreLeftOut) {
  std::ofstream(dir.path() / "ai.json") << "not json";
  // No settings in memory: the folder's server.json stands in.
  std::ofstream(dir.path() / "server.json") << R"({"name":"On disk","password_hash":"h"})";
  auto p = preview("");
  // The password is masked in a file from disk as well, and the text is laid out anew with two
  // spaces.
  EXPECT_EQ(file_text(p, "server.json"), "{\n  \"name\": \"On disk\",\n  \"password_hash\": \"***\"\n}");
  // The damaged ai.json is left out, like start-error.json, which was never written.
  EXPECT_EQ(names(p), (std::vector<std::string>{"overzicht.txt", "status.json", "server.json", "log.txt"}));
  EXPECT_NE(file_text(p, "overzicht.txt").find("(no description)"), std::string::npos);
  // Damaged AI settings read as the defaults: off.
  EXPECT_NE(file_text(p, "overzicht.txt").find("\nAI: off\n"), std::string::npos);
}

// Calls collect() with a made-up status, so absent values can be seen: numbers print as null, the
// name as a dash and the list as off. AI is a dash here because there is no folder to read
// settings from, which differs from "off".
TEST(ProblemSummary, StatusWithoutNameOrListingAndNoFolder) {
  ReadServer rs;
  auto r = problem::collect(*rs.server, "", *json::parse(R"({"users":2})"));
  EXPECT_NE(r.entries[0].text.find("\n\nServer: -\nUsers online: 2\nChannels: null\nPort: UDP null\nUptime: null s\n"
                                   "Public list: off\nAI: -\n"),
            std::string::npos)
      << r.entries[0].text;
  auto names = std::vector<std::string>{};
  for (auto& e : r.entries) names.push_back(e.name);
  // In memory only, without a settings slot: no server.json at all.
  EXPECT_EQ(names, (std::vector<std::string>{"overzicht.txt", "status.json", "log.txt"}));
}

TEST(ProblemLog, CutToTheNewestMebibyte) {
  using server::records::LogLine;
  EXPECT_EQ(problem::log_text({}), "(no log lines)\n");
  // 3,723,000 ms is 1 h, 2 min and 3 s. The second time lies one day and 59 s in; the day falls
  // away and 00:00:59 remains.
  std::vector<LogLine> lines = {{1, 3'723'000, "info", "one"}, {2, 86'400'000 + 59'000, "error", "two"}};
  EXPECT_EQ(problem::log_text(lines), "01:02:03Z INFO  one\n00:00:59Z ERROR two\n");
  // Three lines of 400,000 bytes of text (and 16 of head and line end):
  // only the newest two fit in 1 MiB.
  std::vector<LogLine> big;
  // A different letter for each line shows afterwards which ones were kept.
  for (std::uint64_t k = 0; k < 3; ++k) big.push_back({k, 0, "warn", std::string(400'000, static_cast<char>('a' + k))});
  auto text = problem::log_text(big);
  // The time takes 9 bytes, the padded level 5 and two spaces 2; with the line end that makes
  // 400,017 for a line. Two are 800,034 bytes, a third would make 1,200,051, over the limit of
  // 1,048,576.
  EXPECT_EQ(text.size(), 2u * (400'000 + 17));
  // The first byte after the head of 16 is a b, so the oldest line went and the other two are
  // still in order.
  EXPECT_EQ(text[16], 'b');
  // The text alone fills the limit, so its head no longer fits. The line is dropped whole, not
  // cut, and the placeholder stands in.
  std::vector<LogLine> huge = {{1, 0, "info", std::string(problem::kMaxLog, 'x')}};
  EXPECT_EQ(problem::log_text(huge), "(no log lines)\n");
}

TEST_F(ProblemServer, WhichReportASendUploads) {
  test::LoopbackHttp ok(200, R"({"reference":"R-1"})");
  ScopedEnv env("KORVAN_PROBLEM_URL", ok.url());
  // The last field tells whether the upload must equal the preview. A blank note stands for the
  // one in the preview, another note asks for a new report, and a preview is good for less than
  // 900 s.
  struct Case {
    const char* name;
    const char* preview_note;
    std::chrono::seconds wait;
    const char* send_note;
    bool same;
  } cases[] = {
      {"same note", "broken", 0s, "broken", true},
      {"empty note", "broken", 0s, "  ", true},
      {"other note", "broken", 0s, "other", false},
      {"899 s", "broken", 899s, "broken", true},
      {"900 s", "broken", 900s, "broken", false},
  };
  std::size_t sent = 0;
  for (auto& c : cases) {
    auto p = preview(c.preview_note);
    rs->clock->advance(c.wait);
    // Logged after the preview, so it tells the two apart: a kept report cannot contain this line,
    // a new one must.
    log_tail::push("info", std::string("between ") + c.name);
    EXPECT_EQ(send(c.send_note), R"({"data":{"reference":"R-1","sent":true},"ok":true})") << c.name;
    ASSERT_EQ(ok.bodies().size(), ++sent);
    auto got = uploaded(ok.bodies().back());
    EXPECT_EQ(got == files_of(p), c.same) << c.name;
    if (!c.same) {
      ASSERT_FALSE(got.empty());
      // The log is the last file of a report.
      EXPECT_NE(got.back().second.find(std::string("between ") + c.name), std::string::npos) << c.name;
    }
    // A send that was accepted empties the slot, so the next case cannot get an older preview.
    EXPECT_FALSE(s().problem_slot.with([](auto& slot) { return slot.has_value(); })) << c.name;
  }
  auto actions = box_actions();
  // Five sends give five entries; the previews in between are not recorded.
  ASSERT_EQ(actions.size(), 5u);
  EXPECT_EQ(actions[0], R"(problem.report {"feedback":false,"reference":"R-1"})");
}

TEST_F(ProblemServer, FeedbackCarriesOnlyTheNote) {
  test::LoopbackHttp ok(200, R"({"reference":"F-9"})");
  ScopedEnv env("KORVAN_PROBLEM_URL", ok.url());
  // A preview is waiting in the slot, so the empty zip below shows that feedback does not take it
  // along.
  auto p = preview("x");
  EXPECT_EQ(send("nice work", true), R"({"data":{"reference":"F-9","sent":true},"ok":true})");
  auto body = json::parse(ok.bodies().at(0));
  EXPECT_EQ(body->find("zip")->as_string(), "");
  // The payload is itself JSON kept as a string in the body, so it is parsed a second time.
  auto payload = json::parse(body->find("payload")->as_string());
  EXPECT_EQ(payload->find("type")->as_string(), "feedback");
  EXPECT_EQ(payload->find("note")->as_string(), "nice work");
  EXPECT_EQ(payload->find("code")->as_string(), "C");
  EXPECT_EQ(box_actions().back(), R"(problem.report {"feedback":true,"reference":"F-9"})");

  // Without "send" feedback gives a preview as well: the note is trimmed and there are no files.
  auto f = run(s(), R"({"cmd":"problem.report","feedback":true,"note":" thanks "})");
  EXPECT_EQ(json::compact(*f),
            R"({"feedback":true,"files":[],"kind":"server","note":"thanks","too_large":false,"zip_size":0})");
}

TEST_F(ProblemServer, ARefusedSendIsRetriedWithTheSameReport) {
  auto p = preview("broken");
  {
    test::LoopbackHttp refusing(503, R"({"error":"busy","message":"try later"})");
    ScopedEnv env("KORVAN_PROBLEM_URL", refusing.url());
    // The command itself succeeded, so ok stays true; the refusal is in "sent", with the other
    // side's error as the code.
    EXPECT_EQ(send("broken"), R"({"data":{"code":"busy","message":"try later","sent":false},"ok":true})");
    EXPECT_EQ(uploaded(refusing.bodies().at(0)), files_of(p));
  }
  EXPECT_TRUE(box_actions().empty());  // nothing recorded for a refusal
  // 600 s is within the 900 s that a preview lasts, so the retry must still use it, without the
  // line logged next.
  rs->clock->advance(600s);
  log_tail::push("info", "later line");
  test::LoopbackHttp ok(200, R"({"reference":"R-2"})");
  ScopedEnv env("KORVAN_PROBLEM_URL", ok.url());
  // An empty note matches the kept report, so the retry needs no copy of the first note.
  EXPECT_EQ(send(""), R"({"data":{"reference":"R-2","sent":true},"ok":true})");
  EXPECT_EQ(uploaded(ok.bodies().at(0)), files_of(p));
  EXPECT_EQ(box_actions().size(), 1u);
}

TEST_F(ProblemServer, NoKeyOfItsOwn) {
  // SetUp made a key, so it is taken away again here, from this folder and from the files in the
  // data folder with "key" in their name.
  std::filesystem::remove_all(dir.path() / "xdg");
  for (auto& f : std::filesystem::directory_iterator(dir.path()))
    if (f.path().filename().string().find("key") != std::string::npos) std::filesystem::remove_all(f.path());
  // If a key can still be loaded, the send would not fail for the reason tested here.
  if (identity::load_server_key(dir.path())) GTEST_SKIP() << "the key is kept elsewhere";
  EXPECT_EQ(send("x"), R"({"error":"failed","message":"this server has no key of its own yet","ok":false})");
}

TEST(ProblemSend, NoDataFolder) {
  ReadServer rs;
  rs.start_admin();
  // This receiver would accept a report, so its empty list at the end proves that the command
  // stopped before any request.
  test::LoopbackHttp ok(200, R"({"reference":"R"})");
  ScopedEnv env("KORVAN_PROBLEM_URL", ok.url());
  EXPECT_EQ(answer(run(*rs.server, R"({"cmd":"problem.report","send":true})")),
            R"({"error":"failed","message":"this server keeps no data folder","ok":false})");
  EXPECT_TRUE(ok.bodies().empty());
}

}  // namespace
}  // namespace korvan::test
