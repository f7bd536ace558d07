// Subcommands as admin commands, over a fake target.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "cli/parse.hpp"
#include "commands.hpp"
#include "fake_target.hpp"
#include "golden.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/server/admin/command_args.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/setup/document.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace {

using namespace korvan;
using json::Value;

using test::FakeTarget;

// Seconds, not milliseconds. It anchors the ban rows below: `--days 0` ends at 1800000000 itself
// and `--days 1` at 1800000000 + 86400 = 1800086400.
constexpr std::uint64_t kNow = 1'800'000'000;

// The manual clock takes milliseconds, so kNow is widened to a signed 64-bit value and multiplied
// by 1000. Expected ban ends can then be written as fixed numbers, whatever the real time is.
std::shared_ptr<korvan::Clock> clock_at_now() {
  auto clock = std::make_shared<korvan::ManualClock>();
  clock->set_wall_ms(static_cast<std::int64_t>(kNow) * 1000);
  return clock;
}

// `result` holds the exit code or the error text, and `out` what the subcommand printed. They are
// kept apart because a refused command with --json fills both.
struct Run {
  expected<int, std::string> result;
  std::string out;
};

Run run(FakeTarget& fake, std::vector<std::string> words, const std::filesystem::path& own_dir = "/nonexistent") {
  auto parsed = cli::parse(words, std::nullopt);
  auto* args = std::get_if<cli::Args>(&parsed);
  // Words the parser turns down are recorded as a test failure here. ADD_FAILURE does not leave
  // the function, so the return is needed before `args` is dereferenced.
  if (!args) {
    ADD_FAILURE() << std::get<cli::Exit>(parsed).err;
    return {};
  }
  std::ostringstream out;
  main::Context cx;
  // The context keeps only a pointer to the local stream, so the text must be copied out with
  // str() before this function returns.
  cx.out = &out;
  cx.clock = clock_at_now();
  cx.own_server_dir = own_dir;
  auto r = main::run_subcommand(*args, fake.target(), cx);
  return {r, out.str()};
}

// Parent 0 marks a top-level channel. The tree is Lobby(1) holding Game 1(2), Team A(4) and Game
// 2(5); Game 1 holds Team A(3) and Team B(7), and Game 2 holds Team B(6). "Team A" and "Team B"
// occur twice, so the bare name is ambiguous and only more of the path settles it.
const char* kChannels = R"({"ok":true,"data":[
  {"id":1,"name":"Lobby","parent":0},{"id":2,"name":"Game 1","parent":1},
  {"id":3,"name":"Team A","parent":2},{"id":4,"name":"Team A","parent":1},
  {"id":5,"name":"Game 2","parent":1},{"id":6,"name":"Team B","parent":5},
  {"id":7,"name":"Team B","parent":2}]})";

// The comparison is on the exact text, so the rows also fix the key order (alphabetical) and the
// defaults that are sent when an option is left out. All channels here are given by number, which
// is why one command per row is enough.
TEST(SubcommandCommands, EverySendingRowBuildsItsCommand) {
  struct Case {
    // A value that starts with a minus needs `--` before it, as in `invite-revoke -- -12`;
    // otherwise it would read as an option. Numbers may carry spaces, a plus or leading zeros: "
    // +6 " is 6 and "+0012" is 12.
    std::vector<std::string> words;
    // Not given and given empty are different: `channel-password 5` sends null while
    // `channel-password 5 ""` sends an empty string. The same holds for `password` and for the
    // fingerprint of `access`.
    std::string sent;
  };
  // `medal` takes its first word as a session if it fits 32 bits, else as a fingerprint passed on
  // untouched: " +12 " is session 12, " ABCD " keeps its spaces, and 4294967296, one past the
  // 32-bit range, becomes a fingerprint. `role-create` drops the repeated "speak" and still sends
  // it despite `--remove speak`, since removals come before additions. `blackbox --verify` ignores
  // `--after`, and `listing` without a mode only asks for the status.
  const Case cases[] = {
      {{"status"}, R"({"cmd":"status"})"},
      {{"users"}, R"({"cmd":"users.list"})"},
      {{"channels"}, R"({"cmd":"channels.list"})"},
      {{"access"}, R"({"cmd":"access.list","fingerprint":null,"session":null})"},
      {{"access", "--session", "4", "--fingerprint", ""}, R"({"cmd":"access.list","fingerprint":"","session":4})"},
      {{"role", "12", "3"}, R"({"cmd":"user.role","role":3,"session":12})"},
      {{"roles"}, R"({"cmd":"roles.list"})"},
      {{"role-create", "Helpers"}, R"({"cmd":"role.create","name":"Helpers","rights":[]})"},
      {{"role-create", "H", "--add", "speak,speak,kick", "--remove", "speak", "--color", "red"},
       R"({"cmd":"role.create","color":"red","name":"H","rights":["speak","kick"]})"},
      {{"invite"}, R"({"channel":0,"cmd":"invite.create","custom_roles":[],"hours":24,"max_uses":1,"note":"","rank":1})"},
      {{"invite", "--rank", "7", "--roles", "2,5", "--roles", "7", "--hours", "0", "--uses", "0", "--note", "for Bo",
        "--channel", "3"},
       R"({"channel":3,"cmd":"invite.create","custom_roles":[2,5,7],"hours":0,"max_uses":0,"note":"for Bo","rank":7})"},
      {{"invites"}, R"({"cmd":"invites.list"})"},
      {{"announce"}, R"({"cmd":"announce","seconds":0,"text":"","update_version":""})"},
      {{"announce", "--update", "1.7.0", "--seconds", "60"},
       R"({"cmd":"announce","seconds":60,"text":"","update_version":"1.7.0"})"},
      {{"invite-revoke", "--", "-12"}, R"({"cmd":"invite.revoke","id":-12})"},
      {{"role-delete", "4"}, R"({"cmd":"role.delete","id":4})"},
      {{"custom-role", "12", "2"}, R"({"cmd":"user.custom_role","on":true,"role":2,"session":12})"},
      {{"custom-role", "12", "2", "--off"}, R"({"cmd":"user.custom_role","on":false,"role":2,"session":12})"},
      {{"medals"}, R"({"cmd":"medals.list","fingerprint":null,"session":null})"},
      {{"medal", "3", "trophy", "Winner CS tournament", "--event", "LAN 2026"},
       R"({"cmd":"medal.give","event":"LAN 2026","icon":"trophy","session":3,"title":"Winner CS tournament"})"},
      {{"medal", " +12 ", "star", "T"}, R"({"cmd":"medal.give","event":"","icon":"star","session":12,"title":"T"})"},
      {{"medal", " ABCD ", "star", "T"}, R"({"cmd":"medal.give","event":"","fingerprint":" ABCD ","icon":"star","title":"T"})"},
      {{"medal", "4294967296", "star", "T"},
       R"({"cmd":"medal.give","event":"","fingerprint":"4294967296","icon":"star","title":"T"})"},
      {{"medal-take", "5"}, R"({"cmd":"medal.take","id":5})"},
      {{"admit", "7"}, R"({"cmd":"user.admit","role":1,"session":7})"},
      {{"ban", "3"}, R"({"by_ip":false,"cmd":"user.ban","reason":"","session":3,"until_unix":0})"},
      {{"ban", "3", "--days", "0", "--ip", "--reason", "spam"},
       R"({"by_ip":true,"cmd":"user.ban","reason":"spam","session":3,"until_unix":1800000000})"},
      {{"ban", "3", "--days", "1"}, R"({"by_ip":false,"cmd":"user.ban","reason":"","session":3,"until_unix":1800086400})"},
      {{"ban", "3", "--days", "18446744073709551615"},
       R"({"by_ip":false,"cmd":"user.ban","reason":"","session":3,"until_unix":18446744073709551615})"},
      {{"bans"}, R"({"cmd":"bans.list"})"},
      {{"unban", "--", "-3"}, R"({"cmd":"ban.remove","id":-3})"},
      {{"admit-required", "on"}, R"({"cmd":"server.admit_required","on":true})"},
      {{"admit-required", "off"}, R"({"cmd":"server.admit_required","on":false})"},
      {{"max-users", "0"}, R"({"cmd":"server.max_users","max":0})"},
      {{"report"}, R"({"cmd":"report","period":"session"})"},
      {{"report", "--today"}, R"({"cmd":"report","period":"today"})"},
      {{"report", "--day"}, R"({"cmd":"report","period":"day"})"},
      {{"report-problem", "--note", "it broke"},
       R"({"cmd":"problem.report","code":"","feedback":false,"note":"it broke","send":false})"},
      {{"report-problem", "--note", "hi", "--feedback", "--send", "--code", "C1"},
       R"({"cmd":"problem.report","code":"C1","feedback":true,"note":"hi","send":true})"},
      {{"channel-chat", "5", "off"}, R"({"cmd":"channel.chat","id":5,"on":false})"},
      {{"channel-password", "5"}, R"({"cmd":"channel.password","id":5,"password":null})"},
      {{"channel-password", "5", ""}, R"({"cmd":"channel.password","id":5,"password":""})"},
      {{"channel-min-role", " +6 ", "4"}, R"({"cmd":"channel.min_role","id":6,"role":4})"},
      {{"channel-roles", "5"}, R"({"cmd":"channel.roles","id":5,"roles":[]})"},
      {{"channel-roles", "5", "2", "7"}, R"({"cmd":"channel.roles","id":5,"roles":[2,7]})"},
      {{"blackbox"}, R"({"after":0,"cmd":"blackbox.list"})"},
      {{"blackbox", "--verify", "--after", "120"}, R"({"cmd":"blackbox.verify"})"},
      {{"log", "--after", "+7"}, R"({"after":7,"cmd":"log.tail"})"},
      {{"kick", "3"}, R"({"cmd":"user.kick","reason":"","session":3})"},
      {{"kick", "3", "go home"}, R"({"cmd":"user.kick","reason":"go home","session":3})"},
      {{"move", "3", "0"}, R"({"channel":0,"cmd":"user.move","session":3})"},
      {{"password"}, R"({"cmd":"password.set","logout_all":false,"password":null})"},
      {{"password", "", "--logout-all"}, R"({"cmd":"password.set","logout_all":true,"password":""})"},
      {{"rename", ""}, R"({"cmd":"server.rename","name":""})"},
      {{"listing"}, R"({"cmd":"status"})"},
      {{"listing", "private"},
       R"({"cmd":"server.listing","contact":"","description":"","lang":"en","mode":"private","server_lang":"","terms":false,"terms_version":""})"},
      {{"listing", "open", "--accept-terms", "--contact", "a@b.c", "--description", "Fun", "--lang", "xx",
        "--server-lang", "multi"},
       R"({"cmd":"server.listing","contact":"a@b.c","description":"Fun","lang":"xx","mode":"open","server_lang":"multi","terms":true,"terms_version":"2026-10-29"})"},
      {{"public-host"}, R"({"cmd":"server.public_host","host":""})"},
      {{"public-host", "me.example"}, R"({"cmd":"server.public_host","host":"me.example"})"},
      {{"channel-add", "New"}, R"({"cmd":"channel.create","name":"New","parent":0})"},
      {{"channel-add", "New", "--parent", "9"}, R"({"cmd":"channel.create","name":"New","parent":9})"},
      {{"channel-add", "New", "--parent=+0012"}, R"({"cmd":"channel.create","name":"New","parent":12})"},
      {{"channel-rename", "5", "Old"}, R"({"cmd":"channel.rename","id":5,"name":"Old"})"},
      {{"channel-delete", "0"}, R"({"cmd":"channel.delete","id":0})"},
      {{"stop"}, R"({"cmd":"server.stop"})"},
      {{"restart"}, R"({"cmd":"server.restart"})"},
  };
  for (const auto& c : cases) {
    // A new target for each row keeps `sent` to that row's commands, so the count of one below is
    // meaningful.
    FakeTarget fake;
    auto r = run(fake, c.words);
    // The streamed part runs only when the check fails, so error() is read only when there is an
    // error to read.
    EXPECT_TRUE(r.result) << c.words[0] << ": " << r.result.error();
    // ASSERT rather than EXPECT, because the next line indexes `sent[0]`, which would be out of
    // bounds if nothing had been sent.
    ASSERT_EQ(fake.sent.size(), 1u) << c.words[0];
    EXPECT_EQ(fake.sent[0], c.sent) << c.words[0];
  }
}

// A channel given by name costs an extra request: channels.list goes out first, and the number
// found there goes into the real command. Matching ignores case and spaces around each name, and a
// path may start partway down: " game 1 / TEAM a " finds Lobby/Game 1/Team A, number 3.
TEST(SubcommandCommands, ChannelNamesAreLookedUpFirst) {
  FakeTarget fake;
  fake.answers["channels.list"] = kChannels;
  auto r = run(fake, {"move", "3", " game 1 / TEAM a "});
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(fake.sent, (std::vector<std::string>{R"({"cmd":"channels.list"})",
                                                 R"({"channel":3,"cmd":"user.move","session":3})"}));
  // The first element spells out the pair type, and the braces after it take that type.
  // "lobby/Team A" gives 4 and not 3, since the names must follow each other directly in the path
  // and Game 1 sits between Lobby and channel 3.
  for (auto [words, id] : {std::pair{std::vector<std::string>{"channel-delete", "lobby/Team A"}, 4u},
                           {{"channel-chat", "lobby/Game 2/team b", "on"}, 6u},
                           {{"channel-roles", "ENTRÉE"}, 1u},
                           {{"channel-rename", "game 2", "X"}, 5u}}) {
    FakeTarget f;
    f.answers["channels.list"] = kChannels;
    ASSERT_TRUE(run(f, words).result) << words[1];
    ASSERT_EQ(f.sent.size(), 2u);
    // The number must be followed by a comma or the closing brace, so that looking for 4 does not
    // also accept 40. Which of the two follows depends on whether the command has keys sorted
    // after "id".
    auto member = "\"id\":" + std::to_string(id);
    EXPECT_TRUE(f.sent[1].find(member + ",") != std::string::npos || f.sent[1].ends_with(member + "}"))
        << words[1] << f.sent[1];
  }
  struct Bad {
    std::string text, error;
  };
  // An ambiguous name is an error that lists each match with its number and full path, so the user
  // can pick one. "game" finds nothing although two names begin with it, because whole names are
  // compared.
  for (const auto& b : {Bad{"Team B", "\"Team B\" matches more than one channel: 6 Lobby/Game 2/Team B, 7 Lobby/Game "
                                      "1/Team B; use the number or the full path"},
                        Bad{"team a", "\"team a\" matches more than one channel: 3 Lobby/Game 1/Team A, 4 Lobby/Team A; "
                                      "use the number or the full path"},
                        Bad{"game", "no channel called \"game\" (see `channels`)"},
                        Bad{" / ", "give a channel number, name or path (see `channels`)"}}) {
    FakeTarget f;
    f.answers["channels.list"] = kChannels;
    auto bad = run(f, {"channel-delete", b.text});
    ASSERT_FALSE(bad.result);
    EXPECT_EQ(bad.result.error(), b.error);
    // Only the list request went out; the delete was never sent. That holds for " / " too, so the
    // list is fetched before the text is found to contain no name.
    EXPECT_EQ(f.sent.size(), 1u);
  }
  // A new channel's parent is found the same way, given in the name's path
  // or with --parent; a number goes through unasked.
  for (auto [words, sent] : {std::pair{std::vector<std::string>{"channel-add", "Game 1/ Quake "},
                                       R"({"cmd":"channel.create","name":"Quake","parent":2})"},
                             {{"channel-add", "Quake", "--parent", "lobby/game 1"},
                              R"({"cmd":"channel.create","name":"Quake","parent":2})"},
                             {{"channel-add", "Lobby/Game 1/Team A/Deep"},
                              R"({"cmd":"channel.create","name":"Deep","parent":3})"}}) {
    // The last part of the path is the new channel's name and what comes before it is the parent:
    // "Lobby/Game 1/Team A/Deep" creates "Deep" under channel 3. The name is trimmed as well, so "
    // Quake " is sent as "Quake".
    FakeTarget f;
    f.answers["channels.list"] = kChannels;
    auto r = run(f, words);
    ASSERT_TRUE(r.result) << words[1] << ": " << r.result.error();
    EXPECT_EQ(f.sent.back(), sent) << words[1];
  }
  {
    // One target serves both runs, so the final count covers the two together. The unknown parent
    // needs the list, which is the one request; giving the parent twice is refused before anything
    // is sent.
    FakeTarget f;
    f.answers["channels.list"] = kChannels;
    EXPECT_EQ(run(f, {"channel-add", "Nowhere/Quake"}).result.error(), "no channel called \"Nowhere\" (see `channels`)");
    EXPECT_EQ(run(f, {"channel-add", "Game 1/Quake", "--parent", "2"}).result.error(),
              "give the parent in the name or with --parent, not both");
    EXPECT_EQ(f.sent.size(), 1u);
  }
  // An answer without a "message" gives the plain text "refused"; the "error" code is not shown. A
  // target that cannot be reached has its own failure text passed through unchanged.
  FakeTarget refusing;
  refusing.answers["channels.list"] = R"({"ok":false,"error":"forbidden"})";
  EXPECT_EQ(run(refusing, {"channel-delete", "lobby"}).result.error(), "refused");
  FakeTarget down;
  down.failure = "no Korvan server is running on this PC";
  EXPECT_EQ(run(down, {"channel-delete", "LOBBY"}).result.error(), "no Korvan server is running on this PC");
}

TEST(SubcommandCommands, ChannelPathsStopAtEightNamesAndMissingParents) {
  // Channel 2 names a parent that is not in the list, two entries have no usable id, and channels
  // 10 to 18 form a ring in which 18 points back to 10.
  auto list = *json::parse(R"([{"id":2,"name":"A","parent":9},{"name":"no id"},{"id":-1,"name":"neg"},
    {"id":10,"name":"L0","parent":11},{"id":11,"name":"L1","parent":12},{"id":12,"name":"L2","parent":13},
    {"id":13,"name":"L3","parent":14},{"id":14,"name":"L4","parent":15},{"id":15,"name":"L5","parent":16},
    {"id":16,"name":"L6","parent":17},{"id":17,"name":"L7","parent":18},{"id":18,"name":"L8","parent":10}])");
  auto paths = main::channel_paths(list);
  // Twelve entries minus... the entry without an id and the one with a negative id leave channel 2
  // and the nine of the ring.
  ASSERT_EQ(paths.size(), 10u);
  // A missing parent ends the path quietly, so the channel keeps its own name as its whole path.
  EXPECT_EQ(paths[0].path, "A");
  // The walk upward stops after eight names, which is what ends it in a ring. From L0 it collects
  // L0 to L7 and never reaches L8.
  EXPECT_EQ(paths[1].path, "L7/L6/L5/L4/L3/L2/L1/L0");
}

// An edit sends the full role, not just the change, so the current one must be read first;
// otherwise an option left out would lose its value. `role-update` looks in "custom" and
// `rank-rights` in "roles".
TEST(SubcommandCommands, RoleEditsReadTheListThenSendItBack) {
  const char* roles = R"({"ok":true,"data":{"roles":[{"id":1,"name":"Player","rights":["speak","kick",3]}],
    "custom":[{"id":4,"name":"Helpers","color":"#112233","rights":["images"],"extra":{"k":1}}]}})";
  {
    FakeTarget f;
    f.answers["roles.list"] = roles;
    // With no options the role goes back as it was read: name, color and rights. The unknown
    // "extra" member is left out of the request.
    ASSERT_TRUE(run(f, {"role-update", "4"}).result);
    EXPECT_EQ(f.sent.back(),
              R"({"cmd":"role.update","color":"#112233","id":4,"name":"Helpers","rights":["images"]})");
  }
  {
    FakeTarget f;
    f.answers["roles.list"] = roles;
    // Starting from ["images"], the removal empties the list and the addition leaves ["speak"].
    // The color was not given and is carried over from the list.
    ASSERT_TRUE(run(f, {"role-update", "4", "--name", "Guests", "--remove", "images", "--add", "speak"}).result);
    EXPECT_EQ(f.sent.back(),
              R"({"cmd":"role.update","color":"#112233","id":4,"name":"Guests","rights":["speak"]})");
  }
  {
    FakeTarget f;
    f.answers["roles.list"] = roles;
    EXPECT_EQ(run(f, {"role-update", "5"}).result.error(), "no such role");
    EXPECT_EQ(f.sent.size(), 1u);
    // A refused list counts as a list without roles, so the error is "no such role" and the
    // server's own message "no" does not come through.
    FakeTarget refusing;
    refusing.answers["roles.list"] = R"({"ok":false,"message":"no"})";
    EXPECT_EQ(run(refusing, {"role-update", "4"}).result.error(), "no such role");
  }
  {
    // The role is read as the server reads it: a right it does not know goes nowhere.
    FakeTarget f;
    auto refused = run(f, {"role-create", "H", "--add", "speak,fly"});
    ASSERT_FALSE(refused.result);
    EXPECT_NE(refused.result.error().find("fly"), std::string::npos) << refused.result.error();
    EXPECT_TRUE(f.sent.empty());
  }
  {
    FakeTarget f;
    f.answers["roles.list"] = roles;
    // Without --add or --remove the rank is only shown, so roles.list is the single request. The
    // stray number 3 among the rights is skipped because it is not a string.
    auto shown = run(f, {"rank-rights", "1"});
    ASSERT_TRUE(shown.result);
    EXPECT_EQ(shown.out, "Player: speak, kick\n");
    EXPECT_EQ(f.sent.size(), 1u);
  }
  {
    FakeTarget f;
    f.answers["roles.list"] = roles;
    // Removing "ban", which the rank does not hold, is no error. Adding "images,speak" to speak
    // and kick appends only "images", since "speak" is already there, and the existing order is
    // kept.
    auto edited = run(f, {"rank-rights", "1", "--remove", "ban", "--add", "images,speak"});
    ASSERT_TRUE(edited.result);
    EXPECT_EQ(f.sent.back(), R"({"cmd":"role.edit","rights":["speak","kick","images"],"role":1})");
    EXPECT_EQ(edited.out, "Done.\n");
    EXPECT_EQ(run(f, {"rank-rights", "2"}).result.error(), "no such rank");
  }
}

// Success or refusal is decided by the answer's "ok", whatever the output format. On a refusal the
// plain form prints nothing and leaves the text to the error, while --json still prints the whole
// answer.
TEST(SubcommandCommands, AnswersAreJudgedAndPrintedOrShownAsJson) {
  FakeTarget f;
  f.answers["user.kick"] = R"({"ok":false,"error":"not_found","message":"no such session"})";
  auto refused = run(f, {"kick", "9"});
  EXPECT_EQ(refused.result.error(), "no such session");
  EXPECT_EQ(refused.out, "");
  auto json = run(f, {"kick", "9", "--json"});
  EXPECT_EQ(json.result.error(), "no such session");
  EXPECT_EQ(json.out, "{\n  \"error\": \"not_found\",\n  \"message\": \"no such session\",\n  \"ok\": false\n}\n");
  // "ok" must be the boolean true. The string "true" counts as a refusal, and with no message to
  // show the error is "refused".
  f.answers["user.kick"] = R"({"ok":"true"})";
  EXPECT_EQ(run(f, {"kick", "9"}).result.error(), "refused");
  f.answers["users.list"] = R"({"data":[],"ok":true})";
  EXPECT_EQ(run(f, {"users"}).out, "Nobody is connected.\n");
  // --json works before the subcommand as well as after it. The output is the answer itself, with
  // sorted keys and an indent of two, in place of the sentence for an empty list.
  EXPECT_EQ(run(f, {"--json", "users"}).out, "{\n  \"data\": [],\n  \"ok\": true\n}\n");
  FakeTarget down;
  down.failure = "no Korvan server is running on this PC";
  EXPECT_EQ(run(down, {"status"}).result.error(), "no Korvan server is running on this PC");
}

// A script tells a broken chain by the exit code, with or without --json.
TEST(SubcommandCommands, ABrokenBlackBoxGivesExitCode1) {
  // The outer "ok" says the request worked and the inner one says whether the chain is whole. A
  // broken chain is therefore a successful run with exit code 1, not an error. An answer without
  // "data" also gives 1, so a missing verdict never passes as a whole chain. Listing does not look
  // at the inner "ok".
  struct Case {
    std::vector<std::string> words;
    const char* answer;
    int code;
  } cases[] = {
      {{"blackbox", "--verify"}, R"({"ok":true,"data":{"ok":true,"entries":3}})", 0},
      {{"blackbox", "--verify"}, R"({"ok":true,"data":{"ok":false,"broken_at":2,"reason":"hash"}})", 1},
      {{"blackbox", "--verify", "--json"}, R"({"ok":true,"data":{"ok":false,"broken_at":2,"reason":"hash"}})", 1},
      {{"blackbox", "--verify"}, R"({"ok":true})", 1},
      {{"blackbox"}, R"({"ok":true,"data":{"ok":false,"entries":[]}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeTarget f;
    // Both commands get the same answer, as the row's words decide which of them is sent.
    f.answers["blackbox.verify"] = c.answer;
    f.answers["blackbox.list"] = c.answer;
    auto r = run(f, c.words);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(*r.result, c.code);
  }
}

// The list is printed without asking the server, so the subcommand needs no running one. Names and
// order are compared exactly; a right added to the program has to be added here too.
TEST(SubcommandCommands, RightsAreAFixedList) {
  FakeTarget f;
  auto r = run(f, {"rights"});
  ASSERT_TRUE(r.result);
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(r.out,
            "switch_channel\ntemp_channels\nenter_locked\nskip_password\nspeak\nwhisper\npriority_speaker\nimages\n"
            "move\nkick\nban\nadmit\ninvite\nmove_in_own\ngive_rank\ngive_custom\nmedals\nbot\nadminister\n");
}

// The key store's master key lives under XDG_DATA_HOME.
struct KeyHome {
  // Members are destroyed after the destructor's body, so the variable is restored while this
  // directory still exists.
  test::TempDir dir;
  std::string old;
  // Tells a variable that was unset from one set to an empty string; `old` is empty in both cases.
  bool had = false;
  KeyHome() {
    // The comma puts both assignments under the `if`. The value is copied into `old` because the
    // pointer from getenv may stop being valid once setenv changes the variable.
    if (const char* x = std::getenv("XDG_DATA_HOME")) had = true, old = x;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  }
  // The environment belongs to the whole process, so a value left behind would point later tests
  // at a deleted directory.
  ~KeyHome() {
    if (had)
      ::setenv("XDG_DATA_HOME", old.c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }
};

// KeyHome has to come first, so that creating and reading the key both use the temporary master
// key and not the user's own.
TEST(SubcommandCommands, KeyTransferSendsTheOwnServersSeed) {
  KeyHome home;
  auto own = home.dir.path() / "server";
  FakeTarget none;
  // The directory holds no key yet. The subcommand reports that and does not create one, and
  // nothing reaches the target.
  EXPECT_EQ(run(none, {"key-transfer"}, own).result.error(),
            "no server key of your own standalone server or app on this PC");
  EXPECT_TRUE(none.sent.empty());
  // Creates the key on disk. The subcommand below must find this same key through
  // `own_server_dir`, which the comparison of the seeds proves.
  auto id = identity::load_or_create_server_key(own);
  ASSERT_TRUE(id);
  auto seed = id->secret();
  FakeTarget f;
  f.answers["server.key_import"] = R"({"ok":true,"data":{"fingerprint":"AB"}})";
  main::Context cx;
  auto parsed = cli::parse(std::vector<std::string>{"key-transfer", "--json"}, std::nullopt);
  std::ostringstream out;
  cx.out = &out;
  cx.clock = clock_at_now();
  cx.own_server_dir = own;
  ASSERT_TRUE(main::run_subcommand(std::get<cli::Args>(parsed), f.target(), cx));
  auto b64 = to_base64(ByteSpan(seed.data(), seed.size()), true);
  // Base64 turns each started group of 3 bytes into 4 characters, so a 32-byte seed gives 11
  // groups, or 44 characters with padding; without it there would be 43.
  EXPECT_EQ(b64.size(), 44u);
  EXPECT_EQ(f.sent.at(0), R"({"cmd":"server.key_import","seed":")" + b64 + "\"}");
}

TEST(SubcommandCommands, ExportWritesAndImportReadsSetupFiles) {
  test::TempDir dir;
  server::records::Setup doc;
  // The list is optional, so it has to be created before the push_back below may reach through it.
  doc.channels.emplace();
  server::records::ChannelRow games;
  games.path = "Games";
  doc.channels->push_back(games);
  // Wraps the document the way a server answers, with "ok" beside "data", so that the export can
  // unpack it.
  auto answer = Value::object();
  answer.set("ok", Value(true));
  answer.set("data", exchange::setup_to_value(doc));
  auto setup = json::compact(answer);
  // The format comes from the file extension, which is checked before anything is sent. ".xlsx"
  // alone is refused too: a name that only starts with a dot has no extension for std::filesystem.
  for (auto bad : {"setup", "setup.txt", ".xlsx"}) {
    FakeTarget f;
    EXPECT_EQ(run(f, {"export", (dir.path() / bad).string()}).result.error(), "use a .xlsx, .csv or .json file name");
    EXPECT_EQ(run(f, {"import", (dir.path() / bad).string()}).result.error(), "use a .xlsx, .csv or .json file");
    EXPECT_TRUE(f.sent.empty());
  }
  FakeTarget f;
  f.answers["setup.export"] = setup;
  // The extension is matched without regard to case and written in lower case, so the file on disk
  // is "Setup.json". The import below opens it under that name, which matters where file names are
  // case-sensitive.
  auto file = dir.path() / "Setup.JSON";
  auto exported = run(f, {"export", file.string()});
  ASSERT_TRUE(exported.result) << exported.result.error();
  EXPECT_EQ(exported.out, "Written: " + (dir.path() / "Setup.json").string() + "\n");

  FakeTarget g;
  g.answers["setup.import"] = R"({"ok":true,"data":{"changes":[]}})";
  auto imported = run(g, {"import", "--dry-run", (dir.path() / "Setup.json").string()});
  ASSERT_TRUE(imported.result) << imported.result.error();
  ASSERT_EQ(g.sent.size(), 1u);
  // The file written by the export is read back here, so "Games" in the request shows that the
  // channel survived the round trip.
  EXPECT_NE(g.sent[0].find("\"dry_run\":true"), std::string::npos);
  EXPECT_NE(g.sent[0].find("\"Games\""), std::string::npos) << g.sent[0];
  EXPECT_EQ(imported.out, "Nothing to change: the server already matches the file.\n");
  // The extension is a valid one, so this failure comes from the file not being there.
  EXPECT_FALSE(run(g, {"import", (dir.path() / "missing.csv").string()}).result);
}

// Without a number of days the end is 0, while 0 days ends at the given time. 213503982334601 days
// are 18446744073709526400 seconds, 25215 below the 64-bit maximum: added to 0 that still fits,
// but added to kNow it would wrap round to a time long past, so the maximum is used.
TEST(SubcommandCommands, BanEndsAreHeldAtTheLargestTime) {
  EXPECT_EQ(main::ban_until(100, std::nullopt), 0u);
  EXPECT_EQ(main::ban_until(100, 0), 100u);
  EXPECT_EQ(main::ban_until(100, 2), 100u + 2 * 86400);
  EXPECT_EQ(main::ban_until(kNow, 213503982334601ull), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(main::ban_until(0, 213503982334601ull), 213503982334601ull * 86400);
}


// Each subcommand's request for one fixed set of arguments, as the golden
// text holds it (KORVAN_UPDATE_GOLDEN=1 writes it anew).
TEST(SubcommandCommands, RequestsMatchTheGoldenText) {
  test::TempDir dir;
  // The stream is a temporary, closed at the end of this statement, so the content is on disk
  // before the import row reads it.
  std::ofstream(dir.path() / "setup.json") << R"({"channels":[{"path":"Games"}]})";
  // The order of the rows is the order of the golden text, so moving a row changes that file too.
  const std::vector<std::vector<std::string>> rows = {
      {"status"}, {"users"}, {"channels"}, {"access", "--session", "4"}, {"role", "12", "3"}, {"roles"},
      {"role-create", "H", "--add", "speak,kick", "--color", "red"}, {"role-update", "4", "--name", "Guests"},
      {"rank-rights", "1", "--add", "images"}, {"invite", "--rank", "2", "--roles", "2,5", "--note", "for Bo"},
      {"invites"}, {"announce", "Hi", "--seconds", "60"}, {"invite-revoke", "12"},
      {"export", (dir.path() / "out.json").string()}, {"import", "--dry-run", (dir.path() / "setup.json").string()},
      {"role-delete", "4"}, {"custom-role", "12", "2", "--off"}, {"medals", "--fingerprint", "ABCD"},
      {"medal", "3", "trophy", "Winner", "--event", "LAN"}, {"medal-take", "5"}, {"channel-roles", "Game 1", "2", "7"},
      {"admit", "7"}, {"ban", "3", "--days", "2", "--ip", "--reason", "spam"}, {"bans"}, {"unban", "3"},
      {"admit-required", "on"}, {"max-users", "20"}, {"report", "--today"},
      {"report-problem", "--note", "it broke", "--send"}, {"channel-chat", "5", "off"},
      {"channel-password", "lobby/game 2", "pw"}, {"channel-min-role", "6", "2"}, {"blackbox", "--after", "9"},
      {"blackbox", "--verify"}, {"log", "--after", "7"}, {"kick", "3", "go home"}, {"move", "3", "Team B"},
      {"password", "pw", "--logout-all"}, {"rename", "LAN"},
      {"listing", "open", "--accept-terms", "--contact", "a@b.c", "--description", "Fun"},
      {"public-host", "me.example"}, {"channel-add", "New", "--parent", "2"}, {"channel-rename", "5", "Old"},
      {"channel-delete", "Game 2"}, {"stop"}, {"restart"},
  };
  const char* roles = R"({"ok":true,"data":{"roles":[{"id":1,"name":"Player","rights":["speak","kick"]}],
    "custom":[{"id":4,"name":"Helpers","color":"#112233","rights":["images"]}]}})";
  std::string written;
  for (const auto& words : rows) {
    FakeTarget fake;
    // "Team B" occurs once in this list, unlike in kChannels, so the `move` row can use the bare
    // name and gets channel 6.
    fake.answers["channels.list"] = R"({"ok":true,"data":[{"id":1,"name":"Lobby","parent":0},
      {"id":2,"name":"Game 1","parent":1},{"id":5,"name":"Game 2","parent":1},{"id":6,"name":"Team B","parent":5}]})";
    fake.answers["roles.list"] = roles;
    fake.answers["setup.export"] = R"({"ok":true,"data":{"channels":[]}})";
    auto r = run(fake, words);
    EXPECT_TRUE(r.result) << words[0] << ": " << r.result.error();
    std::string shown;
    for (const auto& w : words) shown += (shown.empty() ? "" : " ") + w;
    written += shown + "\n";
    // One indented line for each command sent. Rows that look up a channel name or edit a role
    // therefore show two, the list request first.
    for (const auto& sent : fake.sent) written += "  " + sent + "\n";
  }
  // The temporary directory differs from run to run and appears in the export and import rows, so
  // it is replaced before the comparison. The loop ends because "{dir}" does not contain the path
  // it replaces.
  for (auto at = written.find(dir.path().string()); at != std::string::npos; at = written.find(dir.path().string()))
    written.replace(at, dir.path().string().size(), "{dir}");
  test::expect_console_golden("requests.txt", written);
  // Every subcommand that sends a command here has its step; key-transfer's
  // seed is this PC's key, which KeyTransferSendsTheOwnServersSeed makes.
  std::set<std::string_view> stepped{"key-transfer"};
  // The set holds views into the strings of `rows`, which outlives it.
  for (const auto& words : rows) stepped.insert(words[0]);
  for (const auto& sub : cli::subcommands())
    if (!sub.command.empty() && main::sending(sub) != main::Sending::entry_point) {
      // A subcommand added to the program without a row above fails here by name, so the golden
      // text cannot silently fall behind.
      EXPECT_TRUE(stepped.contains(sub.name)) << sub.name;
    }
}

// A subcommand sent from its arguments alone passes each as the key of the
// same name, so every argument must be a key of the command it names.
TEST(SubcommandCommands, EveryArgumentOfASentFormIsAKeyOfItsCommand) {
  // Counts the subcommands that were really checked. Without the check after the loop, the test
  // would pass even if none were sent from their arguments alone.
  std::size_t sent = 0;
  for (const auto& sub : cli::subcommands()) {
    if (main::sending(sub) != main::Sending::arguments) continue;
    ++sent;
    auto method = server::records::command_tag::from_str(sub.command);
    ASSERT_TRUE(method) << sub.name;
    const auto keys = admin::argument_keys(*method);
    // A misspelt field would otherwise show up only when a user runs that subcommand, because the
    // field's name is itself the key that is sent.
    for (const auto& a : sub.args)
      EXPECT_NE(std::ranges::find(keys, a.field), keys.end()) << sub.name << ": " << sub.command << " has no " << a.field;
  }
  EXPECT_GT(sent, 0u);
  // A key its command lacks is refused before anything is sent.
  const cli::Sub kick{"kick", "", "user.kick",
                      {{.field = "sesion", .type = cli::Type::u32, .kind = cli::Kind::required, .positional = true, .help = "Session"}}};
  // The arguments are filled in by hand, since this form is not in the parser's own table.
  // `session` refers to a slot inside `args.command`, so that must not be replaced while the
  // reference is in use.
  cli::Args args;
  args.command.emplace(kick);
  auto& session = args.command->slot("sesion");
  session.given = true;
  session.num = 3;
  FakeTarget fake;
  std::ostringstream out;
  main::Context cx;
  cx.out = &out;
  cx.clock = clock_at_now();
  auto r = main::run_subcommand(args, fake.target(), cx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "user.kick has no key sesion");
  // The refusal comes from the client's own check, not from the target's answer: nothing was sent.
  EXPECT_TRUE(fake.sent.empty());
}

}  // namespace
