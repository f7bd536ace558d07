// The steward's tool rules, the yes words, and its own duties at the Entree
// and for idle people, on a scripted server.
#include <gtest/gtest.h>

#include <algorithm>

#include "ai_fake_host.hpp"
#include "korvan/server/admin/tools.hpp"
#include "korvan/server/ai/act.hpp"
#include "korvan/server/ai/steward.hpp"
#include "korvan/server/mcp/mcp.hpp"
#include "korvan/testing/loop.hpp"

namespace korvan::test {
namespace {

// 209 is 128 + 64 + 16 + 1, so bits 0, 4, 6 and 7. None of the positions named below is among
// them, so a row that adds one of those to kFixed really changes what the AI holds.
constexpr std::uint64_t kFixed = 209;  // switch_channel, whisper, enter_locked, skip_password
// Takes a bit position, not a mask. The named numbers below have to pass through here before they
// are combined with | or compared with a rights word.
constexpr std::uint64_t b(unsigned n) { return right_bit(n); }
constexpr unsigned kPriority = 5, kTemp = 1, kMove = 8, kKick = 9, kBan = 10, kCustom = 13, kAdminister = 16;

// A tool passes when both sides hold what it needs, and the two sides are judged differently. The
// asker's administer stands in for kick in list_users, while the same bit on the AI's side does
// not help get_report. So ban_user fails when either side has kick in place of ban.
TEST(StewardTools, NeedsOfAskerAndAi) {
  struct Case {
    const char* tool;
    std::uint64_t asker, ai;
    bool ok;
  } cases[] = {
      {"list_users", b(kKick), kFixed | b(kKick), true},
      {"list_users", b(kAdminister), kFixed | b(kMove), true},  // administer counts for the asker
      {"list_users", b(kTemp) | b(3), kFixed | b(kKick), false},
      {"list_users", b(kKick), kFixed, false},
      {"get_report", b(kKick), kFixed | b(kAdminister), false},  // never the AI's administer
      {"ban_user", b(kBan), kFixed | b(kBan), true},
      {"ban_user", b(kBan), kFixed | b(kKick), false},
      {"ban_user", b(kKick), kFixed | b(kBan), false},
      {"set_priority_speaker", b(kCustom) | b(kPriority), kFixed | b(kCustom) | b(kPriority), true},
      {"set_priority_speaker", b(kCustom) | b(kPriority), kFixed | b(kCustom), false},
      {"set_priority_speaker", b(kCustom), kFixed | b(kCustom) | b(kPriority), false},
      // Channel tools need temp_channels of the AI, which it can hold.
      {"create_channel", b(kAdminister), kFixed | b(kTemp), true},
      {"delete_channel", b(kAdminister), kFixed | b(kKick) | b(kBan), false},
      {"rename_channel", kBoss & ~b(kAdminister), kFixed | b(kTemp), false},
      {"restart_server", b(kAdminister), kFixed | b(kKick), true},
      {"restart_server", b(kAdminister), kFixed | b(kTemp), false},
      {"restart_server", kBoss & ~b(kAdminister), kBoss, false},
      {"some_new_tool", b(kAdminister), kFixed | b(kMove), true},
      {"Kick_user", b(kKick), kFixed | b(kKick), false},  // exact names: an administration tool
      {"ai_channels", b(kAdminister), kFixed, true},
      {"ai_channels", kBoss & ~b(kAdminister), kBoss, false},
  };
  // Several rows share a tool name, so a failure also prints both rights words to show which row
  // it was.
  for (const auto& c : cases)
    EXPECT_EQ(act::meets(act::required_right(c.tool), c.asker, c.ai), c.ok) << c.tool << " " << c.asker << " " << c.ai;
}

// The word starts from the fixed rights, even with nothing ticked. From the four names set here
// only "kick" gets in: "administer" is left out, "Ban" does not match because of its capital, and
// an unknown name is passed over without an error.
TEST(StewardTools, RightsWordNeverHoldsAdminister) {
  server::records::AiSettings s;
  EXPECT_EQ(act::rights_word(s), kFixed);
  s.rights = {"administer", "kick", "Ban", "nonsense"};
  EXPECT_EQ(act::rights_word(s), kFixed | b(kKick));
}

// Keeps the order of the tools, so comparisons with the result check order as well as membership.
// Each tool must have a "name", since the result of find is used unchecked.
std::vector<std::string> names(const std::vector<json::Value>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.find("name")->as_string());
  return out;
}

// What the model is offered depends on the asker's rights together with the AI's. The person built
// here has rank 1 throughout, even with kBoss rights, so the lists follow from the rights and not
// from the rank.
TEST(StewardTools, OfferedLists) {
  auto person = [](std::uint64_t rights) { return ai::Person{"Ann", rights, 5, 1}; };
  // Bits 1, 2, 3 and 5 open no tool at all, not even the reading ones, although the AI's side is
  // as wide as it gets.
  EXPECT_TRUE(act::offered_tools(person(b(kTemp) | b(3) | b(2) | b(kPriority)), kBoss).empty());
  // With just the fixed rights on the AI's side, one tool is left even for a full administrator,
  // because ai_channels asks nothing more of the AI.
  EXPECT_EQ(names(act::offered_tools(person(kBoss), kFixed)), std::vector<std::string>{"ai_channels"});
  // One shared right opens the reading tools and kick_user. Tools for banning stay out, and so
  // does ai_channels, which needs administer of the asker.
  EXPECT_EQ(names(act::offered_tools(person(b(kKick)), kFixed | b(kKick))),
            (std::vector<std::string>{"server_status", "list_users", "list_channels", "list_roles", "get_report",
                                      "kick_user", "floor_plan"}));

  // Ticks each right by its name in the table, so a right added there is covered here without a
  // change to the test.
  server::records::AiSettings all;
  for (const auto& r : proto::kRightTable) all.rights.emplace_back(r.name);
  const auto everything = act::offered_tools(person(kBoss), act::rights_word(all));
  std::vector<std::string> expected;
  // The expected list is built from the tool table itself, in table order. report_problem is the
  // one entry that is not offered to the model, even with every right on both sides.
  for (const auto& t : admin::tools())
    if (t.name != "report_problem") expected.emplace_back(t.name);
  EXPECT_EQ(names(everything), expected);

  // Gives an empty string for a tool that was not offered, so a missing tool shows up as a failed
  // comparison on its description.
  auto described = [&](std::string_view tool) {
    for (const auto& t : everything)
      if (t.find("name")->as_string() == tool) return t.find("description")->as_string();
    return std::string();
  };
  // The table's own description, to which the steward appends its sentence about the yes. The tool
  // must exist in the table, as the result of find_tool is used unchecked.
  auto row = [](std::string_view tool) { return std::string(admin::find_tool(tool)->description); };
  // The default ending for tools that need a yes. It tells the model not to ask for it, because
  // the server does so itself and the person would otherwise have to confirm twice.
  const std::string general =
      " Needs a yes from the person asking before it happens. Call it straight away when asked and do not ask for "
      "that yes yourself first: the server asks for it, so asking yourself makes the person confirm twice.";
  // The ending depends on the target here: the yes is dropped for someone kicked in the last 24
  // hours, so the general text would be wrong for this tool.
  EXPECT_EQ(described("ban_user"),
            row("ban_user") + " Needs a yes from the person asking, unless the person to ban was kicked in the last 24 "
                              "hours (for example for spamming again): then it happens at once.");
  EXPECT_EQ(described("kick_user"), row("kick_user") + " Happens at once, no yes needed.");
  EXPECT_EQ(described("remove_ban"), row("remove_ban") + " Happens at once; find the number by name with list_bans first.");
  EXPECT_TRUE(described("ai_channels").ends_with("when someone asks you to also be in, or to leave, a channel."));
  // Each of these changes the server, a channel or a password, and has to carry the general ending
  // word for word.
  for (auto heavy : {"update_now", "update_settings", "restart_server", "delete_channel", "set_channel_password",
                     "set_server_password"})
    EXPECT_EQ(described(heavy), row(heavy) + general) << heavy;
  // A tool that only reads gets its table description with nothing added.
  EXPECT_EQ(described("list_users"), row("list_users"));
  EXPECT_EQ(everything[0].find("input_schema")->find("type")->as_string(), "object");
  // The model sees the same input schema that the MCP side derives from the tool's parameters, so
  // the two cannot drift apart unnoticed.
  for (const auto& t : everything)
    EXPECT_EQ(*t.find("input_schema"), mcp::input_schema(admin::find_tool(t.find("name")->as_string())->params));
}

TEST(StewardTools, YesWords) {
  // Case, surrounding spaces and marks such as a comma, full stop or exclamation mark do not
  // matter, and a closing word such as "hoor", "graag" or "thanks" may follow. The escapes are the
  // UTF-8 bytes of accented letters, as in "sí" and "oké".
  for (auto yes : {"y", "ok!", "Yes, thanks.", "doe maar hoor", "JA", "s\xc3\xad", "ok\xc3\xa9 graag", "ja graag",
                   "YES!", "doe maar, dank", "  bevestig  "})
    EXPECT_TRUE(act::is_yes(yes)) << yes;
  // The whole reply has to be a yes, because an action follows from it. Extra content ("ja, maar
  // morgen"), a question mark ("ja?"), a longer word ("bevestigen") or a turned order ("graag ja",
  // where "ja graag" counts) all make it no yes.
  for (auto no : {"yes please now", "maybe", "doe", "", "bevestigen", "doe het", "ja?", "ja, maar morgen", "no",
                  "graag ja"})
    EXPECT_FALSE(act::is_yes(no)) << no;
}

// Gina (Game Master, session 10) asks; around her a player, a second Game
// Master, the owner with a player's rank, the AI and a Final Boss.
struct Room {
  // Passed to the checks as the server, and also the source of the askers that as() builds.
  FakeHost host;
  Room() {
    host.who = {
        {"Gina", 10, 2, kGameMaster},
        {"Pete", 11, 1, kPlayer},
        {"Gus", 12, 2, kGameMaster},
        {"Olly", 13, 1, kPlayer, true},
        {"K-AI", 14, 1, kFixed, false, true},
        {"Bea", 15, 3, kBoss},
    };
    // Two custom roles that differ in what Gina can hand out: 7 carries priority speaker, which
    // the cases below treat as a right she lacks, and 8 carries bit 3, which she may give.
    host.roles = {{7, b(kPriority)}, {8, b(3)}};
  }
  // Turns a connected person into the asker. The session must be one of those in the room, as the
  // lookup is used unchecked. Person takes rights before session and rank, unlike the rows above.
  ai::Person as(std::uint32_t session) const {
    const auto* w = host.find(session);
    return {w->name, w->rights, w->session, w->rank};
  }
};

TEST(StewardTools, CheckAllowed) {
  Room room;
  // The AI holds every right except administer, so the refusals below come from the asker, the
  // target, the rank or the role, and not from a right the AI is missing.
  const std::uint64_t ai = kBoss & ~b(kAdminister);
  struct Case {
    const char* tool;
    const char* args;
    std::uint32_t asker;
    // Empty means allowed. Otherwise the exact text is compared, including the rank's name filled
    // in from the target.
    std::optional<std::string> refusal;
  } cases[] = {
      {"kick_user", R"({"session":4294967296})", 10, "unknown session"},
      {"kick_user", R"({"session":4294967295})", 10, "that person is not connected"},
      {"move_user", R"({"session":14,"channel":2})", 10,
       "that is the AI itself; it is never moved out of its channels. It can sit in several channels at once: to have "
       "it also in that channel, use ai_channels with add (the channel path; needs the administer right and a yes), "
       "and say so"},
      {"kick_user", R"({"session":14})", 10, "not on the AI itself"},
      {"kick_user", R"({"session":99})", 10, "that person is not connected"},
      {"give_medal", R"({"session":10,"title":"x","icon":"star"})", 10, std::nullopt},
      {"list_medals", R"({"session":12})", 10, std::nullopt},
      {"take_medal", R"({"session":10,"id":1})", 10, std::nullopt},
      {"take_medal", R"({"session":12,"id":1})", 10, "not against someone of the same or a higher rank (Game Master)"},
      {"move_user", R"({"session":10,"channel":2})", 10, std::nullopt},
      {"set_seat", R"({"session":10,"label":"A1"})", 10, std::nullopt},
      {"kick_user", R"({"session":10})", 10, "not on the person asking"},
      {"kick_user", R"({"session":11})", 10, std::nullopt},
      {"kick_user", R"({"session":12})", 10, "not against someone of the same or a higher rank (Game Master)"},
      {"kick_user", R"({"session":13})", 10, "not against someone of the same or a higher rank (Player)"},
      {"kick_user", R"({"session":15})", 10, "not against someone of the same or a higher rank (Final Boss)"},
      {"kick_user", R"({"session":-3})", 10, std::nullopt},  // no target: judged by the command reader
      {"set_rank", R"({"session":11,"role":2})", 10, "cannot give the rank 2 (rank Game Master)"},
      {"set_rank", R"({"session":11,"role":1})", 10, std::nullopt},
      {"admit_user", R"({"session":11,"role":2})", 15, std::nullopt},
      {"admit_user", R"({"session":11,"role":4})", 15, "cannot give the rank 4 (rank Final Boss)"},
      {"create_invite", R"({"rank":2})", 10, "cannot give the rank 2 (rank Game Master)"},
      {"create_invite", R"({"rank":"2"})", 10, std::nullopt},
      {"kick_user", R"({"session":12})", 11,
       "Pete may not do this through the AI (rank Player; the AI only does what is ticked under its rights, and only "
       "for someone who has that right too)"},
      // A role carrying a right the asker lacks stays out of reach, given or taken.
      {"set_custom_role", R"({"session":11,"role":7,"on":true})", 10,
       "cannot give a role with rights that the person asking lacks"},
      {"set_custom_role", R"({"session":11,"role":7,"on":false})", 10,
       "cannot give a role with rights that the person asking lacks"},
      {"set_custom_role", R"({"session":11,"role":8,"on":true})", 10, std::nullopt},
      {"set_custom_role", R"({"session":11,"role":7,"on":true})", 15, std::nullopt},
  };
  // The pairs show where the borders lie. Session 4294967296 is one more than 32 bits can hold and
  // is "unknown", while 4294967295 fits and is merely not connected. Gina (rank 2) may kick Pete
  // (rank 1) but not Olly, who also has rank 1 but is the owner. She may give rank 1 but not her
  // own rank 2, while Bea (rank 3) may give 2 but not 4.
  for (const auto& c : cases) {
    auto args = json::parse(c.args);
    ASSERT_TRUE(args) << c.args;
    EXPECT_EQ(act::check_allowed(c.tool, *args, room.as(c.asker), ai, room.host), c.refusal) << c.tool << c.args;
  }
}

// --- the doorman and the AFK move

using steward::DoormanDecision;
using V = DoormanDecision::Verdict;

// Sessions run up from the given number, and the names pass the name rules. Calling it again with
// the same start gives the same people again: 12 from 100 includes the six that an earlier call
// made.
std::vector<steward::Waiting> newcomers(std::uint32_t from, std::uint32_t count) {
  std::vector<steward::Waiting> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back({"Guest" + std::to_string(i), from + i, false});
  return out;
}

// Drops sessions and reasons, for tests that care only about the outcome per person, in the order
// of the decisions.
std::vector<V> verdicts(const steward::DoormanRound& r) {
  std::vector<V> out;
  for (const auto& d : r.decisions) out.push_back(d.verdict);
  return out;
}

// The limit of 5 is the last argument, and a pause needs more than that: five arrivals are all let
// in, a sixth makes all six wait, including the five that would have passed alone.
TEST(StewardDoorman, RaidPause) {
  struct Case {
    std::uint32_t arrivals;
    bool pause;
  } cases[] = {{5, false}, {6, true}};
  for (const auto& c : cases) {
    steward::StewardState st;
    auto round = steward::doorman_check(st, newcomers(100, c.arrivals), 1000, 5);
    EXPECT_EQ(round.pause_started, c.pause) << c.arrivals;
    EXPECT_EQ(verdicts(round), std::vector<V>(c.arrivals, c.pause ? V::Wait : V::Admit)) << c.arrivals;
    if (!c.pause) continue;
    // The pause lasts 600 seconds from the round that started it: 1000 + 600.
    EXPECT_EQ(st.paused_until, 1600u);
    // The flag comes once; arrivals during the pause start no second one.
    auto later = steward::doorman_check(st, newcomers(100, 12), 1003, 5);
    // Six of these twelve are new. They exceed the limit again, yet neither raise the flag nor
    // move the end of the pause, so a steady stream of arrivals cannot stretch it.
    EXPECT_FALSE(later.pause_started);
    EXPECT_EQ(verdicts(later), std::vector<V>(12, V::Wait));
    EXPECT_EQ(st.paused_until, 1600u);
    // The end is exclusive: at 1600 itself people are let in again. The arrivals of 1000 and 1003
    // are long out of the 60-second window by then.
    EXPECT_EQ(verdicts(steward::doorman_check(st, newcomers(100, 1), 1600, 5)), std::vector<V>{V::Admit});
  }
}

// Arrivals count for 60 seconds inclusive. Five at 1000 and a sixth at 1060 make six, over the
// limit of 5. At 1061 the first five have dropped out and one is left.
TEST(StewardDoorman, ArrivalWindowKeepsSixtySeconds) {
  struct Case {
    std::uint64_t sixth_after;
    bool pause;
  } cases[] = {{60, true}, {61, false}};
  for (const auto& c : cases) {
    steward::StewardState st;
    auto five = newcomers(100, 5);
    EXPECT_FALSE(steward::doorman_check(st, five, 1000, 5).pause_started);
    // The first five stay in the queue in the second round. They must not count as arrivals again,
    // or six would be counted at 1061 too and the pause would start.
    five.push_back({"Late", 200, false});
    EXPECT_EQ(steward::doorman_check(st, five, 1000 + c.sixth_after, 5).pause_started, c.pause) << c.sixth_after;
  }
}

TEST(StewardDoorman, HeldNamesAndKicks) {
  // One name at the longest allowed length and one a character past it. The accented case below is
  // 32 characters but 33 bytes, so a count in bytes would hold it.
  const std::string n32(32, 'a'), n33(33, 'a');
  struct Case {
    std::string name;
    bool kicked;
    V verdict;
    std::string reason;
  } cases[] = {
      {n32, false, V::Admit, ""},
      {n33, false, V::Hold, "name looks like a link or advert"},
      {"\xc3\xa9" + std::string(31, 'e'), false, V::Admit, ""},  // characters, not bytes
      {"BESTDEALS.COM", false, V::Hold, "name looks like a link or advert"},
      {"visit www.x", false, V::Hold, "name looks like a link or advert"},
      {"https://x", false, V::Hold, "name looks like a link or advert"},
      {"Kim", true, V::Hold, "kicked in the last 24 hours"},
      {"Kim.com", true, V::Hold, "kicked in the last 24 hours"},
      {"Kim", false, V::Admit, ""},
  };
  // A fresh state for every row, so a person held in one row is not taken as already reported in
  // the next, where the session number is the same. "Kim.com" breaks both rules and gets the kick
  // as its reason.
  for (const auto& c : cases) {
    steward::StewardState st;
    std::vector<steward::Waiting> one = {{c.name, 7, c.kicked}};
    auto first = steward::doorman_check(st, one, 1000, 5);
    ASSERT_EQ(first.decisions.size(), 1u);
    EXPECT_EQ(first.decisions[0], (DoormanDecision{7, c.verdict, c.reason})) << c.name;
    if (c.verdict != V::Hold) continue;
    // Reported once while waiting; new again after leaving the queue.
    EXPECT_EQ(verdicts(steward::doorman_check(st, one, 1003, 5)), std::vector<V>{V::Wait}) << c.name;
    (void)steward::doorman_check(st, {}, 1006, 5);
    // The empty round in between made the state forget session 7, so the same person is reported
    // anew. Without that clean-up a returning session would wait with nobody told.
    EXPECT_EQ(verdicts(steward::doorman_check(st, one, 1009, 5)), std::vector<V>{V::Hold}) << c.name;
  }
  // During a pause nobody gets a reason.
  steward::StewardState st;
  // Six guests and Kim make seven arrivals, over the limit of 5. Kim was kicked and would be held
  // in a normal round, but the pause goes before the rules for names and kicks.
  auto many = newcomers(100, 6);
  many.push_back({"Kim", 7, true});
  auto round = steward::doorman_check(st, many, 1000, 5);
  EXPECT_TRUE(round.pause_started);
  for (const auto& d : round.decisions) EXPECT_EQ(d, (DoormanDecision{d.session, V::Wait, ""}));
}

// Both duties are on and the AI has the rights for them. The clock and the ask pool are not set
// here: tests that call a duty directly do without, and the one that runs the whole task adds
// them.
std::shared_ptr<ai::AiContext> context_with(std::shared_ptr<FakeHost> host) {
  auto c = std::make_shared<ai::AiContext>();
  c->host = std::move(host);
  c->settings.rights = {"admit", "move", "kick", "ban"};
  c->settings.auto_.doorman = true;
  c->settings.auto_.afk = true;
  return c;
}

// Empties the reader, so a second call returns just what was sent since the first. That is how the
// tests below show that a round said nothing new.
std::vector<server::AiNotice> drain(ai::AiEvents::Reader& r) {
  std::vector<server::AiNotice> out;
  while (auto n = r.next()) out.push_back(std::move(*n));
  return out;
}

TEST(StewardDoorman, AdmitsGreetsHoldsAndPauses) {
  auto host = std::make_shared<FakeHost>();
  // The eighth value marks a row as waiting. Three rows have it: the AI's own connection, Ann with
  // a plain name, and a name that looks like a link. Mod is already in.
  host->who = {{"K-AI", 1, 1, kFixed, false, true, false, true},
               {"Ann", 2, 0, 0, false, false, false, true},
               {"cheap.com", 3, 0, 0, false, false, false, true},
               {"Mod", 4, 2, kGameMaster}};
  auto c = context_with(host);
  // The spaces around the greeting are trimmed before it is sent.
  c->settings.auto_.doorman_greeting = "  Welkom!  ";
  auto reader = ai::AiEvents::subscribe(c->events);
  steward::StewardState st;
  steward::doorman(*c, st, 1000);
  ASSERT_EQ(host->commands.size(), 1u);  // the AI's own waiting connection is no newcomer
  EXPECT_EQ(host->commands[0].actor, "AI K-AI (automatic: doorman)");
  // The newcomer comes in with rank 1. The compact form has its keys in alphabetical order, so the
  // text can be compared as it is.
  EXPECT_EQ(json::compact(host->commands[0].command), R"({"cmd":"user.admit","role":1,"session":2})");
  ASSERT_EQ(host->lines.size(), 1u);
  EXPECT_EQ(host->lines[0].action, "ai.doorman_hold");
  // The log line has the short English reason, while the notice to people gives the same reason as
  // a Dutch sentence. Both texts have to be kept in step with the rule.
  EXPECT_EQ(json::compact(host->lines[0].detail), R"({"name":"cheap.com","reason":"name looks like a link or advert"})");
  auto notices = drain(reader);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].to, host->who[1].key());
  EXPECT_EQ(notices[0].text, "Welkom!");
  // No addressee, unlike the greeting, which goes to Ann's key alone.
  EXPECT_FALSE(notices[1].to);
  EXPECT_EQ(notices[1].text, "cheap.com wacht in de Entree en laat ik niet zelf toe: de naam lijkt op een link of reclame.");

  // Held once: nothing more while they keep waiting.
  host->who[1].waiting = false;
  // Clears the commands but not the log lines, so the line counts below are running totals: still
  // 1 after this round, 2 after the pause.
  host->commands.clear();
  steward::doorman(*c, st, 1003);
  EXPECT_TRUE(host->commands.empty());
  EXPECT_EQ(host->lines.size(), 1u);
  EXPECT_TRUE(drain(reader).empty());

  // Six at once: one pause line, one notice, nobody let in.
  for (std::uint32_t s = 20; s < 26; ++s) host->who.push_back({"G" + std::to_string(s), s, 0, 0, false, false, false, true});
  steward::doorman(*c, st, 1006);
  EXPECT_TRUE(host->commands.empty());
  ASSERT_EQ(host->lines.size(), 2u);
  EXPECT_EQ(host->lines[1].action, "ai.doorman_paused");
  // The six newcomers and cheap.com, who is still waiting. The AI's own waiting connection is not
  // counted, or this would be 8.
  EXPECT_EQ(json::compact(host->lines[1].detail), R"({"waiting":7})");
  notices = drain(reader);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].text.starts_with("Veel nieuwkomers tegelijk (7 wachten in de Entree)")) << notices[0].text;
}

// A greeting that is empty or just white space sends nothing, but the person is still let in.
// Without the admit right the doorman does neither: nobody is greeted who was not let in.
TEST(StewardDoorman, QuietWithoutGreetingOrRight) {
  struct Case {
    std::string greeting;
    std::vector<std::string> rights;
    std::size_t commands, notices;
  } cases[] = {{" \t ", {"admit"}, 1, 0}, {"", {"admit"}, 1, 0}, {"Hi", {"move", "kick"}, 0, 0}};
  for (const auto& c : cases) {
    auto host = std::make_shared<FakeHost>();
    host->who = {{"Ann", 2, 0, 0, false, false, false, true}};
    auto ctx = context_with(host);
    ctx->settings.auto_.doorman_greeting = c.greeting;
    // Replaces the rights set by context_with, so the third case really lacks admit while the
    // doorman setting itself stays on.
    ctx->settings.rights = c.rights;
    auto reader = ai::AiEvents::subscribe(ctx->events);
    steward::StewardState st;
    steward::doorman(*ctx, st, 1000);
    EXPECT_EQ(host->commands.size(), c.commands) << c.greeting;
    EXPECT_EQ(drain(reader).size(), c.notices) << c.greeting;
  }
}

// Someone is moved when deafened, idle for at least the limit and not yet in the AFK channel. The
// limit is in minutes and idle time in seconds: 15 × 60 = 900 counts, 899 does not.
TEST(StewardAfk, Candidates) {
  struct Case {
    const char* what;
    std::uint64_t idle_s;
    bool muted;
    std::uint32_t channel;
    bool moved;
  } cases[] = {
      {"deafened, idle exactly 15 minutes", 900, true, 1, true},
      {"deafened, a second short", 899, true, 1, false},
      {"idle but listening", 5000, false, 1, false},
      {"already in the AFK channel", 5000, true, 9, false},
  };
  for (const auto& c : cases) {
    // One person per case, checked against AFK channel 9 and a limit of 15 minutes.
    std::vector<ai::PersonView> people = {{Bytes(32, 1), "P", c.idle_s, 3, c.channel, false, c.muted, false}};
    EXPECT_EQ(steward::afk_candidates(people, 9, 15).size(), c.moved ? 1u : 0u) << c.what;
  }

  auto host = std::make_shared<FakeHost>();
  // All three are deafened and idle for an hour, so idle time alone cannot explain who is moved
  // and who is not.
  host->who = {{"Sleepy", 3, 1, kPlayer, false, false, false, false, true, 3600},
               {"Mod", 4, 2, kGameMaster, false, false, false, false, true, 3600},
               {"Newbie", 5, 0, 0, false, false, false, true, true, 3600}};
  auto c = context_with(host);
  // Without an AFK channel the duty does nothing, rather than send a move with no valid target.
  steward::afk_move(*c);
  EXPECT_TRUE(host->commands.empty());  // no AFK channel
  host->channels = {{"AFK", "9"}};
  steward::afk_move(*c);
  ASSERT_EQ(host->commands.size(), 1u);  // the moderator is left alone, the newcomer waits
  // The channel list has its id as the string "9", but the command needs it as a number.
  EXPECT_EQ(json::compact(host->commands[0].command), R"({"channel":9,"cmd":"user.move","session":3})");
  EXPECT_EQ(host->commands[0].actor, "AI K-AI (automatic: AFK)");
}

}  // namespace
}  // namespace korvan::test

namespace korvan::test {
namespace {

// The steward's clock: the doorman on every 3-second tick, the AFK move on
// every tenth, each tick done before the next is waited for.
TEST(StewardTask, TicksOnTheServersClock) {
  auto host = std::make_shared<FakeHost>();
  host->who = {{"Sleepy", 3, 1, kPlayer, false, false, false, false, true, 3600},
               {"Ann", 4, 0, 0, false, false, false, true}};
  host->channels = {{"AFK", "9"}};
  auto clock = std::make_shared<ManualClock>();
  auto c = context_with(host);
  // The task sleeps on this clock, so the test decides when a tick comes, and 11 ticks take no
  // real waiting time.
  c->clock = clock;
  c->asking = std::make_shared<provider::AskPool>(1);
  c->settings.auto_.doorman_raid = 100;
  run_loop([&]() -> asio::awaitable<void> {
    // Read before the task starts, so that every wake-up time can be computed from it as start
    // plus a multiple of 3 seconds.
    const auto start = clock->now();
    auto task = ai::AiTask::spawn(co_await asio::this_coro::executor, steward::run(c));
    auto moves = [&] {
      auto all = host->cmds();
      return static_cast<int>(std::count(all.begin(), all.end(), std::string("user.move")));
    };
    for (int tick = 1; tick <= 11; ++tick) {
      // Asleep until the next tick: this tick's work is done.
      CO_ASSERT_TRUE(co_await until([&] { return clock->armed_for(start + std::chrono::seconds(3 * tick)); }, std::chrono::milliseconds(5000)));
      // The first tick runs at once, before any sleep, so tick 10 falls 27 seconds after the
      // start. That is when the AFK move comes, and tick 11 must not repeat it.
      EXPECT_EQ(moves(), tick >= 10 ? 1 : 0) << tick;
      // Sleepy is already idle long enough here, yet the first tick sends the admit and nothing
      // else: the AFK move waits for its own turn.
      if (tick == 1) {
        EXPECT_EQ(host->cmds(), std::vector<std::string>{"user.admit"});
      }
      // The clock stands still after the last round, so the task is asleep when it is aborted
      // below.
      if (tick < 11) clock->advance(std::chrono::seconds(3));
    }
    // Aborted in its sleep, it does no tick more.
    const auto before = host->cmds().size();
    task->abort();
    CO_ASSERT_TRUE(co_await until([&] { return task->ended(); }, std::chrono::milliseconds(5000)));
    // Nothing can signal that no command will come, so this waits 300 ms of real time for one and
    // expects the wait to run out.
    EXPECT_FALSE(co_await until([&] { return host->cmds().size() > before; }, std::chrono::milliseconds(300)));
  });
}

}  // namespace
}  // namespace korvan::test
