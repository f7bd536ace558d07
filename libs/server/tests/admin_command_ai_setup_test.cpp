// Arguments of the AI, update, announcement and invite methods, of the setup
// import and of the diagnostics methods.
#include <gtest/gtest.h>

#include "admin_command_cases.hpp"

namespace korvan::admin::testing {
namespace {

using proto::Right;
using proto::Rights;
using server::records::AiSettings;
using server::records::ChannelRow;
using server::records::MedalRow;
using server::records::MemberRow;
using server::records::RoleRow;

// Each row states a whole command or a whole error text. check_rows compares with == and
// EXPECT_EQ, so a default, a field's place in the braces or one word of a message can fail a row.
// Defaults are not always zero: an absent "force" gives true and an absent rank gives 1, while an
// explicit false or 0 is kept. Null stands for absent only where the field is optional, as with
// auto_server, api_key and remove. For force, text, seconds, rank, custom_roles and note, null is
// a type error although the key itself may be left out.
TEST(AdminAiUpdateInviteCommands, KeysDefaultsAndPositions) {
  // Only three fields are set and the rest keep the values AiSettings starts with. The row that
  // wants this object names the same three keys plus an unknown "x", so it shows that the unknown
  // key is dropped and that unnamed settings fall back to the defaults of the struct.
  AiSettings tuned;
  tuned.enabled = true;
  tuned.per_user_daily = 5;
  tuned.channels = {"Lobby"};
  // The two length messages mean different things. Too few elements names the variant, as in
  // ["ai.set"], because settings has no default; ["update.now"] reads since its argument has one.
  // Too many elements says "in sequence". The method name is not counted:
  // ["invite.create",1,[],0,0,0,"",1] has eight elements and reports length 7 against 6. Text is
  // stored as given, so an api_key of two spaces stays two spaces and does not become absent.
  check_rows({
      reads(R"({"cmd":"update.now"})", C::UpdateNow{true}),
      reads(R"(["update.now"])", C::UpdateNow{true}),
      reads(R"({"cmd":"update.now","force":false})", C::UpdateNow{false}),
      fails(R"({"cmd":"update.now","force":null})", "invalid type: null, expected a boolean"),
      fails(R"({"cmd":"update.now","force":1})", "invalid type: integer `1`, expected a boolean"),
      reads(R"({"cmd":"update.settings","auto_app":true})", C::UpdateSettings{true, std::nullopt}),
      reads(R"({"cmd":"update.settings","auto_server":null})", C::UpdateSettings{}),
      reads(R"(["update.settings",null,false])", C::UpdateSettings{std::nullopt, false}),
      fails(R"({"cmd":"update.settings","auto_app":"on"})", "invalid type: string \"on\", expected a boolean"),

      fails(R"({"cmd":"ai.set"})", "missing field `settings`"),
      fails(R"({"cmd":"ai.set","api_key":"k"})", "missing field `settings`"),
      reads(R"({"cmd":"ai.set","settings":{}})", C::AiSet{AiSettings{}, std::nullopt}),
      reads(R"({"cmd":"ai.set","settings":{},"api_key":null})", C::AiSet{AiSettings{}, std::nullopt}),
      reads(R"({"cmd":"ai.set","settings":{},"api_key":"  "})", C::AiSet{AiSettings{}, "  "}),
      reads(R"({"cmd":"ai.set","settings":{"enabled":true,"per_user_daily":5,"channels":["Lobby"],"x":1}})",
            C::AiSet{tuned, std::nullopt}),
      fails(R"({"cmd":"ai.set","settings":null})", "invalid type: null, expected struct AiSettings"),
      fails(R"({"cmd":"ai.set","settings":"on"})", "invalid type: string \"on\", expected struct AiSettings"),
      fails(R"({"cmd":"ai.set","settings":{"per_user_daily":-1}})", "invalid value: integer `-1`, expected u32"),
      fails(R"(["ai.set"])", "invalid length 0, expected struct variant Command::AiSet with 2 elements"),
      twice(R"({"cmd":"ai.set","settings":{},"api_key":"a","api_key":"b"})", "api_key"),
      reads(R"({"cmd":"ai.channels"})", C::AiChannels{}),
      reads(R"({"cmd":"ai.channels","add":"Games/Team A","remove":null})", C::AiChannels{"Games/Team A", std::nullopt}),

      reads(R"({"cmd":"announce"})", C::Announce{"", "", 0}),
      reads(R"({"cmd":"announce","update_version":"1.2.0","seconds":60})", C::Announce{"", "1.2.0", 60}),
      reads(R"(["announce","LAN"])", C::Announce{"LAN", "", 0}),
      fails(R"({"cmd":"announce","text":null})", "invalid type: null, expected a string"),
      fails(R"({"cmd":"announce","seconds":4294967296})", "invalid value: integer `4294967296`, expected u32"),
      fails(R"({"cmd":"announce","seconds":null})", "invalid type: null, expected u32"),

      reads(R"({"cmd":"invite.create"})", C::InviteCreate{1, {}, 0, 0, 0, ""}),
      reads(R"(["invite.create"])", C::InviteCreate{1, {}, 0, 0, 0, ""}),
      reads(R"({"cmd":"invite.create","rank":0,"hours":24,"max_uses":5,"note":"LAN"})",
            C::InviteCreate{0, {}, 0, 24, 5, "LAN"}),
      reads(R"(["invite.create",2,[4,5],3,18446744073709551615,1,"for Bo"])",
            C::InviteCreate{2, {4, 5}, 3, 18446744073709551615u, 1, "for Bo"}),
      fails(R"({"cmd":"invite.create","hours":-1})", "invalid value: integer `-1`, expected u64"),
      fails(R"({"cmd":"invite.create","custom_roles":7})", "invalid type: integer `7`, expected a sequence"),
      fails(R"({"cmd":"invite.create","rank":null})", "invalid type: null, expected u32"),
      fails(R"({"cmd":"invite.create","custom_roles":null})", "invalid type: null, expected a sequence"),
      fails(R"({"cmd":"invite.create","note":null})", "invalid type: null, expected a string"),
      fails(R"(["invite.create",1,[],0,0,0,"",1])", "invalid length 7, expected 6 elements in sequence"),
      reads(R"({"cmd":"invite.revoke","id":-5})", C::InviteRevoke{-5}),
      fails(R"({"cmd":"invite.revoke"})", "missing field `id`"),
      fails(R"({"cmd":"invite.revoke","id":5.5})", "invalid type: floating point `5.5`, expected i64"),
      fails(R"(["invite.revoke"])", "invalid length 0, expected struct variant Command::InviteRevoke with 1 element"),
  });
}

// A list in the setup has two empty states that must stay apart. A missing or null list leaves the
// optional unset, while [] sets it to an empty list. {"channels":null,"roles":null} therefore
// equals Document{}, but {"channels":[]} does not. Setup, its rows and the command itself can each
// be given by key or by position, and the forms may be mixed at different levels of one text.
TEST(AdminSetupImport, DocumentsAndRows) {
  Document channels_only;
  // emplace makes the list present but empty. Two texts must give this object: the keyed
  // {"channels":[]} and the positional [[]], where the inner array lands on channels because that
  // is the first field of the setup.
  channels_only.channels.emplace();
  Document roles_only;
  roles_only.roles.emplace();
  Document rows;
  // The first row comes from [null,"Game 1"], so its last four fields must be filled with
  // defaults. The second comes from an object with all six keys. Together they tie the positional
  // order to the key names: id, path, password, min_role, only_for, row.
  rows.channels = std::vector<ChannelRow>{{std::nullopt, "Game 1", "", "", {}, 0},
                                          {7, "Games/A", "yes", "Player", {"DJ"}, 12}};
  // The text lists the rights as "kick", " ban " and "". The expected set is just kick and ban, so
  // spaces around a name are removed and an empty name adds nothing. Case still counts: "Kick" is
  // refused as an unknown right. The last field holds the largest 64-bit value to show that it is
  // not narrowed on the way.
  rows.roles = std::vector<RoleRow>{
      {"custom", 3, "DJ", "#fff", Rights{}.with(Right::kick).with(Right::ban), 18446744073709551615u}};
  rows.members = std::vector<MemberRow>{{"FP", "Ann", "Player", {"DJ"}, 4}};
  // All nine fields are given by position in the text, and their values differ from one another,
  // so two neighbouring strings read in the wrong order would break the comparison.
  rows.medals = std::vector<MedalRow>{{std::nullopt, "FP", "Ann", "Best", "star", "LAN", "2024-05-01", "Bo", 5}};
  // Faults deep inside the setup surface with the same wording as top-level ones and without a
  // path to the row. A seventh channel element, a sixth member element and a tenth medal element
  // each report their own record's size. Duplicate keys are refused inside nested records too, as
  // with "title" in a medal, but only in text and bytes, which is why those rows use twice.
  check_rows({
      fails(R"({"cmd":"setup.import"})", "missing field `setup`"),
      fails(R"({"cmd":"setup.import","dry_run":true})", "missing field `setup`"),
      reads(R"({"cmd":"setup.import","setup":{}})", C::SetupImport{Document{}, false}),
      reads(R"({"cmd":"setup.import","setup":{"channels":[]}})", C::SetupImport{channels_only, false}),
      reads(R"({"cmd":"setup.import","setup":{"channels":null,"roles":null}})", C::SetupImport{Document{}, false}),
      reads(R"(["setup.import",{"roles":[]},true])", C::SetupImport{roles_only, true}),
      reads(R"(["setup.import",[[]]])", C::SetupImport{channels_only, false}),
      reads(R"({"cmd":"setup.import","dry_run":false,"setup":{
              "channels":[[null,"Game 1"],{"id":7,"path":"Games/A","password":"yes","min_role":"Player",
                                          "only_for":["DJ"],"row":12}],
              "roles":[["custom",3,"DJ","#fff",["kick"," ban ",""],18446744073709551615]],
              "members":[{"fingerprint":"FP","name":"Ann","rank":"Player","custom_roles":["DJ"],"row":4}],
              "medals":[[null,"FP","Ann","Best","star","LAN","2024-05-01","Bo",5]]}})",
            C::SetupImport{rows, false}),
      fails(R"(["setup.import"])", "invalid length 0, expected struct variant Command::SetupImport with 2 elements"),
      fails(R"(["setup.import",{},true,1])", "invalid length 3, expected 2 elements in sequence"),
      fails(R"({"cmd":"setup.import","setup":null})", "invalid type: null, expected struct Setup"),
      fails(R"({"cmd":"setup.import","setup":"all"})", "invalid type: string \"all\", expected struct Setup"),
      fails(R"({"cmd":"setup.import","setup":{},"dry_run":null})", "invalid type: null, expected a boolean"),
      fails(R"({"cmd":"setup.import","setup":{},"dry_run":1})", "invalid type: integer `1`, expected a boolean"),
      fails(R"({"cmd":"setup.import","setup":[null,null,null,null,null]})",
            "invalid length 5, expected 4 elements in sequence"),
      fails(R"({"cmd":"setup.import","setup":{"channels":{}}})", "invalid type: map, expected a sequence"),
      fails(R"({"cmd":"setup.import","setup":{"channels":[5]}})", "invalid type: integer `5`, expected struct ChannelRow"),
      fails(R"({"cmd":"setup.import","setup":{"roles":[true]}})", "invalid type: boolean `true`, expected struct RoleRow"),
      fails(R"({"cmd":"setup.import","setup":{"channels":[[null,"a","","",[],0,1]]}})",
            "invalid length 7, expected 6 elements in sequence"),
      fails(R"({"cmd":"setup.import","setup":{"members":[["a","b","c",[],0,1]]}})",
            "invalid length 6, expected 5 elements in sequence"),
      fails(R"({"cmd":"setup.import","setup":{"medals":[[null,"","","","","","","",0,1]]}})",
            "invalid length 10, expected 9 elements in sequence"),
      fails(R"({"cmd":"setup.import","setup":{"channels":[{"id":-1}]}})", "invalid value: integer `-1`, expected u32"),
      fails(R"({"cmd":"setup.import","setup":{"channels":[{"id":4294967296}]}})",
            "invalid value: integer `4294967296`, expected u32"),
      fails(R"({"cmd":"setup.import","setup":{"channels":[{"path":null}]}})", "invalid type: null, expected a string"),
      fails(R"({"cmd":"setup.import","setup":{"channels":[{"row":3.0}]}})",
            "invalid type: floating point `3.0`, expected usize"),
      fails(R"({"cmd":"setup.import","setup":{"members":[{"row":-2}]}})", "invalid value: integer `-2`, expected usize"),
      fails(R"({"cmd":"setup.import","setup":{"members":[{"row":null}]}})", "invalid type: null, expected usize"),
      fails(R"({"cmd":"setup.import","setup":{"roles":[{"rights":["Kick"]}]}})", "unknown right: Kick"),
      fails(R"({"cmd":"setup.import","setup":{"roles":[{"rights":"kick"}]}})",
            "invalid type: string \"kick\", expected a sequence"),
      twice(R"({"cmd":"setup.import","setup":{"channels":[],"channels":[]}})", "channels"),
      twice(R"({"cmd":"setup.import","setup":{"medals":[{"title":"a","title":"b"}]}})", "title"),
  });
}

// Every argument here has a default, so a bare method name is enough for blackbox.list, report and
// problem.report. An unknown key does not fail, which can hide a wrong name: replay takes
// "after_ms", so {"after":5} is ignored and the result is Replay{0}, whereas log.tail does read
// "after".
TEST(AdminDiagnosticsCommands, KeysDefaultsAndPositions) {
  // Strings are taken without checking their meaning: "Today" and "day" both pass as a report
  // period, in the case given. Positions fill from the left, so ["problem.report","a","",true]
  // sets the third argument and leaves the fourth false. Booleans take no numbers, so send given
  // as 1 is a type error.
  check_rows({
      reads(R"({"cmd":"blackbox.list"})", C::BlackboxList{0}),
      reads(R"({"cmd":"blackbox.list","after":18446744073709551615})", C::BlackboxList{18446744073709551615u}),
      fails(R"({"cmd":"blackbox.list","after":null})", "invalid type: null, expected u64"),
      fails(R"({"cmd":"blackbox.list","after":-1})", "invalid value: integer `-1`, expected u64"),
      fails(R"({"cmd":"blackbox.list","after":1.5})", "invalid type: floating point `1.5`, expected u64"),
      reads(R"({"cmd":"log.tail","after":120})", C::LogTail{120}),
      fails(R"(["log.tail",1,2])", "invalid length 2, expected 1 element in sequence"),
      reads(R"({"cmd":"replay","after_ms":1000})", C::Replay{1000}),
      reads(R"({"cmd":"replay","after":5})", C::Replay{0}),
      reads(R"({"cmd":"report"})", C::Report{"", ""}),
      reads(R"({"cmd":"report","period":"Today","lang":"de"})", C::Report{"Today", "de"}),
      reads(R"(["report","day"])", C::Report{"day", ""}),
      fails(R"({"cmd":"report","period":null})", "invalid type: null, expected a string"),
      fails(R"(["report","a","b","c"])", "invalid length 3, expected 2 elements in sequence"),
      twice(R"({"cmd":"report","lang":"en","lang":"nl"})", "lang"),
      reads(R"({"cmd":"problem.report"})", C::ProblemReport{"", "", false, false}),
      reads(R"(["problem.report","a","",true])", C::ProblemReport{"a", "", true, false}),
      fails(R"({"cmd":"problem.report","send":1})", "invalid type: integer `1`, expected a boolean"),
      fails(R"(["problem.report","a","",true,false,1])", "invalid length 5, expected 4 elements in sequence"),
      twice(R"({"cmd":"problem.report","note":"a","note":"b"})", "note"),
  });
}

}  // namespace
}  // namespace korvan::admin::testing
