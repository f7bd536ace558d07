// Arguments of the channel and server-setting methods: required keys,
// defaults, null, integer edges, duplicates and the positional form.
#include <gtest/gtest.h>

#include "admin_command_cases.hpp"

namespace korvan::admin::testing {
namespace {

// Required keys are reported one at a time in field order: channel.rename with no arguments names
// `id`, and with an id it names `name`. For the password, absent and null both give nullopt while
// "" stays a value of its own, so code using the command can tell the two apart. A second
// "password" key is a duplicate even when its value is null. A role list is kept as written,
// [3,3,1] included, with no sorting and no removal of repeats. One bad element, such as the -2 in
// [1,-2], fails the whole command.
TEST(AdminChannelCommands, KeysDefaultsAndPositions) {
  // By position, trailing arguments with defaults may be left out, so ["channel.create","Games"]
  // gives parent 0. A missing required argument is reported as a length and not by name:
  // ["channel.rename",4] says length 1, where the keyed form says that `name` is missing. The size
  // in that message counts all fields, so channel.create asks for 2 elements although 1 would do.
  // Extra elements are refused, as in ["channel.delete",4,5], while an extra key such as "force"
  // is ignored. Null follows the same rule in both forms: accepted for the password, refused for
  // the role list.
  check_rows({
      reads(R"({"cmd":"channel.create","name":"Games"})", C::ChannelCreate{"Games", 0}),
      fails(R"({"cmd":"channel.create","parent":2})", "missing field `name`"),
      twice(R"({"cmd":"channel.create","name":"Games","name":"Team"})", "name"),
      fails(R"({"cmd":"channel.create","name":"Games","parent":null})", "invalid type: null, expected u32"),
      fails(R"({"cmd":"channel.rename"})", "missing field `id`"),
      fails(R"({"cmd":"channel.rename","id":4})", "missing field `name`"),
      reads(R"({"cmd":"channel.rename","id":4,"name":"Lounge"})", C::ChannelRename{4, "Lounge"}),
      reads(R"({"cmd":"channel.delete","id":4,"force":true})", C::ChannelDelete{4}),
      reads(R"({"cmd":"channel.password","id":4})", C::ChannelPassword{4, std::nullopt}),
      reads(R"({"cmd":"channel.password","id":4,"password":null})", C::ChannelPassword{4, std::nullopt}),
      reads(R"({"cmd":"channel.password","id":4,"password":""})", C::ChannelPassword{4, ""}),
      twice(R"({"cmd":"channel.password","id":4,"password":"a","password":null})", "password"),
      reads(R"({"cmd":"channel.min_role","id":4,"role":7})", C::ChannelMinRole{4, 7}),
      fails(R"({"cmd":"channel.min_role","id":4})", "missing field `role`"),
      fails(R"({"cmd":"channel.chat","id":4,"on":1})", "invalid type: integer `1`, expected a boolean"),
      fails(R"({"cmd":"channel.chat","id":4})", "missing field `on`"),
      reads(R"({"cmd":"channel.chat","id":4,"on":false})", C::ChannelChat{4, false}),
      reads(R"({"cmd":"channel.roles","id":4})", C::ChannelRoles{4, {}}),
      reads(R"({"cmd":"channel.roles","id":4,"roles":[3,3,1]})", C::ChannelRoles{4, {3, 3, 1}}),
      fails(R"({"cmd":"channel.roles","id":4,"roles":null})", "invalid type: null, expected a sequence"),
      fails(R"({"cmd":"channel.roles","id":4,"roles":[1,-2]})", "invalid value: integer `-2`, expected u32"),
      fails(R"({"cmd":"channel.roles","id":4,"roles":5})", "invalid type: integer `5`, expected a sequence"),

      reads(R"(["channel.create","Games"])", C::ChannelCreate{"Games", 0}),
      reads(R"(["channel.password",4])", C::ChannelPassword{4, std::nullopt}),
      reads(R"(["channel.password",4,null])", C::ChannelPassword{4, std::nullopt}),
      reads(R"(["channel.roles",4])", C::ChannelRoles{4, {}}),
      fails(R"(["channel.create"])", "invalid length 0, expected struct variant Command::ChannelCreate with 2 elements"),
      fails(R"(["channel.rename",4])", "invalid length 1, expected struct variant Command::ChannelRename with 2 elements"),
      fails(R"(["channel.delete"])", "invalid length 0, expected struct variant Command::ChannelDelete with 1 element"),
      fails(R"(["channel.delete",4,5])", "invalid length 2, expected 1 element in sequence"),
      fails(R"(["channel.create","a",1,2])", "invalid length 3, expected 2 elements in sequence"),
      fails(R"(["channel.roles",4,null])", "invalid type: null, expected a sequence"),
  });
}

// The integer readers, shown on a u32, a u16, a u64 and an i64 argument.
TEST(AdminChannelCommands, IntegerEdges) {
  // "Invalid value" means an integer outside the target's range; "invalid type" means it was not
  // an integer at all. 4294967296 is one past the u32 maximum and gives the first. 1.0, 1e0 and -0
  // count as floating point and give the second, even though they are whole. The size of the
  // number can change its kind: 9223372036854775808 still fits a u64, so for an i64 it is an
  // integer out of range, but 18446744073709551616 and -9223372036854775809 fit neither 64-bit
  // type and arrive as floating point.
  check_rows({
      reads(R"({"cmd":"channel.delete","id":0})", C::ChannelDelete{0}),
      reads(R"({"cmd":"channel.delete","id":4294967295})", C::ChannelDelete{4294967295u}),
      fails(R"({"cmd":"channel.delete","id":4294967296})", "invalid value: integer `4294967296`, expected u32"),
      fails(R"({"cmd":"channel.delete","id":-1})", "invalid value: integer `-1`, expected u32"),
      fails(R"({"cmd":"channel.delete","id":1.0})", "invalid type: floating point `1.0`, expected u32"),
      fails(R"({"cmd":"channel.delete","id":1e0})", "invalid type: floating point `1.0`, expected u32"),
      fails(R"({"cmd":"channel.delete","id":"1"})", "invalid type: string \"1\", expected u32"),
      fails(R"({"cmd":"channel.delete","id":-0})", "invalid type: floating point `-0.0`, expected u32"),
      fails(R"({"cmd":"channel.delete","id":true})", "invalid type: boolean `true`, expected u32"),
      fails(R"({"cmd":"channel.delete","id":[1]})", "invalid type: sequence, expected u32"),
      fails(R"({"cmd":"channel.delete","id":{}})", "invalid type: map, expected u32"),
      reads(R"({"cmd":"server.port","port":65535})", C::Port{65535}),
      fails(R"({"cmd":"server.port","port":65536})", "invalid value: integer `65536`, expected u16"),
      reads(R"({"cmd":"log.tail","after":18446744073709551615})", C::LogTail{18446744073709551615u}),
      fails(R"({"cmd":"log.tail","after":18446744073709551616})",
            "invalid type: floating point `1.8446744073709552e19`, expected u64"),
      reads(R"({"cmd":"ban.remove","id":-9223372036854775808})", C::BanRemove{INT64_MIN}),
      reads(R"({"cmd":"ban.remove","id":9223372036854775807})", C::BanRemove{INT64_MAX}),
      fails(R"({"cmd":"ban.remove","id":9223372036854775808})",
            "invalid value: integer `9223372036854775808`, expected i64"),
      fails(R"({"cmd":"ban.remove","id":-9223372036854775809})",
            "invalid type: floating point `-9.223372036854776e18`, expected i64"),
  });
}

// Reading checks types and integer ranges, not whether a value makes sense. Port 0, a maximum of 0
// users and a relay limit of 0 all read. Strings keep their outer spaces and their case: " LAN ",
// " [2001:db8::1] " and the mode "Open" come through unchanged, so any trimming or matching is
// left to the code that uses the command. Null is accepted where the field is an optional, as for
// the password and the newcomer role, and refused for a plain string or boolean with a default,
// such as host, description or logout_all.
TEST(AdminServerSettingCommands, KeysDefaultsAndPositions) {
  // server.listing has one required argument, the mode, and six with defaults, so
  // ["server.listing","open"] is complete. The row with only contact, terms and server_lang pins
  // those keys to the third, fifth and seventh fields; the row with all seven positions uses a
  // different value for each, so swapped fields would show. server.relay_limits has no defaults:
  // giving only the first number names `entree_guests` in the keyed form and reports length 1 in
  // the positional one. To skip a position, null must be allowed there, as in
  // ["password.set",null,true].
  check_rows({
      reads(R"({"cmd":"password.set"})", C::PasswordSet{std::nullopt, false}),
      reads(R"({"cmd":"password.set","password":null})", C::PasswordSet{std::nullopt, false}),
      reads(R"({"cmd":"password.set","password":""})", C::PasswordSet{"", false}),
      reads(R"({"cmd":"password.set","password":"x","logout_all":true})", C::PasswordSet{"x", true}),
      fails(R"({"cmd":"password.set","password":"x","logout_all":null})", "invalid type: null, expected a boolean"),
      twice(R"({"cmd":"password.set","logout_all":true,"logout_all":false})", "logout_all"),
      reads(R"(["password.set"])", C::PasswordSet{std::nullopt, false}),
      reads(R"(["password.set",null,true])", C::PasswordSet{std::nullopt, true}),
      fails(R"(["password.set",null,true,1])", "invalid length 3, expected 2 elements in sequence"),

      reads(R"({"cmd":"server.admit_required","on":true})", C::AdmitRequired{true}),
      fails(R"({"cmd":"server.admit_required"})", "missing field `on`"),
      fails(R"({"cmd":"server.admit_required","on":1})", "invalid type: integer `1`, expected a boolean"),
      reads(R"({"cmd":"server.max_users","max":0})", C::MaxUsers{0}),
      fails(R"({"cmd":"server.max_users","max":-1})", "invalid value: integer `-1`, expected u32"),
      fails(R"({"cmd":"server.max_users"})", "missing field `max`"),
      reads(R"({"cmd":"server.port","port":0})", C::Port{0}),
      fails(R"({"cmd":"server.port"})", "missing field `port`"),
      fails(R"(["server.port"])", "invalid length 0, expected struct variant Command::Port with 1 element"),
      reads(R"({"cmd":"server.key_import","seed":" AAAA "})", C::KeyImport{" AAAA "}),
      fails(R"({"cmd":"server.key_import"})", "missing field `seed`"),
      fails(R"({"cmd":"server.key_import","seed":5})", "invalid type: integer `5`, expected a string"),
      reads(R"({"cmd":"server.rename","name":" LAN "})", C::ServerRename{" LAN "}),
      fails(R"({"cmd":"server.rename"})", "missing field `name`"),
      fails(R"(["server.rename"])", "invalid length 0, expected struct variant Command::ServerRename with 1 element"),
      reads(R"({"cmd":"server.public_host"})", C::PublicHostSet{""}),
      reads(R"(["server.public_host"])", C::PublicHostSet{""}),
      reads(R"({"cmd":"server.public_host","host":" [2001:db8::1] "})", C::PublicHostSet{" [2001:db8::1] "}),
      fails(R"({"cmd":"server.public_host","host":null})", "invalid type: null, expected a string"),

      fails(R"({"cmd":"server.listing"})", "missing field `mode`"),
      reads(R"({"cmd":"server.listing","mode":"open"})", C::ListingSet{"open", "", "", "", false, "", ""}),
      reads(R"(["server.listing","open"])", C::ListingSet{"open", "", "", "", false, "", ""}),
      reads(R"({"cmd":"server.listing","mode":"Open","contact":"a@b.c","terms":true,"server_lang":"nl"})",
            C::ListingSet{"Open", "", "a@b.c", "", true, "", "nl"}),
      reads(R"(["server.listing","private","d","c","en",true,"2024-05-01","multi"])",
            C::ListingSet{"private", "d", "c", "en", true, "2024-05-01", "multi"}),
      fails(R"(["server.listing"])", "invalid length 0, expected struct variant Command::ListingSet with 7 elements"),
      fails(R"(["server.listing","open","","","",false,"","",0])", "invalid length 8, expected 7 elements in sequence"),
      fails(R"({"cmd":"server.listing","mode":"off","description":null})", "invalid type: null, expected a string"),
      fails(R"({"cmd":"server.listing","mode":"off","terms":"yes"})",
            "invalid type: string \"yes\", expected a boolean"),
      twice(R"({"cmd":"server.listing","mode":"off","mode":"open"})", "mode"),

      reads(R"({"cmd":"server.direct_known","on":false})", C::DirectKnownSet{false}),
      fails(R"({"cmd":"server.direct_known"})", "missing field `on`"),
      reads(R"({"cmd":"server.relay_limits","connections_per_minute":0,"entree_guests":5})",
            C::RelayLimitsSet{0, 5}),
      fails(R"({"cmd":"server.relay_limits"})", "missing field `connections_per_minute`"),
      fails(R"({"cmd":"server.relay_limits","connections_per_minute":20})", "missing field `entree_guests`"),
      fails(R"(["server.relay_limits",20])",
            "invalid length 1, expected struct variant Command::RelayLimitsSet with 2 elements"),
      reads(R"({"cmd":"server.newcomer_role"})", C::NewcomerRole{std::nullopt}),
      reads(R"({"cmd":"server.newcomer_role","role":null})", C::NewcomerRole{std::nullopt}),
      reads(R"({"cmd":"server.newcomer_role","role":2})", C::NewcomerRole{2}),
      reads(R"(["server.newcomer_role"])", C::NewcomerRole{std::nullopt}),
      fails(R"({"cmd":"server.newcomer_role","role":-1})", "invalid value: integer `-1`, expected u32"),
  });
}

}  // namespace
}  // namespace korvan::admin::testing
