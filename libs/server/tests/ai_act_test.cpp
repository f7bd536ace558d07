// Tool calls run for an asker, heavy ones after their yes, and the
// steward's own actions, on a scripted server with explicit times.
#include <gtest/gtest.h>

#include <thread>

#include "ai_fake_host.hpp"
#include "korvan/server/ai/act.hpp"

namespace korvan::test {
namespace {

// Bits 0 to 18 without bit 16, which is 0x6ffff. The 1 is 64 bits wide so that its complement
// keeps the upper half intact.
constexpr std::uint64_t kAiAll = 0x7ffff & ~(std::uint64_t{1} << 16);
// A fixed start in seconds; tests add to it, so no case has to wait for real time.
constexpr std::uint64_t kT = 1'700'000'000;

// One steward with its host and its store of parked actions. call() either runs a tool at once or
// parks it in pending; answer() then hands in the asker's next message, which runs the parked
// action, cancels it or finds it expired. host.commands shows what was really carried out.
struct Desk {
  FakeHost host;
  act::PendingActions pending;
  // Replies meant for the person are Dutch unless a test clears ai.dutch; instructions such as
  // kWaits stay English either way.
  act::Actor ai{"K-AI", kAiAll, true};
  act::Asker gina;
  Desk() {
    // Tests reach these people by index as well as by session, so anyone new belongs at the end.
    // The number after the session is the rank, which decides who may act against whom.
    host.who = {{"Gina", 10, 2, kGameMaster}, {"Pete", 11, 1, kPlayer}, {"Bea", 15, 3, kBoss},
                {"Gus", 12, 2, kGameMaster}};
    gina = {10, host.who[0].key()};
  }
  // The message is what the asker wrote to cause the call. It matters because a yes in it lets a
  // heavy action run without parking; the default holds none.
  std::string call(std::string_view tool, const char* args, std::uint64_t now, std::string_view message = "ban Pete",
                   const act::Asker* who = nullptr) {
    return act::run_action(host, pending, ai, who ? *who : gina, tool, *json::parse(args), now, message);
  }
  // Empty when the message was no answer to a proposal: nothing is parked, or it has expired and
  // the message is not a yes.
  std::optional<std::string> answer(std::string_view message, std::uint64_t now, const act::Asker* who = nullptr) {
    return act::answer_confirmation(host, pending, ai, who ? *who : gina, message, now);
  }
};

// Names Gina, so it matches only calls made on her behalf.
const std::string kWaits =
    "NOT DONE YET: this needs confirmation. Tell Gina in one sentence exactly what will happen (who or what, and for "
    "how long) and ask them to answer yes (ja) within 2 minutes; any other answer cancels it.";

TEST(StewardActions, YesInTheQuestionRunsAtOnce) {
  // "ja" counts as a yes under either language setting; only the closing word of the reply
  // changes.
  for (bool dutch : {true, false}) {
    Desk d;
    d.ai.dutch = dutch;
    EXPECT_EQ(d.call("ban_user", R"({"session":11,"hours":2})", kT, "ja graag"),
              std::string("Done after their yes; tell them: ") + (dutch ? "Gedaan." : "Done."));
    ASSERT_EQ(d.host.cmds(), std::vector<std::string>{"user.ban"});
    EXPECT_EQ(d.host.commands[0].actor, "AI K-AI for Gina");
    // Nothing stays parked, so a later yes cannot run the ban a second time.
    EXPECT_EQ(d.pending.size(), 0u);
  }
}

TEST(StewardActions, YesWithinTwoMinutes) {
  // The limit itself is already too late: 119 s runs, 120 s does not. After expiry only a yes is
  // told so, while "wat?" gets no reply and can be treated as an ordinary message. Within the
  // time, "nee, wat doe je?" cancels.
  struct Case {
    std::uint64_t after;
    const char* message;
    std::optional<std::string> reply;
    bool ran;
  } cases[] = {
      {119, "ja", "Gedaan.", true},
      {120, "ja", "Te laat: dat voorstel is verlopen. Er is niets gedaan; vraag het opnieuw.", false},
      {120, "wat?", std::nullopt, false},
      {5, "nee, wat doe je?", "Geannuleerd: er is niets gedaan.", false},
  };
  for (const auto& c : cases) {
    Desk d;
    EXPECT_EQ(d.call("ban_user", R"({"session":11})", kT), kWaits);
    EXPECT_TRUE(d.host.commands.empty());
    EXPECT_EQ(d.answer(c.message, kT + c.after), c.reply) << c.after << c.message;
    EXPECT_EQ(d.host.cmds().size(), c.ran ? 1u : 0u) << c.after << c.message;
    // Used up whatever the answer was.
    EXPECT_EQ(d.answer("ja", kT + c.after), std::nullopt);
  }
}

TEST(StewardActions, OtherSessionOfTheIdentityCancels) {
  Desk d;
  (void)d.call("ban_user", R"({"session":11})", kT);
  // Gina's key with session 16 instead of 10. Even a yes from there does not run the action, so
  // matching the key alone is not enough.
  act::Asker other{16, d.gina.key};
  EXPECT_EQ(d.answer("ja", kT + 1, &other), "Geannuleerd: er is niets gedaan.");
  EXPECT_TRUE(d.host.commands.empty());
}

// A person has one proposal waiting at a time. At 20 s both bans would still be within their two
// minutes, so only the replacement explains why session 17 is banned and 11 is not.
TEST(StewardActions, SecondHeavyCallReplacesTheFirst) {
  Desk d;
  d.ai.dutch = false;
  d.host.who.push_back({"Paul", 17, 1, kPlayer});
  (void)d.call("ban_user", R"({"session":11})", kT);
  (void)d.call("ban_user", R"({"session":17})", kT + 10);
  EXPECT_EQ(d.answer("yes", kT + 20), "Done.");
  ASSERT_EQ(d.host.commands.size(), 1u);
  EXPECT_EQ(d.host.commands[0].command.find("session")->as_u64(), 17u);
}

TEST(StewardActions, WhichCallsWait) {
  // A ban waits unless the person was kicked recently. ai_channels waits only when it would change
  // something: null for add and remove counts as left out, so that call runs at once like the
  // empty one.
  struct Case {
    const char* tool;
    const char* args;
    bool kicked;
    bool waits;
  } cases[] = {
      {"ban_user", R"({"session":11})", true, false},  // kicked 23 hours ago
      {"ban_user", R"({"session":11})", false, true},  // 25 hours ago
      {"kick_user", R"({"session":11})", false, false},
      {"ai_channels", R"({})", false, false},
      {"ai_channels", R"({"add":null,"remove":null})", false, false},
      {"ai_channels", R"({"add":"Games"})", false, true},
      {"ai_channels", R"({"remove":"Games"})", false, true},
      {"delete_channel", R"({"id":3})", false, true},
      {"set_server_password", R"({"password":"x"})", false, true},
  };
  for (const auto& c : cases) {
    Desk d;
    // Raised to the top rank so that no tool here is refused for Gina's rank; the session stays
    // 10, the one d.gina names.
    d.host.who[0] = {"Gina", 10, 3, kBoss};  // an administrator asks
    d.host.who[1].kicked = c.kicked;
    // "graag" by itself is not the yes that "ja graag" is, so heavy calls still wait.
    auto said = d.call(c.tool, c.args, kT, "graag");
    EXPECT_EQ(said == kWaits, c.waits) << c.tool << c.args << ": " << said;
    // Needed beside the text check: a refusal also differs from kWaits, but it would leave no
    // command behind.
    EXPECT_EQ(d.host.commands.size(), c.waits ? 0u : 1u) << c.tool << c.args;
  }
}

TEST(StewardActions, RestartAnnouncesOnlyWhenItCan) {
  struct Case {
    // Only the JSON value true brings the announcement; the string "true" is treated like false.
    // The restart itself goes ahead in all three cases.
    json::Value can_restart;
    std::vector<std::string> commands;
  } cases[] = {
      {json::Value(true), {"status", "announce", "server.restart"}},
      {json::Value(false), {"status", "server.restart"}},
      {json::Value("true"), {"status", "server.restart"}},
  };
  for (const auto& c : cases) {
    Desk d;
    d.host.who[0] = {"Gina", 10, 3, kBoss};
    json::Value status = json::Value::object();
    status.set("can_restart", c.can_restart);
    d.host.answers["status"] = status;
    EXPECT_EQ(d.call("restart_server", "{}", kT), kWaits);
    EXPECT_EQ(d.answer("ja", kT + 3), "Gedaan.");
    EXPECT_EQ(d.host.cmds(), c.commands);
    if (c.commands.size() == 3) {
      EXPECT_EQ(d.host.commands[1].command.find("text")->as_string(),
                "De server herstart nu en is over een paar seconden terug.");
    }
  }
  Desk failing;
  failing.host.who[0] = {"Gina", 10, 3, kBoss};
  // The yes is accepted but the host turns the restart down, so the reply must carry the host's
  // reason and not "Gedaan."
  failing.host.answers["server.restart"] = unexpected(admin::AdminError::of(admin::AdminError::Kind::refused, "busy"));
  (void)failing.call("restart_server", "{}", kT);
  EXPECT_EQ(failing.answer("ja", kT + 3), "Niet gelukt: Failed: busy. Nothing was done.");
}

TEST(StewardActions, RefusalsAndUnknownTools) {
  Desk d;
  EXPECT_EQ(d.call("no_such_tool", "{}", kT), "Unknown action no_such_tool. Nothing was done.");
  EXPECT_EQ(d.call("report_problem", R"({"note":"x"})", kT), "Unknown action report_problem. Nothing was done.");
  // Gina and Gus both have rank 2: an equal rank is enough for a refusal.
  EXPECT_EQ(d.call("kick_user", R"({"session":12})", kT),
            "Refused: not against someone of the same or a higher rank (Game Master). Nothing was done; tell the "
            "person briefly why.");
  // Only the prefix is compared, which leaves the wording of the detail free.
  EXPECT_EQ(d.call("kick_user", R"({"session":"x"})", kT).substr(0, 9), "Invalid: ");
  // Nobody has session 40. Kicking Pete would otherwise be allowed, so the missing asker is the
  // only thing that stops it.
  act::Asker gone{40, Bytes(32, 40)};
  EXPECT_EQ(d.call("kick_user", R"({"session":11})", kT, "", &gone),
            "The person asking is no longer connected. Nothing was done.");
  EXPECT_TRUE(d.host.commands.empty());
}

TEST(StewardActions, AnswersKeepAddressesAtHome) {
  Desk d;
  // "ip" is dropped at both depths, in the user and inside ids, while its neighbour n stays.
  d.host.answers["users.list"] = *json::parse(R"({"users":[{"name":"Pete","ip":"10.0.0.2","ids":{"ip":"x","n":1}}]})");
  EXPECT_EQ(d.call("list_users", "{}", kT), R"(Done. Result: {"users":[{"name":"Pete","ids":{"n":1}}]})");
  // As JSON this comes to 7011 characters. The cut at 6000 applies to the JSON alone, so the 14
  // characters in front come on top: 6014 in all.
  std::string big(7000, 'x');
  json::Value long_answer = json::Value::object();
  long_answer.set("text", big);
  d.host.answers["bans.list"] = long_answer;
  EXPECT_EQ(d.call("list_bans", "{}", kT).size(), std::string("Done. Result: ").size() + 6000);
}

TEST(StewardActions, TwoQuickYesRunOnce) {
  Desk d;
  (void)d.call("ban_user", R"({"session":11})", kT);
  // Sized before the threads start, so each writes its own element and the vector never moves.
  std::vector<std::optional<std::string>> replies(2);
  {
    // Both threads are joined at the end of this block, so the checks below read finished replies.
    std::jthread a([&] { replies[0] = d.answer("ja", kT + 1); });
    std::jthread b([&] { replies[1] = d.answer("ja!", kT + 1); });
  }
  EXPECT_EQ(d.host.cmds(), std::vector<std::string>{"user.ban"});
  // Either thread may win, so the test counts replies instead of naming the one that got through.
  EXPECT_EQ((replies[0].has_value() ? 1 : 0) + (replies[1].has_value() ? 1 : 0), 1);
}

TEST(StewardActions, OldParkedActionsAreForgotten) {
  Desk d;
  (void)d.call("ban_user", R"({"session":11})", kT);
  EXPECT_TRUE(d.pending.waiting(d.gina.key, kT + 119));
  EXPECT_FALSE(d.pending.waiting(d.gina.key, kT + 120));
  // Expired but still stored, which is what lets a late yes be told that it came too late.
  EXPECT_EQ(d.pending.size(), 1u);
  act::Asker bea{15, d.host.who[2].key()};
  // Asking about Bea's key is enough to clear out Gina's old entry.
  EXPECT_FALSE(d.pending.waiting(bea.key, kT + 601));
  EXPECT_EQ(d.pending.size(), 0u);
}

TEST(StewardActions, OwnActions) {
  Desk d;
  auto own = [&](std::uint32_t session, std::string_view tool, std::uint64_t rights) {
    // find gives null for session 99, so the key may be read only when somebody was found.
    const auto* w = d.host.find(session);
    return act::run_own(d.host, "K-AI", rights, {session, w ? w->key() : Bytes(32, 0)}, tool,
                        *json::parse(R"({"reason":"spam: many links"})"), "spam: many links");
  };
  auto done = own(11, "kick_user", kAiAll);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(d.host.commands.back().actor, "AI K-AI (automatic: spam: many links)");
  EXPECT_EQ(d.host.commands.back().command.find("session")->as_u64(), 11u);
  // Gus, a moderator, and the absent session 99 get the same refusal.
  EXPECT_EQ(own(12, "kick_user", kAiAll).error().text(), "not against moderators, the owner or someone who left");
  EXPECT_EQ(own(99, "kick_user", kAiAll).error().text(), "not against moderators, the owner or someone who left");
  // 209 sets bits 0, 4, 6 and 7, and the right to kick is not among them.
  EXPECT_EQ(own(11, "kick_user", 209).error().text(), "kick_user is not ticked under the rights of the AI");
  // Refused even with kAiAll, although the same tool runs when a person asks: acting unasked
  // covers fewer tools.
  EXPECT_EQ(own(11, "list_users", kAiAll).error().text(), "list_users is not ticked under the rights of the AI");
  EXPECT_EQ(own(11, "nope", kAiAll).error().text(), "unknown action nope");
  // Only the first kick got through; none of the refusals reached the host.
  EXPECT_EQ(d.host.commands.size(), 1u);
  // The reason inside the actor is cut to 160 characters.
  EXPECT_EQ(act::automatic_actor("K-AI", std::string(200, 'r')), "AI K-AI (automatic: " + std::string(160, 'r') + ")");
}

}  // namespace
}  // namespace korvan::test
