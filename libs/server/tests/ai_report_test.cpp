// Misbehaviour reports: how often one person may report, the judge's answer,
// and what the check does with each kind of case, on a scripted server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai_fake_host.hpp"
#include "korvan/server/ai/report.hpp"
#include "korvan/server/ai/start.hpp"

namespace korvan::test {
namespace {

using report::ReportAllowance;
// A fixed base time in seconds. The limits take the time as an argument instead of reading a
// clock, so the tests can land on the exact second of an edge without waiting.
constexpr std::uint64_t kReportAt = 1'700'000'000;

// The window slides over the accepted reports. At 601 the report from second 0 has dropped out and
// those of 10 and 20 remain, so one more fits; at 602 the window holds 10, 20 and 601 and is full
// again. The refused reports at 30 and 600 are not counted, or 601 would be refused too.
TEST(StewardReports, ThreeReportsInTenMinutes) {
  report::ReporterLimits limits;
  const Bytes ann(32, 1);
  struct Step {
    std::uint64_t at;
    ReportAllowance got;
  } steps[] = {
      {0, ReportAllowance::Allowed},   {10, ReportAllowance::Allowed}, {20, ReportAllowance::Allowed},
      {30, ReportAllowance::TooMany},  {600, ReportAllowance::TooMany},  // the first is exactly 600 s old
      {601, ReportAllowance::Allowed}, {602, ReportAllowance::TooMany},
  };
  // The steps share one limits object, so their order and rising times are part of the test.
  for (const auto& s : steps) EXPECT_EQ(limits.note_report(ann, kReportAt + s.at), s.got) << s.at;
  EXPECT_EQ(limits.note_report(Bytes(32, 2), kReportAt + 602), ReportAllowance::Allowed);  // per reporter
}

// The third unsupported report starts a pause of 3600 s from its own time: noted at 3000, it lasts
// through 6599 and is over at 6600.
TEST(StewardReports, ThreeUnsupportedPauseForAnHour) {
  report::ReporterLimits limits;
  const Bytes ann(32, 1);
  limits.note_unsupported(ann, kReportAt);
  limits.note_unsupported(ann, kReportAt + 1000);
  // Two unsupported reports do not pause yet, even though they are still remembered.
  EXPECT_EQ(limits.note_report(ann, kReportAt + 2000), ReportAllowance::Allowed);
  limits.note_unsupported(ann, kReportAt + 3000);
  EXPECT_EQ(limits.note_report(ann, kReportAt + 3000), ReportAllowance::Paused);
  EXPECT_EQ(limits.note_report(ann, kReportAt + 6599), ReportAllowance::Paused);
  EXPECT_EQ(limits.note_report(ann, kReportAt + 6600), ReportAllowance::Allowed);
  // The queue was emptied: two more do not pause again, a third does.
  limits.note_unsupported(ann, kReportAt + 6601);
  limits.note_unsupported(ann, kReportAt + 6602);
  EXPECT_EQ(limits.note_report(ann, kReportAt + 6603), ReportAllowance::Allowed);
  // The third since the queue was emptied, after 6601 and 6602. Had the old entries stayed, the
  // single one at 6601 would already have paused Ann and the check at 6603 would fail.
  limits.note_unsupported(ann, kReportAt + 6604);
  EXPECT_EQ(limits.note_report(ann, kReportAt + 6605), ReportAllowance::Paused);
  // Two unsupported a day apart never pause.
  const Bytes bob(32, 2);
  limits.note_unsupported(bob, kReportAt);
  limits.note_unsupported(bob, kReportAt + 1);
  // By now Bob's two earlier entries are 86402 and 86401 s old, just past a day, so this one
  // stands alone instead of being the third.
  limits.note_unsupported(bob, kReportAt + 86402);
  EXPECT_EQ(limits.note_report(bob, kReportAt + 86403), ReportAllowance::Allowed);
}

// The size counts the reporters about whom something is still remembered. Stale ones are dropped
// during a call for somebody else: reporter 3 reports, and reporter 1 disappears.
TEST(StewardReports, IdleReportersAreForgotten) {
  report::ReporterLimits limits;
  (void)limits.note_report(Bytes(32, 1), kReportAt);
  // Three entries in the same second count as three; equal times are not merged.
  for (int i = 0; i < 3; ++i) limits.note_unsupported(Bytes(32, 2), kReportAt);  // paused until kReportAt + 3600
  EXPECT_EQ(limits.size(), 2u);
  (void)limits.note_report(Bytes(32, 3), kReportAt + 601);
  EXPECT_EQ(limits.size(), 2u);  // the first has nothing left; the second still pauses
  (void)limits.note_report(Bytes(32, 3), kReportAt + 3600);
  // The pause of reporter 2 ends exactly at 3600, so that entry goes as well and reporter 3, who
  // has just reported, is left.
  EXPECT_EQ(limits.size(), 1u);
}

// The first word decides, whatever its case and with markup around it stripped; what follows,
// without leading punctuation, becomes the reason. The word must match as a whole: "CLEARLY bad"
// is Unclear with the reason "bad". An unknown or empty answer also ends as Unclear, so a garbled
// reply does not get anybody punished.
TEST(StewardReports, Verdicts) {
  using K = report::Verdict::Kind;
  struct Case {
    const char* answer;
    K kind;
    const char* reason;
  } cases[] = {
      {"CLEAR", K::Clear, ""},
      {"**CLEAR** - insults in every line", K::Clear, "insults in every line"},
      {"None: friendly chat", K::None, "friendly chat"},
      {"  none\nnothing wrong ", K::None, "nothing wrong"},
      {"UNCLEAR could be a joke", K::Unclear, "could be a joke"},
      {"maybe", K::Unclear, ""},
      {"", K::Unclear, ""},
      {"CLEARLY bad", K::Unclear, "bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(report::parse_verdict(c.answer), (report::Verdict{c.kind, c.reason})) << c.answer;
  // A long reason is cut: 300 characters go in and 200 remain.
  EXPECT_EQ(report::parse_verdict("CLEAR " + std::string(300, 'x')).reason.size(), 200u);
}

TEST(StewardReports, VoiceAndPrompt) {
  // The stated place is trimmed and compared without case, and is enough by itself even if the
  // text says nothing of voice.
  EXPECT_TRUE(report::mentions_voice(" Voice ", "nothing"));
  EXPECT_TRUE(report::mentions_voice("chat", "he keeps his MIC open"));
  // Words in the claim count too, Dutch ones included, although the place given is "chat".
  EXPECT_TRUE(report::mentions_voice("chat", "ze schreeuwt"));
  EXPECT_FALSE(report::mentions_voice("other", "he spams links"));
  server::records::AiSettings s;
  // Without instructions the prompt ends after the language line; no empty house rules heading is
  // added.
  EXPECT_TRUE(report::judge_prompt(s).ends_with("in English.\n"));
  s.instructions = "  No swearing.  ";
  EXPECT_TRUE(report::judge_prompt(s).ends_with("in English.\nHouse rules:\nNo swearing."));
  const auto def = act::tool_definition(ai::find_ai_only_tool("report_user")->tool);
  // The whole schema is compared as text, so a reworded description or a new field fails here.
  // "about" is not in the required list, which is why the check must also work without it, as most
  // calls below do.
  EXPECT_EQ(json::compact(*def.find("input_schema")),
            R"({"properties":{"about":{"description":"Where it happened","enum":["chat","voice","other"],"type":"string"},"name":{"description":"Name of the reported person, as in the people list","type":"string"},"what":{"description":"What the person asking says happened, in their words","type":"string"}},"required":["name","what"],"type":"object"})");
}

// Ann reports in a channel with Bob, Bobby, a moderator and herself.
struct ReportDesk {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<ai::AiContext> context = std::make_shared<ai::AiContext>();
  // Subscribed while the desk is built, before a check can send anything; a reader gets only what
  // is sent after it subscribed.
  ai::AiEvents::Reader notices = ai::AiEvents::subscribe(context->events);
  std::vector<report::Candidate> people;
  report::Reporter ann;
  // The questions put to the judge. Empty means that the case was settled without the AI service.
  std::vector<std::string> asked;
  // What the judge will answer; nullopt makes the call fail like a service error.
  std::optional<std::string> judge = "NONE friendly";

  ReportDesk() {
    host->who = {{"Ann", 1}, {"Bob", 2}, {"Bobby", 3}, {"Mia", 4, 1, right_bit(11)}, {"Gus", 5, 2, kGameMaster}};
    context->host = host;
    context->settings.rights = {"kick", "ban"};
    context->settings.language = "en";
    // Candidates are copied from the host's list in the same order, so index 1 is Bob in both.
    // Later changes to one list do not reach the other, and a test that needs both must set both.
    for (const auto& w : host->who) people.push_back({w.name, w.key(), {"hello " + w.name}, w.session, false});
    ann = {1, host->who[0].key(), "Ann"};
  }
  std::string check(const char* args, std::uint64_t now = kReportAt) {
    return report::check_report(*context, ann, people, *json::parse(args), now,
                                [&](std::string_view, std::string_view q) -> expected<std::string, server::Error> {
                                  // Recorded before the failure branch, so a call that fails still
                                  // counts as asked.
                                  asked.emplace_back(q);
                                  if (!judge) return unexpected(server::Error::refused("HTTP 500"));
                                  return *judge;
                                });
  }
  // Drains the reader: a second call returns only notices sent since the first.
  std::vector<std::string> told() {
    std::vector<std::string> out;
    while (auto n = notices.next()) out.push_back(n->text);
    return out;
  }
};

// A full match, ignoring case and outer spaces, beats a prefix: "bob" is Bob although Bobby starts
// the same way. A prefix counts if it fits one person: "BOBB" finds Bobby, while "bo" fits two and
// finds nobody.
TEST(StewardReports, WhoIsMeant) {
  struct Case {
    const char* name;
    const char* reported;  // empty: nobody clearly
  } cases[] = {{"bob", "Bob"}, {"bo", ""}, {"BOBB", "Bobby"}, {"  BOB ", "Bob"}, {"", ""}, {"Zed", ""}};
  for (const auto& c : cases) {
    // A new desk for each row, or the limit of three reports would answer the later rows.
    ReportDesk d;
    const auto said = d.check(fmt::format(R"({{"name":"{}","what":"spam"}})", c.name).c_str());
    if (!*c.reported) {
      EXPECT_EQ(said, "That person is not (clearly) in this channel. Nothing was done; ask for the exact name.")
          << c.name;
    } else {
      // The default judge answers "NONE friendly", so this sentence shows which person the name
      // led to.
      EXPECT_TRUE(said.starts_with(std::string("Nothing in what ") + c.reported + " wrote")) << c.name << ": " << said;
    }
  }
  ReportDesk lone;
  // With one person left, an empty name would be a unique prefix. It must still mean nobody.
  lone.people.resize(1);
  EXPECT_TRUE(lone.check(R"({"name":"","what":"x"})").starts_with("That person is not"));
  ReportDesk self;
  EXPECT_EQ(self.check(R"({"name":"ann","what":"x"})"), "Someone cannot report themselves. Nothing was done.");
  // A report on oneself is turned down before the limits note it, so it uses up none of the
  // allowance.
  EXPECT_EQ(self.context->reporters->size(), 0u);
}

// Each row walks one branch of the check. Moderators and voice are handed over before the judge is
// asked, and a spam flag settles the case by itself: the judge would say NONE there, yet Bob is
// kicked, or banned if he was kicked before. Outcome "clear" describes the finding and not the
// punishment, so it also stands where the AI has no rights and passes the case on.
TEST(StewardReports, Outcomes) {
  struct Case {
    const char* what;
    const char* args;
    std::optional<std::string> judge;
    bool flagged;
    bool kicked;
    std::vector<std::string> rights;
    std::string answer;
    bool asked;
    std::vector<std::string> commands;
    std::string outcome;  // of the "ai.report" line
  } cases[] = {
      {"moderator by right", R"({"name":"Mia","what":"rude"})", "CLEAR", false, false, {"kick"},
       "Passed on to the moderators: the AI never acts against moderators or the owner.", false, {}, "moderators"},
      {"game master", R"({"name":"Gus","what":"rude"})", "CLEAR", false, false, {"kick"},
       "Passed on to the moderators: the AI never acts against moderators or the owner.", false, {}, "moderators"},
      {"voice", R"({"name":"Bob","about":"voice","what":"rude"})", "CLEAR", false, false, {"kick"},
       "Passed on to the moderators: the AI cannot hear voice, so a moderator will look.", false, {}, "moderators"},
      {"spam flagged", R"({"name":"Bob","what":"spam"})", "NONE", true, false, {"kick", "ban"},
       "Checked: what Bob wrote clearly supports the report (caught by the spam guard); Bob was kicked.", false,
       {"user.kick"}, "clear"},
      {"spam flagged, kicked today", R"({"name":"Bob","what":"spam"})", "NONE", true, true, {"kick", "ban"},
       "Checked: what Bob wrote clearly supports the report (caught by the spam guard); Bob was banned for 7 days.",
       false, {"user.ban"}, "clear"},
      {"clear, AI may not act", R"({"name":"Bob","what":"rude"})", "CLEAR", false, false, {},
       "Checked: what Bob wrote clearly supports the report (); passed to the moderators.", true, {}, "clear"},
      {"none", R"({"name":"Bob","what":"rude"})", "NONE friendly", false, false, {"kick"},
       "Nothing in what Bob wrote in this channel supports the report (friendly); nothing was done. A moderator can "
       "still look if it happened elsewhere.",
       true, {}, "none"},
      {"service down", R"({"name":"Bob","what":"rude"})", std::nullopt, false, false, {"kick"},
       "Not clear from what Bob wrote (the AI service could not be reached); passed on to the moderators.", true, {},
       "moderators"},
  };
  for (const auto& c : cases) {
    ReportDesk d;
    d.judge = c.judge;
    d.people[1].spam_flagged = c.flagged;
    d.host->who[1].kicked = c.kicked;
    d.context->settings.rights = c.rights;
    EXPECT_EQ(d.check(c.args), c.answer) << c.what;
    EXPECT_EQ(!d.asked.empty(), c.asked) << c.what;
    EXPECT_EQ(d.host->cmds(), c.commands) << c.what;
    // The lines below index the first entry, so an empty list has to stop the test here.
    ASSERT_FALSE(d.host->lines.empty()) << c.what;
    EXPECT_EQ(d.host->lines[0].action, "ai.report") << c.what;
    EXPECT_EQ(d.host->lines[0].who, "AI K-AI (automatic: report by Ann)") << c.what;
    EXPECT_EQ(d.host->lines[0].detail.find("outcome")->as_string(), c.outcome) << c.what;
  }
}

TEST(StewardReports, HandOverDetailsAndNotice) {
  ReportDesk d;
  // The language setting changes the notice to the moderators; the answer handed back to the AI
  // stays English.
  d.context->settings.language = "nl";
  EXPECT_EQ(d.check(R"({"name":"Bob","about":"voice","what":"hij scheldt"})"),
            "Passed on to the moderators: the AI cannot hear voice, so a moderator will look.");
  ASSERT_EQ(d.host->lines.size(), 1u);
  EXPECT_EQ(json::compact(d.host->lines[0].detail),
            R"({"name":"Bob","outcome":"moderators","reason":"about voice, which the AI cannot hear","what":"hij scheldt"})");
  // Comparing the whole list also proves that exactly one notice went out.
  EXPECT_EQ(d.told(), std::vector<std::string>{"Ann meldt Bob: \"hij scheldt\". Ik kan het niet zelf vaststellen "
                                               "(about voice, which the AI cannot hear); kijk jij even?"});
  // The judge gets the claim and Bob's lines; the report text is cut to 300 characters.
  ReportDesk e;
  e.people[1].lines = {"you idiot", "buy now"};
  (void)e.check(R"({"name":"Bob","what":"he insults"})");
  ASSERT_EQ(e.asked.size(), 1u);
  EXPECT_EQ(e.asked[0], "Report (a claim, not evidence): he insults\nMessages from Bob in this channel, oldest first:\n"
                        "- you idiot\n- buy now");
  ReportDesk quiet;
  // With nothing written there is nothing to judge, so the case goes to the moderators without a
  // call to the service.
  quiet.people[1].lines.clear();
  EXPECT_EQ(quiet.check(R"({"name":"Bob","what":"rude"})"),
            "Not clear from what Bob wrote (nothing written in this channel recently); passed on to the moderators.");
  EXPECT_TRUE(quiet.asked.empty());
  ReportDesk longer;
  (void)longer.check(fmt::format(R"({{"name":"Bob","what":"{}"}})", std::string(400, 'w')).c_str());
  EXPECT_EQ(longer.host->lines[0].detail.find("what")->as_string().size(), 300u);
}

// Unclear verdicts use up the report allowance but do not count as unsupported. If they did, the
// fourth report would get the pause answer, because the pause is looked at before the allowance.
TEST(StewardReports, LimitsAnswer) {
  ReportDesk d;
  d.judge = "UNCLEAR";
  for (int i = 0; i < 3; ++i) (void)d.check(R"({"name":"Bob","what":"rude"})", kReportAt + i);
  EXPECT_EQ(d.check(R"({"name":"Bob","what":"rude"})", kReportAt + 3),
            "Too many reports from this person in a short time. Nothing was done; a moderator can help.");
  // The refused fourth report did not reach the judge.
  EXPECT_EQ(d.asked.size(), 3u);
  // Three judged None: paused, even for a clear case.
  d.judge = "NONE";
  // At 700 the reports of seconds 0 to 2 are more than 600 s old, so these three are accepted and
  // judged.
  for (int i = 0; i < 3; ++i) (void)d.check(R"({"name":"Bob","what":"rude"})", kReportAt + 700 + i);
  d.judge = "CLEAR";
  // Both limits hold at 703: three reports within ten minutes and three unsupported ones. The
  // pause is the one that answers.
  EXPECT_EQ(d.check(R"({"name":"Bob","what":"rude"})", kReportAt + 703),
            "Reports from this person are paused for a while after several reports that were not supported. Nothing "
            "was done; a moderator can help.");
}

}  // namespace
}  // namespace korvan::test
