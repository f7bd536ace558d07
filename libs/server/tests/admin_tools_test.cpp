// The 41 admin tools: each call's arguments to its command object, the
// failure texts, and every object read back by the command reader.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "admin_fixture.hpp"
#include "korvan/server/admin/command_args.hpp"
#include "korvan/server/admin/tools.hpp"

namespace korvan::test {
namespace {

// A fixed clock makes the ban ends in the table exact: two hours give 1700000000 + 7200 =
// 1700007200.
constexpr std::uint64_t kNow = 1'700'000'000;

// One call and its outcome. The rows also pin how arguments are treated: null counts as absent,
// unknown arguments are dropped, and a password of "" becomes null while an absent one is left
// out. An empty seat label, by contrast, stays an empty string.
struct Row {
  const char* tool;
  // JSON text that need not be an object. A tool without required parameters accepts null or an
  // array, and one with them reports its first parameter as missing.
  const char* arguments;
  // Compared character by character with the compact output, so the keys must stand in
  // alphabetical order, "cmd" among them, and without blanks.
  const char* command;  // the object, or nullptr when the call fails
  // The exact text, read only when command is null. Parameters are checked in the tool's order:
  // move_user with just a channel of "x" reports the missing session, not the wrong type of the
  // channel.
  const char* failure = "";
};

// At least one row per tool, in table order.
const Row kRows[] = {
    {"server_status", "{}", R"({"cmd":"status"})"},
    {"list_users", R"({"session":3})", R"({"cmd":"users.list"})"},
    {"list_channels", "null", R"({"cmd":"channels.list"})"},
    {"list_roles", "[1,2]", R"({"cmd":"roles.list"})"},
    {"list_access", R"({"session":5,"fingerprint":"ABCDEFGHIJ"})", R"({"cmd":"access.list","fingerprint":"ABCDEFGHIJ","session":5})"},
    {"list_access", "{}", R"({"cmd":"access.list"})"},
    {"get_report", R"({"period":"today"})", R"({"cmd":"report","period":"today"})"},
    {"report_problem", R"({"note":"no sound","send":true,"code":"x1","feedback":false})",
     R"({"cmd":"problem.report","code":"x1","feedback":false,"note":"no sound","send":true})"},
    {"report_problem", R"({"note":null,"send":true})", nullptr, "note is missing"},
    {"update_status", "{}", R"({"cmd":"update.status"})"},
    {"update_check", "{}", R"({"cmd":"update.check"})"},
    {"update_now", R"({"force":false})", R"({"cmd":"update.now","force":false})"},
    {"update_settings", R"({"auto_app":true})", R"({"auto_app":true,"cmd":"update.settings"})"},
    {"restart_server", R"({"force":true})", R"({"cmd":"server.restart"})"},
    {"recent_log", R"({"after":12})", R"({"after":12,"cmd":"log.tail"})"},
    {"announce", R"({"text":"pizza is here"})", R"({"cmd":"announce","text":"pizza is here"})"},
    {"announce", R"({"text":5})", nullptr, "text must be a string"},
    {"move_user", R"({"session":7,"channel":3})", R"({"channel":3,"cmd":"user.move","session":7})"},
    {"move_user", R"({"session":"7","channel":3})", nullptr, "session must be a integer"},
    {"move_user", R"({"session":7.0,"channel":3})", nullptr, "session must be a integer"},
    {"move_user", R"({"session":7e0,"channel":3})", nullptr, "session must be a integer"},
    {"move_user", R"({"session":-0,"channel":3})", nullptr, "session must be a integer"},
    {"move_user", R"({"channel":"x"})", nullptr, "session is missing"},
    {"move_user", R"({"session":7})", nullptr, "channel is missing"},
    {"kick_user", R"({"session":7,"reason":null})", R"({"cmd":"user.kick","session":7})"},
    {"kick_user", R"({"session":5,"extra":1})", R"({"cmd":"user.kick","session":5})"},
    {"kick_user", "{}", nullptr, "session is missing"},
    {"kick_user", "[7]", nullptr, "session is missing"},
    {"ban_user", R"({"session":7,"hours":2,"reason":"spam","by_ip":true})",
     R"({"by_ip":true,"cmd":"user.ban","reason":"spam","session":7,"until_unix":1700007200})"},
    {"ban_user", R"({"session":7})", R"({"cmd":"user.ban","session":7,"until_unix":0})"},
    {"ban_user", R"({"session":7,"hours":0})", R"({"cmd":"user.ban","session":7,"until_unix":0})"},
    {"ban_user", R"({"session":7,"hours":-3})", R"({"cmd":"user.ban","session":7,"until_unix":0})"},
    {"ban_user", R"({"session":7,"hours":5124095575558208})",
     R"({"cmd":"user.ban","session":7,"until_unix":18446744073709548800})"},
    {"ban_user", R"({"session":7,"hours":5124095575558209})",
     R"({"cmd":"user.ban","session":7,"until_unix":18446744073709551615})"},
    {"ban_user", R"({"session":7,"hours":18446744073709551615})",
     R"({"cmd":"user.ban","session":7,"until_unix":18446744073709551615})"},
    {"ban_user", R"({"session":7,"hours":1.5})", nullptr, "hours must be a integer"},
    {"list_bans", "{}", R"({"cmd":"bans.list"})"},
    {"remove_ban", R"({"id":4})", R"({"cmd":"ban.remove","id":4})"},
    {"admit_user", R"({"session":7,"role":1})", R"({"cmd":"user.admit","role":1,"session":7})"},
    {"admit_user", R"({"session":7})", nullptr, "role is missing"},
    {"set_rank", R"({"session":7,"role":2})", R"({"cmd":"user.role","role":2,"session":7})"},
    {"set_custom_role", R"({"session":7,"role":3,"on":true})", R"({"cmd":"user.custom_role","on":true,"role":3,"session":7})"},
    {"set_custom_role", R"({"session":7,"role":3,"on":"true"})", nullptr, "on must be a boolean"},
    {"set_priority_speaker", R"({"session":7,"on":true,"minutes":15})",
     R"({"cmd":"user.priority","minutes":15,"on":true,"session":7})"},
    {"list_medals", R"({"fingerprint":"ABCD"})", R"({"cmd":"medals.list","fingerprint":"ABCD"})"},
    {"give_medal", R"({"session":7,"title":"Winner","icon":"trophy","event":"LAN"})",
     R"({"cmd":"medal.give","event":"LAN","icon":"trophy","session":7,"title":"Winner"})"},
    {"give_medal", R"({"session":7,"title":"Winner"})", nullptr, "icon is missing"},
    {"take_medal", R"({"session":7,"id":2})", R"({"cmd":"medal.take","id":2,"session":7})"},
    {"floor_plan", "{}", R"({"cmd":"floor.get"})"},
    {"set_seat", R"({"session":7,"label":"A3"})", R"({"cmd":"floor.seat","label":"A3","session":7})"},
    {"set_seat", R"({"session":7,"label":""})", R"({"cmd":"floor.seat","label":"","session":7})"},
    {"create_invite", R"({"rank":1,"channel":2,"hours":24,"max_uses":5,"note":"for Bo"})",
     R"({"channel":2,"cmd":"invite.create","hours":24,"max_uses":5,"note":"for Bo","rank":1})"},
    {"list_invites", "{}", R"({"cmd":"invites.list"})"},
    {"revoke_invite", R"({"id":9})", R"({"cmd":"invite.revoke","id":9})"},
    {"create_channel", R"({"name":"Games","parent":0})", R"({"cmd":"channel.create","name":"Games","parent":0})"},
    {"rename_channel", R"({"id":2,"name":"Play"})", R"({"cmd":"channel.rename","id":2,"name":"Play"})"},
    {"delete_channel", R"({"id":2})", R"({"cmd":"channel.delete","id":2})"},
    {"set_channel_password", R"({"id":2,"password":""})", R"({"cmd":"channel.password","id":2,"password":null})"},
    {"set_channel_password", R"({"id":2,"password":"s3cret"})", R"({"cmd":"channel.password","id":2,"password":"s3cret"})"},
    {"set_channel_chat", R"({"id":2,"on":false})", R"({"cmd":"channel.chat","id":2,"on":false})"},
    {"set_server_password", R"({"password":""})", R"({"cmd":"password.set","password":null})"},
    {"set_server_password", "{}", R"({"cmd":"password.set"})"},
    {"set_server_password", R"({"password":"pw","logout_all":true})", R"({"cmd":"password.set","logout_all":true,"password":"pw"})"},
    {"rename_server", R"({"name":"LAN"})", R"({"cmd":"server.rename","name":"LAN"})"},
    {"set_max_users", R"({"max":10})", R"({"cmd":"server.max_users","max":10})"},
    {"ai_channels", R"({"add":"Games/Team A"})", R"({"add":"Games/Team A","cmd":"ai.channels"})"},
    {"verify_black_box", R"({"session":1})", R"({"cmd":"blackbox.verify"})"},
};

// The ban rows mark the edge of the 64-bit range. 5124095575558208 hours times 3600 plus the clock
// gives 18446744073709548800, which still fits; one hour more would pass 18446744073709551615, so
// the end stays at that value. Hours that are zero, negative or absent give 0.
TEST(ToolCommand, EveryRowGivesItsCommandOrItsFailure) {
  // A set, because several rows share a tool and each tool should count once.
  std::set<std::string_view> covered;
  for (auto& row : kRows) {
    // Names the tool and its arguments in a failure, since the tool's name alone would not tell
    // its rows apart.
    SCOPED_TRACE(std::string(row.tool) + " " + row.arguments);
    auto* tool = admin::find_tool(row.tool);
    ASSERT_NE(tool, nullptr);
    covered.insert(tool->name);
    auto args = json::parse(row.arguments);
    ASSERT_TRUE(args);
    auto got = admin::tool_command(*tool, *args, kNow);
    if (!row.command) {
      ASSERT_FALSE(got);
      // The failure text is compared whole, so a change of wording in the tool code has to be made
      // in the table too.
      EXPECT_EQ(got.error().text(), row.failure);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(json::compact(*got), row.command);
    // The object reads as the command it names, and as the one its text names.
    auto read = admin::Command::from_json_value(*got);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->method(), tool->method);
    // Both ways into the reader, the built object and the row's text, must give equal commands, so
    // a value changed on one path only is noticed.
    EXPECT_EQ(*read, *admin::Command::from_json_str(row.command));
  }
  // Equal sizes mean that no tool lacks a row, as every name in the set came from the tool list. A
  // new tool without a row fails here.
  EXPECT_EQ(covered.size(), admin::tools().size());
}

// Every tool has its own name and runs a command; its parameters are keys
// of that command's record, each once.
TEST(ToolCommand, EveryToolNamesACommandAndItsParametersAreItsKeys) {
  std::set<std::string_view> names;
  for (auto& t : admin::tools()) {
    // The second half of what insert returns is false when the name was already there.
    EXPECT_TRUE(names.insert(t.name).second) << t.name << " twice";
    // Compares addresses, so the lookup has to return this very entry and not an equal copy or an
    // earlier one of the same name.
    EXPECT_EQ(admin::find_tool(t.name), &t);
    EXPECT_TRUE(server::records::command_tag::from_str(t.method)) << t.name << ": " << t.method;
    // Made anew for each tool, because different tools may share parameter names such as session.
    std::set<std::string_view> keys;
    for (auto& p : t.params) {
      // An empty name is how a parameter without a matching key in the record shows itself.
      EXPECT_FALSE(p.name.empty()) << t.name << ": a parameter its command's record lacks";
      EXPECT_TRUE(keys.insert(p.name).second) << t.name << ": " << p.name << " twice";
      // These three names are also the words that appear in the "must be a" failure texts.
      EXPECT_TRUE(p.type == "integer" || p.type == "boolean" || p.type == "string") << p.name;
    }
  }
  // The unknown name starts with that of a real tool, set_seat, so a lookup that compared only the
  // beginning would be caught.
  EXPECT_EQ(admin::find_tool("set_seat_of"), nullptr);
}

// What passes here may still be refused by the reader: ranges are its to check.
TEST(ToolCommand, RangesAreLeftToTheCommandReader) {
  // A session of -1 is an integer, so the tool step passes it on unchanged. The refusal comes only
  // when the reader turns the object into a command.
  auto got = admin::tool_command(*admin::find_tool("move_user"), *json::parse(R"({"session":-1,"channel":1})"), kNow);
  ASSERT_TRUE(got);
  EXPECT_EQ(json::compact(*got), R"({"channel":1,"cmd":"user.move","session":-1})");
  EXPECT_FALSE(admin::Command::from_json_value(*got));
}

TEST(ToolCommand, ABanWithoutEndReadsAsForeverAndASaturatedOneAsTheLargestEnd) {
  auto forever = admin::Command::from_json_value(
      *admin::tool_command(*admin::find_tool("ban_user"), *json::parse(R"({"session":7})"), kNow));
  ASSERT_TRUE(forever);
  // An end of 0 means that the ban never runs out, so a saturated end must not wrap round to a
  // small number.
  EXPECT_EQ(admin::get_if<admin::Command::UserBan>(*forever)->until_unix, 0u);
  auto longest = admin::Command::from_json_value(*admin::tool_command(
      *admin::find_tool("ban_user"), *json::parse(R"({"session":7,"hours":18446744073709551615})"), kNow));
  ASSERT_TRUE(longest);
  // With wrapping arithmetic these hours would give 1700000000 - 3600 = 1699996400, an end that is
  // already past. The largest value keeps the ban in force.
  EXPECT_EQ(admin::get_if<admin::Command::UserBan>(*longest)->until_unix, UINT64_MAX);
}

TEST(ToolCommand, HoursCountFromTheSystemClockByDefault) {
  // The same clock as the tool's: time() may lag it by a coarse tick.
  auto unix_now = [] {
    // Cut to whole seconds, the unit in which until_unix counts.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  auto before = unix_now();
  // Leaves out the clock argument on purpose, as the default is what this test is about.
  auto got = admin::tool_command(*admin::find_tool("ban_user"), *json::parse(R"({"session":7,"hours":1})"));
  auto after = unix_now();
  ASSERT_TRUE(got);
  auto until = got->find("until_unix")->as_u64();
  // The two readings enclose the tool's own, so the result must lie between before + 3600 and
  // after + 3600. An exact comparison would fail whenever the second changed between the calls.
  EXPECT_GE(until, before + 3600);
  EXPECT_LE(until, after + 3600);
}

}  // namespace
}  // namespace korvan::test
