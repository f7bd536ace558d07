// The steward where the AI's connection meets it: tool calls of an answer,
// a yes to a parked action, spam, and who a report can be about; over a
// logged-in end-to-end session and a scripted server.
#include <gtest/gtest.h>

#include <algorithm>

#include "ai_fake_host.hpp"
#include "korvan/server/ai/hooks.hpp"
#include "korvan/server/ai/memory.hpp"
#include "korvan/server/ai/spam.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/testing/e2e_session.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/scripted_http.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

using bot::SpamStep;

// The AI (session 1) alone in channel 1 with Pete (Player), Gus (Game
// Master) and Olly (the owner, at a player's rank); Bea waits elsewhere.
struct Channel {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ai::AiContext> context = std::make_shared<ai::AiContext>();
  e2e::testing::LoggedIn ai = e2e::testing::logged_in(1, {"K-AI", "test", "1", {}, {}});
  ai::AiMemory memory{0};
  // No event loop runs in these tests, so the bell gets the system's executor and the tests look
  // into the queue themselves.
  std::shared_ptr<ai::Bell> bell = std::make_shared<ai::Bell>(asio::system_executor());
  ai::AnswerQueue answers = std::make_shared<ai::Inbox<ai::AiReply>>(bell);

  Channel() {
    // Kim is in the AI's channel too, with a player's rank but with the kick right added, so that
    // rank and rights can be told apart.
    host->who = {{"Pete", 11, 1, kPlayer}, {"Gus", 12, 2, kGameMaster}, {"Olly", 13, 1, kPlayer, true},
                 {"Bea", 14, 1, kPlayer}, {"Kim", 15, 1, kPlayer | right_bit(9)}};
    context->host = host;
    context->clock = clock;
    context->asking = std::make_shared<provider::AskPool>(1);
    // A starting point that several tests overwrite. What the AI may do depends on these words as
    // well as on the rights of whoever asks.
    context->settings.rights = {"kick", "ban"};
    e2e::testing::secure_alone(ai, 1);
    for (const auto& w : host->who) {
      proto::UserState u;
      u.session = w.session;
      u.channel = w.name == "Bea" ? 2 : 1;
      u.display_name = w.name;
      u.identity_key = w.key();
      u.role = w.rank;
      // EXPECT and not ASSERT, because gtest's fatal checks return a value expression and can't
      // stand in a constructor.
      EXPECT_TRUE(ai.session.dispatch(proto::Envelope::of(u)));
    }
    // Empties what the setup queued, so that sent() later counts only what a test itself causes.
    while (ai.session.pop_outgoing()) {
    }
  }
  // The name must be in the list, as the result of the search is followed unchecked. The reference
  // is into host->who, so adding someone there may leave it stale.
  const FakeHost::Who& who(std::string_view name) const {
    return *std::ranges::find(host->who, name, &FakeHost::Who::name);
  }
  // Counting also empties the queue, so a second call gives only what was sent since the first.
  std::size_t sent() {
    std::size_t n = 0;
    while (ai.session.pop_outgoing()) ++n;
    return n;
  }
  std::uint64_t now() const { return clock->unix_seconds(); }
};

// The calls share one context and run from refused to done to unavailable. Session 10 belongs to
// the Boss added below, so it is the AI's own rights that decide the refusals.
TEST(StewardDispatch, ToolCalls) {
  Channel c;
  ai::ToolCallContext call{c.context, {10, Bytes(32, 10), "Bea"}, {}, std::make_shared<std::atomic<bool>>(false), "kick Pete"};
  c.host->who.push_back({"Boss", 10, 3, kBoss});

  // get_report is private even when refused: the AI holds no moderation view here.
  c.context->settings.rights = {"administer"};
  EXPECT_EQ(ai::run_tool(call, "list_users", json::Value::object()).substr(0, 9), "Refused: ");
  // Checked before get_report is called, because that call sets the flag and nothing here sets it
  // back.
  EXPECT_FALSE(call.answer_private->load());
  EXPECT_EQ(ai::run_tool(call, "get_report", json::Value::object()).substr(0, 9), "Refused: ");
  EXPECT_TRUE(call.answer_private->load());

  c.context->settings.rights = {"kick"};
  EXPECT_TRUE(ai::run_tool(call, "kick_user", *json::parse(R"({"session":11})")).starts_with("Done. Result: "));
  // Exactly one command: the two refused calls before it left none behind.
  EXPECT_EQ(c.host->cmds(), std::vector<std::string>{"user.kick"});
  EXPECT_EQ(ai::run_tool(call, "Report_user", json::Value::object()), "Unknown action Report_user. Nothing was done.");

  // "EN" is not "en": the replies stay Dutch.
  c.context->settings.language = "EN";
  c.context->settings.rights = {"ban"};
  // A ban wants a yes, which is why it can be parked in the confirmation test. Here the asker's
  // own message is already one, so the ban runs within the call.
  ai::ToolCallContext yes{c.context, {10, Bytes(32, 10), "Boss"}, {}, std::make_shared<std::atomic<bool>>(false), "ja graag"};
  EXPECT_EQ(ai::run_tool(yes, "ban_user", *json::parse(R"({"session":11})")),
            "Done after their yes; tell them: Gedaan.");

  // Without a host nothing runs, report_user included.
  c.context->host = nullptr;
  for (auto tool : {"report_user", "kick_user", "nothing"})
    EXPECT_EQ(ai::run_tool(call, tool, json::Value::object()), "Not available.") << tool;
}

std::vector<std::string> offered_names(const std::vector<json::Value>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.find("name")->as_string());
  return out;
}

// report_user ends the offered list while reports are on, asker or none, and
// a call of it while they are off runs nothing: no judge, no audit line.
TEST(StewardDispatch, TheAiOnlyToolOnlyWhereOffered) {
  Channel c;
  const ai::Person pete{"Pete", kPlayer | right_bit(static_cast<unsigned>(proto::Right::kick)), 11, 1};
  EXPECT_TRUE(ai::offered_tools(*c.context, nullptr).empty());
  c.context->settings.auto_.reports = true;
  EXPECT_EQ(offered_names(ai::offered_tools(*c.context, nullptr)), std::vector<std::string>{"report_user"});
  // The AI may kick and ban, but Pete's rights add only kick, so kick_user is offered and ban_user
  // is not: a tool needs both sides.
  EXPECT_EQ(offered_names(ai::offered_tools(*c.context, &pete)),
            (std::vector<std::string>{"server_status", "list_users", "list_channels", "list_roles", "get_report",
                                      "kick_user", "floor_plan", "report_user"}));
  c.context->host = nullptr;
  EXPECT_TRUE(ai::offered_tools(*c.context, nullptr).empty());
  c.context->host = c.host;

  // The list of people is empty, so no name can match and the report ends before a judge is asked.
  ai::ToolCallContext call{c.context, {14, c.who("Bea").key(), "Bea"}, {}, std::make_shared<std::atomic<bool>>(false),
                           "Nobody insulted me"};
  const auto input = *json::parse(R"({"name":"Nobody","what":"insults"})");
  EXPECT_EQ(ai::run_tool(call, "report_user", input),
            "That person is not (clearly) in this channel. Nothing was done; ask for the exact name.");
  c.context->settings.auto_.reports = false;
  // Switched off, the tool answers just like a name that does not exist, although the same input
  // was understood a moment ago.
  EXPECT_EQ(ai::run_tool(call, "report_user", input), "Unknown action report_user. Nothing was done.");
  EXPECT_TRUE(c.host->lines.empty());
  EXPECT_TRUE(c.host->cmds().empty());
}

// Four outcomes in a row on one queue: nothing parked, a yes, another answer, and a yes that comes
// too late. Each one empties the queue before the next, and the single ban must come from the
// second.
TEST(StewardDispatch, ConfirmationAtTheConnection) {
  Channel c;
  // Changes the host's list only. The session was told of Pete as a player in the constructor, and
  // still holds that.
  c.host->who[0] = {"Pete", 11, 3, kBoss};  // Pete asks, as Final Boss
  c.host->who.push_back({"Paul", 16, 1, kPlayer});
  const auto pete = c.who("Pete").key();
  // Asks for the ban as Pete with words that are no yes, so it is parked and not run. The time is
  // read at each call, so each parked action has its own two minutes.
  auto park = [&] {
    (void)act::run_action(*c.host, *c.context->pending, {"K-AI", act::rights_word(c.context->settings), true},
                          {11, pete}, "ban_user", *json::parse(R"({"session":16})"), c.now(), "ban Paul");
  };
  // Nothing parked: not taken, no reply.
  EXPECT_FALSE(ai::take_confirmation(c.context, c.ai.session, pete, "ja", c.answers));
  EXPECT_FALSE(c.answers->pop());

  park();
  EXPECT_TRUE(ai::take_confirmation(c.context, c.ai.session, pete, "ja!", c.answers));
  std::optional<ai::AiReply> reply;
  // The ban runs on a worker, so its reply comes some time later. The predicate keeps what it
  // pops, because a popped reply is gone from the queue.
  ASSERT_TRUE(eventually([&] { return (reply = c.answers->pop()).has_value(); }));
  EXPECT_EQ(reply->text, "Gedaan.");
  EXPECT_EQ(reply->session, 11u);
  EXPECT_TRUE(reply->private_);
  EXPECT_EQ(c.host->cmds(), std::vector<std::string>{"user.ban"});

  // Any other answer cancels, and the message still goes on as a question.
  park();
  EXPECT_FALSE(ai::take_confirmation(c.context, c.ai.session, pete, "wat is een ban?", c.answers));
  // A cancellation is queued before the call returns, so unlike the reply to a yes it can be
  // popped without waiting.
  reply = c.answers->pop();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "Geannuleerd: er is niets gedaan.");
  ASSERT_TRUE(reply->memory);
  EXPECT_EQ(reply->memory->question_line, "wat is een ban?");

  // Two minutes later the yes is an ordinary message.
  park();
  // The limit itself is already too late: at exactly 120 s the yes is no longer taken and nothing
  // is queued.
  c.clock->advance(std::chrono::seconds(120));
  EXPECT_FALSE(ai::take_confirmation(c.context, c.ai.session, pete, "ja", c.answers));
  EXPECT_FALSE(c.answers->pop());
  // Still only the ban from the first yes, so neither the cancelled nor the expired one has run.
  EXPECT_EQ(c.host->cmds().size(), 1u);
}

TEST(StewardSpam, Steps) {
  constexpr std::uint64_t kick = right_bit(9), ban = right_bit(10);
  // One offence: its time in seconds from the start of the case, whether the person was kicked
  // lately, the AI's rights at that moment and the step expected.
  struct Step {
    std::uint64_t at;
    bool kicked;
    std::uint64_t ai;
    SpamStep step;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"warn, then kick within 600 s, warn again after 601 s",
       {{0, false, kick, SpamStep::warn}, {600, false, kick, SpamStep::kick}, {1201, false, kick, SpamStep::warn}}},
      {"escalation keeps the window open",
       {{0, false, kick, SpamStep::warn}, {500, false, kick, SpamStep::kick}, {1000, false, kick, SpamStep::kick}}},
      {"no kick right: the moderators", {{0, false, 0, SpamStep::warn}, {10, false, 0, SpamStep::moderators}}},
      {"kicked lately, ban right: banned at once", {{0, true, kick | ban, SpamStep::ban}}},
      {"kicked lately, kick only", {{0, true, kick, SpamStep::kick}}},
      {"kicked lately, neither", {{0, true, 0, SpamStep::moderators}}},
  };
  for (const auto& c : cases) {
    // Fresh for each case but shared by its steps, because an offence is judged by the one
    // remembered before it.
    ai::AiMemory memory{0};
    const Bytes key(32, 7);
    for (const auto& s : c.steps) {
      // Tells whether an earlier offence lies within 600 s and remembers this one. The window runs
      // from the latest offence: 600 after 0 still counts, 1201 after 600 is 601 and does not,
      // while 1000 after 500 does, though it is far from the first.
      const bool lately = bot::spam_offence(memory, key, 1000 + s.at);
      EXPECT_EQ(bot::spam_step(s.kicked, lately, s.ai), s.step) << c.what << " at " << s.at;
    }
  }
}

// Each case commits the same offence twice without moving the clock, so the second always falls
// inside the window. The spared people leave no message, no audit line and no memory.
TEST(StewardSpam, GuardWarnsEscalatesAndSparesModerators) {
  struct Case {
    const char* name;
    std::string language;
    std::vector<std::string> rights;
    std::string warning;  // empty: nothing happens
  } cases[] = {
      {"Pete", "en", {"kick"}, "@Pete: please stop spamming (many links). Once more and you will be kicked."},
      {"Pete", "nl", {"kick"}, "@Pete: stop met spammen (veel links). Nog een keer en je wordt gekickt."},
      {"Pete", "nl", {}, "@Pete: stop met spammen (veel links). Nog een keer en een beheerder kijkt mee."},
      {"Pete", "en", {}, "@Pete: please stop spamming (many links). Once more and a moderator will look."},
      {"Gus", "en", {"kick"}, ""},
      {"Olly", "en", {"kick"}, ""},
      {"Kim", "en", {"kick"}, ""},  // a player whose role grants kick
      {"Bea", "en", {"kick"}, ""},  // not in the AI's channel
  };
  for (const auto& k : cases) {
    Channel c;
    c.context->settings.language = k.language;
    c.context->settings.rights = k.rights;
    const auto key = c.who(k.name).key();
    ai::spam_guard(c.context, c.ai.session, c.memory, key, k.name, ai::SpamReason::links);
    if (k.warning.empty()) {
      EXPECT_EQ(c.sent(), 0u) << k.name;
      EXPECT_TRUE(c.host->lines.empty()) << k.name;
      EXPECT_TRUE(c.memory.lines.empty()) << k.name;
      continue;
    }
    // Checks only that something went out. The wording is read from the AI's memory below, and the
    // count also empties the queue for the check after the second offence.
    EXPECT_GE(c.sent(), 1u) << k.warning;
    ASSERT_EQ(c.memory.lines.size(), 1u);
    EXPECT_EQ(c.memory.lines[0].line, "K-AI: " + k.warning);
    ASSERT_EQ(c.host->lines.size(), 1u);
    // The audit line gives the reason in English even where the warning to Pete is in Dutch.
    EXPECT_EQ(c.host->lines[0].who, "AI K-AI (automatic: spam: many links)");
    EXPECT_EQ(c.host->lines[0].action, "ai.warn");
    EXPECT_EQ(json::compact(c.host->lines[0].detail), R"({"name":"Pete","reason":"many links"})");
    // The next offence within 600 s escalates on a worker: a kick or the moderators.
    ai::spam_guard(c.context, c.ai.session, c.memory, key, k.name, ai::SpamReason::links);
    EXPECT_EQ(c.sent(), 0u);
    EXPECT_TRUE(eventually([&] {
      // The worker writes to these lists while the test looks at them, so the host's mutex is held
      // for each look.
      std::lock_guard lock(c.host->m);
      // Without rights a second audit line is awaited, the alert behind the warning. With kick it
      // is a command.
      return k.rights.empty() ? c.host->lines.size() == 2 : c.host->commands.size() == 1;
    })) << k.warning;
    if (k.rights.empty()) {
      EXPECT_EQ(c.host->lines[1].action, "ai.alert");
    } else {
      EXPECT_EQ(c.host->commands[0].cmd(), "user.kick");
    }
  }
}

TEST(StewardSpam, WarningNotSentStillRecorded) {
  Channel c;
  auto lone = e2e::testing::logged_in(1, {"K-AI", "test", "1", {}, {}});  // its channel is not secured
  // This session was not set up by secure_alone, so the AI's own place is told by hand. It has to
  // share Pete's channel, as someone elsewhere is left alone, as Bea is above.
  proto::UserState self;
  self.session = 1;
  self.channel = 1;
  proto::UserState pete;
  pete.session = 11;
  pete.channel = 1;
  pete.display_name = "Pete";
  pete.identity_key = c.who("Pete").key();
  ASSERT_TRUE(lone.session.dispatch(proto::Envelope::of(self)));
  ASSERT_TRUE(lone.session.dispatch(proto::Envelope::of(pete)));
  ai::spam_guard(c.context, lone.session, c.memory, pete.identity_key, "Pete", ai::SpamReason::too_many_messages);
  // A warning that could not be sent is not remembered as something the AI said, but the audit
  // line is written all the same.
  EXPECT_TRUE(c.memory.lines.empty());
  ASSERT_EQ(c.host->lines.size(), 1u);
  EXPECT_EQ(c.host->lines[0].action, "ai.warn");
}

TEST(StewardReports, CandidatesFromTheChannel) {
  Channel c;
  const auto now = c.now();
  auto& pete = c.memory.persons[c.who("Pete").key()];
  // Both limits include their edge: a line of exactly 900 s ago is kept and one of 901 s is
  // dropped. The warnings below follow the same rule, so Pete is flagged and Gus is not.
  pete.messages = {{now - 901, "old"}, {now - 900, "edge"}, {now, "new"}};
  pete.last_warned = now - 900;
  c.memory.persons[c.who("Gus").key()].last_warned = now - 901;
  auto people = ai::report_candidates(c.ai.session, c.memory, now);
  std::map<std::string, ai::ReportCandidate> by_name;
  for (auto& p : people) by_name[p.name] = p;
  // Pete, Gus, Olly and Kim; the last two are there without anything in memory. The count comes
  // before the lookups because [] on this map would add a missing name.
  EXPECT_EQ(by_name.size(), 4u);  // Bea is elsewhere, the AI is no candidate
  EXPECT_EQ(by_name["Pete"].lines, (std::vector<std::string>{"edge", "new"}));
  EXPECT_TRUE(by_name["Pete"].spam_flagged);
  EXPECT_FALSE(by_name["Gus"].spam_flagged);
  EXPECT_EQ(by_name["Gus"].session, 12u);
}

std::string judge_reply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The judge is offered no tools: one it calls anyway gets an empty result.
TEST(StewardReports, TheJudgeGetsAnEmptyResultForAToolItCalls) {
  TempDir dir;
  // The certificates are made before the stub is set up on the same directory. The client is then
  // told to trust the ca.pem in it, or the HTTPS connection would be refused.
  ASSERT_TRUE(make_test_certificates(dir.path()));
  ScriptedHttp stub(dir.path());
  const auto port = stub.serve(
      {{judge_reply(R"({"stop_reason":"tool_use","content":[{"type":"tool_use","id":"j1","name":"kick_user","input":{}}]})")},
       {judge_reply(R"({"content":[{"type":"text","text":"NONE nothing rude"}]})")}},
      true);
  ASSERT_NE(port, 0);
  Channel c;
  c.context->settings.auto_.reports = true;
  c.context->settings.url = "https://localhost:" + std::to_string(port) + "/v1";
  c.context->service_seams.http.trust_bundle = (dir.path() / "ca.pem").string();
  // The name always leads to loopback, whatever the machine's own lookup says.
  c.context->service_seams.http.resolve = [](const std::string&, std::uint16_t)
      -> expected<std::vector<asio::ip::address>, http::Error> { return std::vector{asio::ip::make_address("127.0.0.1")}; };
  const auto& pete = c.who("Pete");
  // The candidates are handed in directly, with one harmless line from Pete, so the judge has
  // something to read without a chat before it.
  ai::ToolCallContext call{c.context, {14, c.who("Bea").key(), "Bea"}, {{"Pete", pete.key(), {"hello all"}, 11, false}},
                           std::make_shared<std::atomic<bool>>(false), "Pete insulted me"};
  const auto answer = ai::run_tool(call, "report_user", *json::parse(R"({"name":"Pete","what":"he insulted me"})"));
  EXPECT_TRUE(answer.starts_with("Nothing in what Pete wrote")) << answer;
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The result must carry the id of the judge's own call, or the service could not match the two.
  EXPECT_NE(requests[1].find(R"({"type":"tool_result","tool_use_id":"j1","content":""})"), std::string::npos)
      << requests[1];
  // The judge's call of kick_user had no effect, though the AI's settings do allow kicks.
  EXPECT_TRUE(c.host->cmds().empty());
}

}  // namespace
}  // namespace korvan::test
