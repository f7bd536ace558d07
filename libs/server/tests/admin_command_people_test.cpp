// Arguments of the people, rank, role and ban methods, and of the medal,
// floor and access methods.
#include <gtest/gtest.h>

#include "admin_command_cases.hpp"

namespace korvan::admin::testing {
namespace {

using proto::Right;
using proto::Rights;

// Takes the rights as a finished set, so a row states the folded result next to the raw names it
// was read from.
CustomRole role(std::uint32_t id, std::string name, std::string color, Rights rights) {
  return CustomRole{id, std::move(name), std::move(color), rights};
}

// An absent key and a null key differ. Leaving out "reason" gives "" and leaving out the role of
// "user.admit" gives 1, but null for either is a type error, and an explicit role 0 stays 0. Only
// the optional fields of "role.edit" take null as absent; there an empty rights list is kept apart
// from no list at all. When several required keys are missing, the first in declaration order is
// named: "member.role" with just a name complains about `key`, not `role`.
TEST(AdminPeopleCommands, KeysDefaultsAndPositions) {
  // In arrays the method name is not counted, and the length in a "too short" error is the index
  // of the first required element that is missing. ["member.role","AB12"] has one argument, yet
  // reports 2: the key fills index 0, the name at index 1 takes its default, and the role at index
  // 2 is missing. ["user.priority",3] reports 1 because `on` stands at index 1. Elements are never
  // shifted to fit, so in ["user.priority",3,10] the 10 is read as `on` and refused. Surplus
  // elements are an error as well.
  check_rows({
      fails(R"({"cmd":"user.move"})", "missing field `session`"),
      fails(R"({"cmd":"user.move","session":1})", "missing field `channel`"),
      reads(R"({"cmd":"user.move","channel":2,"session":1})", C::UserMove{1, 2}),
      fails(R"({"cmd":"user.move","session":"1","channel":2})", "invalid type: string \"1\", expected u32"),
      reads(R"({"cmd":"user.kick","session":7})", C::UserKick{7, ""}),
      reads(R"({"cmd":"user.kick","session":7,"reason":""})", C::UserKick{7, ""}),
      fails(R"({"cmd":"user.kick","session":7,"reason":null})", "invalid type: null, expected a string"),
      twice(R"({"cmd":"user.kick","session":7,"reason":"a","reason":"b"})", "reason"),
      fails(R"(["user.kick"])", "invalid length 0, expected struct variant Command::UserKick with 2 elements"),
      reads(R"({"cmd":"user.admit","session":7})", C::UserAdmit{7, 1}),
      reads(R"(["user.admit",7])", C::UserAdmit{7, 1}),
      reads(R"({"cmd":"user.admit","session":7,"role":0})", C::UserAdmit{7, 0}),
      fails(R"({"cmd":"user.admit","session":7,"role":null})", "invalid type: null, expected u32"),
      reads(R"({"cmd":"user.ban","session":7})", C::UserBan{7, "", 0, false}),
      reads(R"(["user.ban",7])", C::UserBan{7, "", 0, false}),
      reads(R"(["user.ban",7,"spam",1700000000,true])", C::UserBan{7, "spam", 1700000000, true}),
      fails(R"({"cmd":"user.ban","session":7,"by_ip":"yes"})", "invalid type: string \"yes\", expected a boolean"),
      fails(R"({"cmd":"user.ban","session":7,"until_unix":-1})", "invalid value: integer `-1`, expected u64"),
      fails(R"(["user.ban",7,"",0,false,1])", "invalid length 5, expected 4 elements in sequence"),
      reads(R"({"cmd":"ban.remove","id":-5})", C::BanRemove{-5}),
      fails(R"({"cmd":"ban.remove","id":1.0})", "invalid type: floating point `1.0`, expected i64"),
      fails(R"({"cmd":"ban.remove"})", "missing field `id`"),
      fails(R"(["ban.remove"])", "invalid length 0, expected struct variant Command::BanRemove with 1 element"),
      reads(R"({"cmd":"user.role","session":2,"role":3})", C::UserRole{2, 3}),
      fails(R"({"cmd":"user.role","role":3})", "missing field `session`"),
      fails(R"({"cmd":"user.role","session":2,"role":"3"})", "invalid type: string \"3\", expected u32"),

      reads(R"({"cmd":"member.role","key":"AB12","role":2})", C::MemberRole{"AB12", "", 2}),
      reads(R"(["member.role","AB12","Ann",2])", C::MemberRole{"AB12", "Ann", 2}),
      fails(R"({"cmd":"member.role","role":2})", "missing field `key`"),
      fails(R"({"cmd":"member.role","name":"Ann"})", "missing field `key`"),
      fails(R"({"cmd":"member.role","key":"AB12","name":null,"role":2})", "invalid type: null, expected a string"),
      // The defaulted name stands between two required keys.
      fails(R"(["member.role","AB12"])",
            "invalid length 2, expected struct variant Command::MemberRole with 3 elements"),
      fails(R"(["member.role"])", "invalid length 0, expected struct variant Command::MemberRole with 3 elements"),

      reads(R"({"cmd":"role.edit","role":1,"name":null,"color":null,"rights":null})",
            C::RoleEdit{1, std::nullopt, std::nullopt, std::nullopt}),
      reads(R"({"cmd":"role.edit","role":1,"rights":[]})",
            C::RoleEdit{1, std::nullopt, std::nullopt, std::vector<std::string>{}}),
      // Rights of "role.edit" are folded by the executor, so they read as given.
      reads(R"({"cmd":"role.edit","role":3,"rights":[" Kick ",""]})",
            C::RoleEdit{3, std::nullopt, std::nullopt, std::vector<std::string>{" Kick ", ""}}),
      reads(R"(["role.edit",0,"Guest","#123456"])", C::RoleEdit{0, "Guest", "#123456", std::nullopt}),
      fails(R"({"cmd":"role.edit"})", "missing field `role`"),
      fails(R"(["role.edit"])", "invalid length 0, expected struct variant Command::RoleEdit with 4 elements"),
      fails(R"({"cmd":"role.edit","role":1,"rights":[1]})", "invalid type: integer `1`, expected a string"),

      reads(R"({"cmd":"role.delete","id":4})", C::RoleDelete{4}),
      fails(R"(["role.delete"])", "invalid length 0, expected struct variant Command::RoleDelete with 1 element"),
      reads(R"({"cmd":"user.custom_role","session":1,"role":2,"on":true})", C::UserCustomRole{1, 2, true}),
      fails(R"({"cmd":"user.custom_role","session":1,"role":2})", "missing field `on`"),
      fails(R"(["user.custom_role",1,2])",
            "invalid length 2, expected struct variant Command::UserCustomRole with 3 elements"),
      reads(R"({"cmd":"user.priority","session":3,"on":true})", C::UserPriority{3, true, 0}),
      reads(R"({"cmd":"user.priority","session":3,"on":true,"minutes":5000})", C::UserPriority{3, true, 5000}),
      fails(R"({"cmd":"user.priority","session":3,"minutes":10})", "missing field `on`"),
      reads(R"(["user.priority",3,true,10])", C::UserPriority{3, true, 10}),
      fails(R"(["user.priority",3,10])", "invalid type: integer `10`, expected a boolean"),
      fails(R"(["user.priority",3])",
            "invalid length 1, expected struct variant Command::UserPriority with 3 elements"),
      reads(R"({"cmd":"member.custom_role","fingerprint":"abcd","role":1,"on":false})",
            C::MemberCustomRole{"abcd", 1, false}),
      fails(R"({"cmd":"member.custom_role","role":1,"on":false})", "missing field `fingerprint`"),
  });
}

// Each right name is trimmed and blank ones are dropped, so [" speak ","speak",""] comes down to
// the single right speak. Letter case is not folded: "Speak" is unknown. The error shows the name
// after trimming, so " Kick " is reported as Kick. This differs from "role.edit", whose names are
// kept as given and so are not checked while reading.
TEST(AdminPeopleCommands, CustomRolesFoldTheirRightNames) {
  // Rows compare whole sets, so the order and number of the names in the input do not matter.
  // Other sets are built from an empty Rights by chaining with().
  const Rights speak = Rights{}.with(Right::speak);
  // The four keys of the role sit directly beside "cmd", although the command holds them in a
  // CustomRole. Every one has a default, so a bare "role.create" reads as an empty role, and
  // "role.update" without an id reads as id 0 instead of failing. The defaults apply to absent
  // keys only: a null id, color or rights is a type error. Positions are id, name, color, rights,
  // and a fifth argument is refused with length 5.
  check_rows({
      reads(R"({"cmd":"role.create"})", C::RoleCreate{}),
      reads(R"(["role.create"])", C::RoleCreate{}),
      reads(R"({"cmd":"role.create","name":"DJ","rights":[" speak ","speak",""]})",
            C::RoleCreate{role(0, "DJ", "", speak)}),
      reads(R"({"cmd":"role.create","rights":["kick","\t ban\n","  "]})",
            C::RoleCreate{role(0, "", "", Rights{}.with(Right::kick).with(Right::ban))}),
      reads(R"(["role.update",4,"DJ","#7ee787",["speak"]])", C::RoleUpdate{role(4, "DJ", "#7ee787", speak)}),
      reads(R"(["role.update",4])", C::RoleUpdate{role(4, "", "", Rights{})}),
      reads(R"({"cmd":"role.update","name":"DJ"})", C::RoleUpdate{role(0, "DJ", "", Rights{})}),
      fails(R"({"cmd":"role.create","rights":["Speak"]})", "unknown right: Speak"),
      fails(R"({"cmd":"role.create","rights":["speak"," Kick "]})", "unknown right: Kick"),
      fails(R"({"cmd":"role.create","rights":null})", "invalid type: null, expected a sequence"),
      fails(R"({"cmd":"role.create","rights":"speak"})", "invalid type: string \"speak\", expected a sequence"),
      fails(R"({"cmd":"role.create","rights":[5]})", "invalid type: integer `5`, expected a string"),
      fails(R"({"cmd":"role.update","id":null})", "invalid type: null, expected u32"),
      fails(R"({"cmd":"role.create","name":5})", "invalid type: integer `5`, expected a string"),
      fails(R"({"cmd":"role.create","color":null})", "invalid type: null, expected a string"),
      fails(R"(["role.create",1,"a","b",[],5])", "invalid length 5, expected 4 elements in sequence"),
      twice(R"({"cmd":"role.update","rights":[],"rights":["kick"]})", "rights"),
  });
}

// For the optional session, fingerprint, seat, label and date_ms, null and absence read alike. The
// name, event and given_by of "medal.give" look optional too, but they are plain strings
// defaulting to "", so null is refused. An empty string is a value of its own: "access.list" with
// fingerprint "" keeps "" and does not turn it into nullopt.
TEST(AdminMedalFloorCommands, KeysDefaultsAndPositions) {
  // In an array, null holds the place of an optional that is left out: ["medals.list",null,"FP"]
  // skips the session to reach the fingerprint. ["medal.give",5,null,"Ann"] fills indexes 0 to 2
  // and fails with length 3, as the required title stands at index 3. Reading does not demand a
  // target: "medal.give" with only a title and an icon succeeds with both session and fingerprint
  // empty.
  check_rows({
      reads(R"({"cmd":"medals.list"})", C::Medals{}),
      reads(R"({"cmd":"medals.list","session":null,"fingerprint":null})", C::Medals{}),
      reads(R"(["medals.list",null,"FP"])", C::Medals{std::nullopt, "FP"}),
      fails(R"({"cmd":"medals.list","session":true})", "invalid type: boolean `true`, expected u32"),
      reads(R"({"cmd":"medal.give","session":3,"title":"Winner","icon":"trophy"})",
            C::MedalGive{3, std::nullopt, "", "Winner", "trophy", "", "", std::nullopt}),
      reads(R"(["medal.give",null,"FP","Ann","Winner","trophy","LAN 12","Boss",1700000000000])",
            C::MedalGive{std::nullopt, "FP", "Ann", "Winner", "trophy", "LAN 12", "Boss", 1700000000000}),
      fails(R"({"cmd":"medal.give","session":3,"title":"Winner"})", "missing field `icon`"),
      fails(R"({"cmd":"medal.give","session":3})", "missing field `title`"),
      fails(R"({"cmd":"medal.give","fingerprint":"x","title":"t","icon":"star","name":null})",
            "invalid type: null, expected a string"),
      fails(R"({"cmd":"medal.give","title":"t","icon":"star","event":null})", "invalid type: null, expected a string"),
      fails(R"({"cmd":"medal.give","title":"t","icon":"star","given_by":null})",
            "invalid type: null, expected a string"),
      reads(R"({"cmd":"medal.give","title":"t","icon":"star","date_ms":null})",
            C::MedalGive{std::nullopt, std::nullopt, "", "t", "star", "", "", std::nullopt}),
      fails(R"(["medal.give",5,null,"Ann"])",
            "invalid length 3, expected struct variant Command::MedalGive with 8 elements"),
      twice(R"({"cmd":"medal.give","title":"t","icon":"i","title":"u"})", "title"),
      reads(R"(["medal.take",12])", C::MedalTake{12, std::nullopt, std::nullopt}),
      fails(R"({"cmd":"medal.take"})", "missing field `id`"),
      fails(R"({"cmd":"medal.take","id":-1})", "invalid value: integer `-1`, expected u32"),
      reads(R"({"cmd":"floor.seat","session":4})", C::FloorSeat{4, std::nullopt, std::nullopt, std::nullopt}),
      reads(R"(["floor.seat",null,"FP",null,"A3"])", C::FloorSeat{std::nullopt, "FP", std::nullopt, "A3"}),
      twice(R"({"cmd":"floor.seat","seat":1,"seat":2})", "seat"),
      reads(R"({"cmd":"access.list","fingerprint":""})", C::Access{std::nullopt, ""}),
      reads(R"(["access.list"])", C::Access{}),
  });
}

// Plan, seat and table each accept an object or an array, independently of the form chosen around
// them. An object command may carry an array plan, and one seat list may mix both forms.
TEST(AdminMedalFloorCommands, FloorPlansNestTheirRecords) {
  // Width and height are the only required parts. The other three default to self_pick true and
  // two empty lists, which is why {"width":10,"height":8}, [10,8] and the fully written array all
  // give this plan.
  Plan small{10, 8, true, {}, {}};
  // Element order differs between the two records: a seat is id, label, x, y, while a table is x,
  // y, w, h, label. So [2,"",4,3] is seat 2 without a label at x 4, y 3, and [1,1,4,2,"Bar"] is a
  // table at 1,1 that is 4 wide and 2 high. self_pick is false here so that a reader ignoring the
  // key and using the default would be caught.
  Plan full{10, 8, false, {{1, "A1", 2, 3}, {2, "", 4, 3}}, {{1, 1, 4, 2, "Bar"}}};
  // Nested records follow the same rules as the commands, but the length errors name the inner
  // struct. A missing key is reported by its bare name without a path, so `x` alone stands for a
  // seat's x. The seat {"id":1,"y":2} complains about `x` and not `label`, because the label
  // defaults to "". Lengths work as before: seat [1,"A1",2] lacks y at index 3 and table [1,1,2]
  // lacks h at index 3, so both report 3. A null plan, or a null self_pick, does not fall back to
  // a default.
  check_rows({
      reads(R"({"cmd":"floor.set","plan":{"width":10,"height":8}})", C::FloorSet{small}),
      reads(R"({"cmd":"floor.set","plan":[10,8]})", C::FloorSet{small}),
      reads(R"(["floor.set",[10,8,true,[],[]]])", C::FloorSet{small}),
      reads(R"({"cmd":"floor.set","plan":{"width":10,"height":8,"self_pick":false,
                "seats":[{"id":1,"label":"A1","x":2,"y":3},[2,"",4,3]],
                "tables":[[1,1,4,2,"Bar"]]}})",
            C::FloorSet{full}),
      fails(R"({"cmd":"floor.set"})", "missing field `plan`"),
      fails(R"(["floor.set"])", "invalid length 0, expected struct variant Command::FloorSet with 1 element"),
      fails(R"({"cmd":"floor.set","plan":null})", "invalid type: null, expected struct Plan"),
      fails(R"({"cmd":"floor.set","plan":{"width":10}})", "missing field `height`"),
      fails(R"({"cmd":"floor.set","plan":[10]})", "invalid length 1, expected struct Plan with 5 elements"),
      fails(R"({"cmd":"floor.set","plan":[10,8,true,[],[],0]})", "invalid length 6, expected 5 elements in sequence"),
      fails(R"({"cmd":"floor.set","plan":{"width":10,"height":8,"self_pick":null}})",
            "invalid type: null, expected a boolean"),
      fails(R"({"cmd":"floor.set","plan":{"width":10.5,"height":8}})",
            "invalid type: floating point `10.5`, expected u32"),
      fails(R"({"cmd":"floor.set","plan":{"width":10,"height":8,"seats":[{"id":1,"y":2}]}})", "missing field `x`"),
      fails(R"({"cmd":"floor.set","plan":{"width":10,"height":8,"seats":[[1,"A1",2]]}})",
            "invalid length 3, expected struct Seat with 4 elements"),
      fails(R"({"cmd":"floor.set","plan":{"width":10,"height":8,"seats":[[1,"A1",2,3,4]]}})",
            "invalid length 5, expected 4 elements in sequence"),
      fails(R"({"cmd":"floor.set","plan":{"width":10,"height":8,"seats":[5]}})",
            "invalid type: integer `5`, expected struct Seat"),
      fails(R"({"cmd":"floor.set","plan":{"width":10,"height":8,"tables":[{"x":1,"y":1,"w":2}]}})",
            "missing field `h`"),
      fails(R"({"cmd":"floor.set","plan":{"width":10,"height":8,"tables":[[1,1,2]]}})",
            "invalid length 3, expected struct Table with 5 elements"),
      twice(R"({"cmd":"floor.set","plan":{"width":10,"height":8,"width":9}})", "width"),
  });
}

}  // namespace
}  // namespace korvan::admin::testing
