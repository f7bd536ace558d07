/*
 * Pins the exact JSON that rights, roles, answer records and command arguments are written as, and
 * the wording of the errors when they are read. Reading tests parse a text to a value and hand it
 * to a reader; writing tests build a record in code and compare its compact text with a literal.
 * Clients and stored data see these strings, so a changed member order, null or error text shows
 * up here as a plain difference. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "korvan/server/records/answers.hpp"
#include "korvan/server/records/commands.hpp"
#include "korvan/server/records/roles.hpp"

namespace korvan::server::records {
namespace {

using proto::Right;
using proto::Rights;

// Turns a set of rights into its JSON list, so a failed comparison shows names instead of a bit
// mask.
std::string names_of(Rights r) { return json::compact(rights::to_json(r)); }

TEST(RecordsRights, FoldAndWriteInTableOrder) {
  // Names are trimmed and blank ones dropped before lookup. The last entry is a non-ASCII space in
  // UTF-8, so the trimming has to know more than ASCII white space. The second "kick" sets a bit
  // that is already set, which is why duplicates are no error.
  auto set = rights::from_names(std::vector<std::string>{" kick\t", "", "ban", "kick", "\xe2\x80\x83"});
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, Rights{}.with(Right::kick).with(Right::ban));
  // "ban" need not come first in the input to matter here: the output follows the order of the
  // rights table, not the order in which bits were added. The next check adds images before
  // switch_channel and gets them back the other way round.
  EXPECT_EQ(names_of(*set), R"(["kick","ban"])");
  EXPECT_EQ(names_of(Rights{}.with(Right::images).with(Right::switch_channel)), R"(["switch_channel","images"])");
  EXPECT_EQ(names_of(Rights{}), "[]");
  // With all 64 bits set, 19 names come out: bits without a right are passed over in writing and
  // cause no failure. A new right has to be added to this list at its place in the table.
  EXPECT_EQ(names_of(Rights{~std::uint64_t{0}}),
            R"(["switch_channel","temp_channels","enter_locked","skip_password","speak","whisper",)"
            R"("priority_speaker","images","move","kick","ban","admit","invite","move_in_own","give_rank",)"
            R"("give_custom","medals","bot","administer"])");
  // Lookup is case sensitive, and one unknown name fails the whole set although "speak" is valid.
  // The error carries the name after trimming, so " Kick " is reported as "Kick".
  auto bad = rights::from_names(std::vector<std::string>{"speak", " Kick "});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail, "Kick");
  auto from_json = rights::from_json(R"(["speak", "fly"])");
  ASSERT_FALSE(from_json);
  // The words "unknown right: " take 15 characters, so the 17 compared here end after "fl" and
  // leave the rest of the text open. The reader of an already parsed value, checked next, is held
  // to its full text.
  EXPECT_EQ(from_json.error().text().substr(0, 17), "unknown right: fl");
  EXPECT_EQ(rights::from_content(*json::parse(R"(["fly"])")).error().text(), "unknown right: fly");
}

// A role is read straight from the command object, so members the role does not know, such as cmd
// and note, are skipped, and the color is taken as any string. 4294967296 is one more than a u32
// can hold. A list is read by position: two of the four elements are enough, a fifth is refused.
TEST(RecordsCustomRole, ReadsCommandMembers) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  } cases[] = {
      {R"({"cmd":"role.create"})", ""},
      {R"({"cmd":"role.create","id":4,"name":"Crew","color":"nope","rights":["speak"],"note":1})", ""},
      {R"({"rights":["speak"],"rights":[]})", "duplicate field `rights`"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"rights":["Kick"]})", "unknown right: Kick"},
      {R"([1,"a","b",[],5])", "invalid length 5, expected 4 elements in sequence"},
      {R"([1,"a"])", ""},
  };
  for (const auto& c : cases) {
    // The parsed value still holds both members of a duplicate; it is the role's reader that
    // refuses them, so the dereference here is sound for every row.
    auto r = CustomRole::from_content(*json::parse(c.text));
    if (*c.error == 0) {
      EXPECT_TRUE(r) << c.text << " -> " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  auto empty = CustomRole::from_content(*json::parse(R"({"cmd":"role.create"})"));
  EXPECT_EQ(*empty, CustomRole{});
  // The rights are added ban first and the fields stand in the order id, name, color, yet the text
  // is sorted by member name and the rights by table.
  CustomRole role{7, "Crew", "#fff", Rights{}.with(Right::ban).with(Right::kick)};
  EXPECT_EQ(json::compact(role.to_json()), R"({"color":"#fff","id":7,"name":"Crew","rights":["kick","ban"]})");
}

TEST(RecordsAnswers, WritersSortMembersAndKeepNulls) {
  // Fields are filled by position. The fifth value, "key", has no member in the answer text, the
  // absent address is written as null, and a negative until_ms keeps its sign.
  BanRecord ban{3, "fp", "Name", "spam", "key", std::nullopt, -5, 10};
  EXPECT_EQ(json::compact(ban.to_json()),
            R"({"created_ms":10,"fingerprint":"fp","id":3,"ip":null,"name":"Name","reason":"spam","until_ms":-5})");
  MedalRecord medal{1, "fp", "Ann", "Winner", "star", "LAN 9", "Bob", 99};
  EXPECT_EQ(json::compact(medal.to_json()),
            R"({"date_ms":99,"event":"LAN 9","fingerprint":"fp","given_by":"Bob","icon":"star","id":1,)"
            R"("name":"Ann","title":"Winner"})");
  MemberRoles m{"fp", "Ann", {}};
  // The list writers take a span, so a single record can be passed as a list of one without a
  // container. An empty roles list is written as [], not left out.
  EXPECT_EQ(json::compact(MemberRoles::list_to_json(std::span(&m, 1))), R"([{"fingerprint":"fp","name":"Ann","roles":[]}])");
  InviteRecord inv{5, "ab", 1, {2, 3}, 1, 10, -1, 4, 0, "note", "Boss"};
  EXPECT_EQ(json::compact(inv.to_json()),
            R"({"channel":1,"created_by":"Boss","created_ms":10,"custom_roles":[2,3],"expires_ms":-1,"hint":"ab",)"
            R"("id":5,"max_uses":4,"note":"note","rank":1,"uses":0})");
  // Both optionals are absent and still appear as null, so a reader finds the same four members
  // whether the check passed or failed.
  VerifyResult good{true, 12, std::nullopt, std::nullopt};
  EXPECT_EQ(json::compact(good.to_json()), R"({"broken_at":null,"entries":12,"ok":true,"reason":null})");
  VerifyResult broken{false, 3, 3, "chain"};
  EXPECT_EQ(json::compact(broken.to_json()), R"({"broken_at":3,"entries":3,"ok":false,"reason":"chain"})");
  LogLine line{7, 8, "info", "hello"};
  EXPECT_EQ(json::compact(LogLine::list_to_json(std::span(&line, 1))),
            R"([{"level":"info","seq":7,"text":"hello","time_ms":8}])");
  RankRole rank{3, "Final Boss", "#f00", Rights{}.with(Right::administer)};
  EXPECT_EQ(json::compact(RankRole::list_to_json(std::span(&rank, 1))),
            R"([{"color":"#f00","id":3,"name":"Final Boss","rights":["administer"]}])");
  EXPECT_EQ(json::compact(update_settings_json(true, false)), R"({"auto_app":true,"auto_server":false})");
  // An empty span gives an empty list, not null.
  EXPECT_EQ(json::compact(BanRecord::list_to_json({})), "[]");
}

TEST(RecordsCommands, MethodNames) {
  // The method number is the row: every name once, each read back as its row.
  for (std::size_t i = 0; i < command_tag::kCount; ++i) EXPECT_EQ(*command_tag::from_str(command_tag::kNames[i]), i);
  EXPECT_EQ(command_tag::kNames.front(), "status");
  // Unlike the names of rights, command names are not trimmed: a space on either side, another
  // case or a mere prefix such as "stat" is refused.
  for (const char* bad : {"Status", " status", "status ", "Floor.set", "stat"}) {
    auto r = command_tag::from_str(bad);
    ASSERT_FALSE(r) << bad;
    // The message quotes the bad name and then lists the variants in table order. Only its start
    // and one run of neighbours are compared, so commands added elsewhere in the table leave this
    // test alone.
    std::string prefix = "unknown variant `" + std::string(bad) + "`, expected one of `status`, `users.list`, ";
    EXPECT_EQ(r.error().text().substr(0, prefix.size()), prefix);
    EXPECT_NE(r.error().text().find("`log.tail`, `server.stop`, `server.restart`"), std::string::npos);
  }
  // This reader takes JSON text, so white space before the value is allowed while the quoted name
  // itself must match exactly.
  auto tag = command_tag::from_json_str(" \"setup.import\"");
  ASSERT_TRUE(tag);
  EXPECT_EQ(command_tag::kNames[*tag], "setup.import");
  EXPECT_EQ(command_tag::from_json_str("3").error().text(),
            "invalid type: integer `3`, expected variant identifier at line 1 column 1");
  EXPECT_EQ(command_tag::from_json_str("  ").error().text(), "EOF while parsing a value at line 1 column 2");
  // The byte 0xff cannot occur in UTF-8, so the slice reader fails on the encoding before any name
  // is looked up.
  EXPECT_EQ(command_tag::from_json_slice("\"\xff\"").error().message, "invalid unicode code point");
}

TEST(RecordsCommands, KeyMatchersAndArguments) {
  // A matcher gives the position of a member name in its table, and other() for a name it does not
  // have, case included.
  EXPECT_EQ(keys::medal_give.match("title"), 3u);
  EXPECT_EQ(keys::medal_give.match("Title"), keys::medal_give.other());
  EXPECT_EQ(update_settings_field::from_str("auto_server"), 1u);
  // An unknown name gives a number of its own instead of an error: auto_server is 1 and "auto_ap"
  // gives 2, server_lang is 6 and "x" gives 7.
  EXPECT_EQ(update_settings_field::from_str("auto_ap"), 2u);
  EXPECT_EQ(listing_field::from_str("server_lang"), 6u);
  EXPECT_EQ(listing_field::from_bytes("x"), 7u);

  // Only the type of the first argument is used, to choose which record to read; its value is
  // ignored. The result is "ok" or the error text, so each case fits on one line.
  auto read = [](auto tag, const char* text) -> std::string {
    using T = decltype(tag);
    auto r = json::read_content<T>(*json::parse(text));
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(read(RelayLimitsArgs{}, R"({"connections_per_minute":5})"), "missing field `entree_guests`");
  // A list that is too short is reported by its length, not by the name of the missing field.
  EXPECT_EQ(read(RelayLimitsArgs{}, R"([5])"),
            "invalid length 1, expected struct variant Command::RelayLimitsSet with 2 elements");
  EXPECT_EQ(read(MedalGiveArgs{}, R"({"title":"t","icon":"i","comment":1})"), "ok");
  EXPECT_EQ(read(MedalGiveArgs{}, R"({"title":"t"})"), "missing field `icon`");
  EXPECT_EQ(read(MedalGiveArgs{}, R"({"title":"t","icon":"i","session":null})"), "ok");
  EXPECT_EQ(read(AnnounceArgs{}, R"({})"), "ok");
  // Null counts as a value, not as an absent member: session accepts it above, note refuses it.
  EXPECT_EQ(read(ProblemReportArgs{}, R"({"note":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(read(ProblemReportArgs{}, R"({"send":"yes"})"), "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(read(RoleEditArgs{}, R"({"role":1,"role":2})"), "duplicate field `role`");
  // The largest u64 has to pass through the parser and the reader without rounding or overflow.
  EXPECT_EQ(read(InviteCreateArgs{}, R"({"hours":18446744073709551615,"custom_roles":[1,2]})"), "ok");

  auto announce = json::read_content<AnnounceArgs>(*json::parse("{}"));
  EXPECT_EQ(announce->text, "");
  EXPECT_EQ(announce->seconds, 0u);

  Value answer = Value::object();
  answer.set("reason", Value("old"));
  // The old reason is replaced in place; a second member of the same name would show in the text.
  json_value::field_reason(answer, "rank_too_low");
  EXPECT_EQ(json::compact(answer), R"({"reason":"rank_too_low"})");
}

}  // namespace
}  // namespace korvan::server::records
