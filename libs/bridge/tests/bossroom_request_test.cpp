// The Boss Room page's calls.
#include <gtest/gtest.h>

#include <string>

#include "korvan/bridge/bossroom_request.hpp"
#include "read_cases.hpp"

namespace korvan::bossroom {
namespace {

using bridge::parse_page;
using bridge::test::expect_failures;

auto read = [](const json::Value& v) { return bossroom_request_from_json(v); };

Request ok(std::string_view text) {
  auto r = bossroom_request_from_json(parse_page(text));
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? std::move(*r) : Request{};
}

// Written out, not built from kRequestTags, so the row with an unknown tag pins the spelling,
// order and number of all 22 calls. A new call goes in here at the same place as in kRequestTags.
constexpr std::string_view kAllTags =
    "one of `boss_init`, `admin`, `servers`, `server_probe`, `server_add`, `server_remove`, `server_retry`, "
    "`service`, `use_port`, `open_url`, `party_open`, `party_close`, `party_fullscreen`, `qr`, `reach`, "
    "`repair_access`, `update_status`, `update_now`, `update_settings`, `check_update`, `setup_export`, "
    "`setup_import`";

// One value per key has to suit each call that reads it: "action" must be a real service action
// and "ports" a list, or that call fails in the loop below.
constexpr std::string_view kEveryKey =
    R"("command":{"cmd":"status"},"address":"a","fingerprint":"f","action":"status","port":1,"url":"u",)"
    R"("text":"t","ports":[1],"auto_app":true,"auto_server":true,"format":"json","data":"d","name":"n","server":"s")";

// The variant index must equal the tag's position. The number of tags isn't checked here; one that
// went missing shows where kAllTags is compared.
TEST(BossRoomCall, EveryTagSelectsItsAlternative) {
  for (std::size_t i = 0; i < kRequestTags.size(); ++i)
    EXPECT_EQ(ok("{\"cmd\":\"" + std::string(kRequestTags[i]) + "\"," + std::string(kEveryKey) + "}").index(), i)
        << kRequestTags[i];
}

TEST(BossRoomCall, TagsAndFrames) {
  // Values of keys that boss_init doesn't name are not checked: "port":-1, which use_port refuses,
  // passes here, and so does the nested "x".
  EXPECT_TRUE(std::holds_alternative<req::BossInit>(ok(R"({"id":1,"cmd":"boss_init","x":{"deep":[null]},"port":-1})")));
  // The tag may come last, behind the fields it gives a meaning to.
  auto last = std::get<req::ServerAdd>(ok(R"({"address":"a","fingerprint":"f","cmd":"server_add"})"));
  EXPECT_EQ(last.address, "a");
  // A null "cmd" is present but of the wrong kind, so its error differs from that of {} and [],
  // where there is no tag.
  expect_failures(read, {
      {R"({"cmd":"BOSS_INIT"})", "unknown variant `BOSS_INIT`, expected " + std::string(kAllTags)},
      {R"({"cmd":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"cmd":null})", "invalid type: null, expected variant identifier"},
      {R"({})", "missing field `cmd`"},
      {R"([])", "missing field `cmd`"},
      {R"("boss_init")", "invalid type: string \"boss_init\", expected internally tagged enum Request"},
      {"12", "invalid type: integer `12`, expected internally tagged enum Request"},
      {"false", "invalid type: boolean `false`, expected internally tagged enum Request"},
      {"null", "invalid type: null, expected internally tagged enum Request"},
  });
}

TEST(BossRoomCall, FieldsDefaultsAndFailures) {
  EXPECT_EQ(std::get<req::ServerAdd>(ok(R"({"cmd":"server_add","address":"a","fingerprint":"f"})")).name, "");
  // The command is kept as raw JSON: null is a value like any other, and just a missing key is an
  // error. For "server" null means not given. That is why, in the failures below, 1 passes as a
  // command and the 2 for "server" is reported.
  auto admin = std::get<req::Admin>(ok(R"({"cmd":"admin","command":null})"));
  EXPECT_TRUE(admin.command.is_null());
  EXPECT_FALSE(admin.server);
  EXPECT_FALSE(std::get<req::Admin>(ok(R"({"cmd":"admin","command":{"cmd":"status"},"server":null})")).server);
  EXPECT_EQ(std::get<req::Admin>(ok(R"({"cmd":"admin","command":{"cmd":"status"}})")).command,
            parse_page(R"({"cmd":"status"})"));
  EXPECT_FALSE(std::get<req::PartyOpen>(ok(R"({"cmd":"party_open"})")).server);
  EXPECT_EQ(std::get<req::UsePort>(ok(R"({"cmd":"use_port","port":65535})")).port, 65535);
  // An empty list is a valid value; null is not taken for one and fails below.
  EXPECT_TRUE(std::get<req::Reach>(ok(R"({"cmd":"reach","ports":[]})")).ports.empty());
  EXPECT_EQ(std::get<req::Reach>(ok(R"({"cmd":"reach","ports":[33700,33701]})")).ports,
            (std::vector<std::uint16_t>{33700, 33701}));
  auto import = std::get<req::SetupImport>(ok(R"({"cmd":"setup_import","data":"d","name":"n"})"));
  EXPECT_FALSE(import.dry_run);
  EXPECT_FALSE(import.server);
  // Keys that are there are read before missing ones are counted: fingerprint 5 is reported though
  // "address" is missing, and "on" though "auto_server" is. In [1,70000] the error names the
  // element that exceeds the u16 limit of 65535.
  expect_failures(read, {
      {R"({"cmd":"server_add","fingerprint":"f"})", "missing field `address`"},
      {R"({"cmd":"server_add","fingerprint":5})", "invalid type: integer `5`, expected a string"},
      // "address" sorts before "fingerprint": its bad value is the one reported.
      {R"({"cmd":"server_add","fingerprint":5,"address":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"cmd":"admin"})", "missing field `command`"},
      {R"({"cmd":"admin","command":1,"server":2})", "invalid type: integer `2`, expected a string"},
      {R"({"cmd":"use_port","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"cmd":"use_port","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"cmd":"use_port","port":80.0})", "invalid type: floating point `80.0`, expected u16"},
      {R"({"cmd":"reach","ports":null})", "invalid type: null, expected a sequence"},
      {R"({"cmd":"reach","ports":[1,70000]})", "invalid value: integer `70000`, expected u16"},
      {R"({"cmd":"update_settings","auto_app":true})", "missing field `auto_server`"},
      {R"({"cmd":"update_settings","auto_app":"on"})", "invalid type: string \"on\", expected a boolean"},
  });
}

TEST(BossRoomCall, ServiceAction) {
  struct Case {
    std::string_view action;
    ServiceAction expected;
  };
  // The action is JSON text pasted into the call, so a plain name brings its own quotes. In the
  // map form the value of the one key may be null or an empty map.
  for (const auto& c : {Case{R"("status")", ServiceAction::status}, Case{R"("stop")", ServiceAction::stop},
                        Case{R"({"start":null})", ServiceAction::start}, Case{R"({"stop":{}})", ServiceAction::stop}})
    EXPECT_EQ(std::get<req::Service>(ok(R"({"cmd":"service","action":)" + std::string(c.action) + "}")).action,
              c.expected)
        << c.action;
  // An empty map passed above as no content, but {"a":1} has some and is refused. An unknown name
  // gives the same error in both forms, and no key and two keys fail alike. The array form of the
  // calls doesn't extend to this value.
  expect_failures(read, {
      {R"({"cmd":"service","action":"restart"})", "unknown variant `restart`, expected one of `status`, `start`, `stop`"},
      {R"({"cmd":"service","action":{"restart":null}})",
       "unknown variant `restart`, expected one of `status`, `start`, `stop`"},
      {R"({"cmd":"service","action":{}})", "invalid value: map, expected map with a single key"},
      {R"({"cmd":"service","action":{"start":null,"stop":null}})", "invalid value: map, expected map with a single key"},
      {R"({"cmd":"service","action":{"start":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"cmd":"service","action":{"start":{"a":1}}})", "invalid type: map, expected unit"},
      {R"({"cmd":"service","action":["start"]})", "invalid type: sequence, expected string or map"},
      {R"({"cmd":"service","action":null})", "invalid type: null, expected string or map"},
      {R"({"cmd":"service"})", "missing field `action`"},
  });
}

TEST(BossRoomCall, ArrayForm) {
  EXPECT_EQ(std::get<req::Qr>(ok(R"(["qr","x"])")).text, "x");
  // The third field, name, has a default, so two elements behind the tag are enough. One is not,
  // since fingerprint is required.
  auto add = std::get<req::ServerAdd>(ok(R"(["server_add","a","f"])"));
  EXPECT_EQ(add.fingerprint, "f");
  EXPECT_EQ(add.name, "");
  // Counts leave out the tag: the update_settings row has 3 elements for 2 fields.
  expect_failures(read, {
      {R"(["qr"])", "invalid length 0, expected struct variant Request::Qr with 1 element"},
      {R"(["server_add","a"])", "invalid length 1, expected struct variant Request::ServerAdd with 3 elements"},
      {R"(["boss_init",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["qr","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["update_settings",true,false,true])", "invalid length 3, expected 2 elements in sequence"},
  });
}

}  // namespace
}  // namespace korvan::bossroom
