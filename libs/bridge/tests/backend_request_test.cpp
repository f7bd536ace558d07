// The main window's calls.
#include <gtest/gtest.h>

#include <string>

#include "korvan/bridge/backend_request.hpp"
#include "read_cases.hpp"

namespace korvan::backend {
namespace {

using bridge::parse_page;
using bridge::test::expect_failures;

auto read = [](const json::Value& v) { return read_request(v); };

// Reads a text that must be accepted. A refusal fails the test with the reader's message and gives
// a default Request, so the run goes on; that holds the variant's first alternative, and std::get
// for another one then throws.
Request ok(std::string_view text) {
  auto r = read_request(parse_page(text));
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? std::move(*r) : Request{};
}

// Built from kRequestTags, in its order, so a new call needs no edit here. The comma goes in front
// of a tag when i is not 0, which leaves none at the end.
std::string all_tags() {
  std::string s = "one of ";
  for (std::size_t i = 0; i < kRequestTags.size(); ++i) s += (i ? ", `" : "`") + std::string(kRequestTags[i]) + "`";
  return s;
}

// Keys that satisfy every call at once.
constexpr std::string_view kEveryKey =
    R"("address":"a","name":"n","command":{"cmd":"disconnect"},"audio":{},"fingerprint":"f","volume":0.5,)"
    R"("language":"nl","on":true,"host":{},"port":1,"password":"p","data":"d","page":"tool","url":"u",)"
    R"("server":"s","auto_app":true,"auto_server":false,"text":"t","hide":true,"keep":false)";

// Each text carries all of kEveryKey; a call ignores the keys it doesn't name. The index must
// equal the tag's position, so kRequestTags, the alternatives and the Request variant share one
// order. A call that requires a key not yet in kEveryKey fails here until the key is added.
TEST(MainCall, EveryTagSelectsItsAlternative) {
  // The loop is bounded by kRequestTags itself and can't notice a tag that went missing, so the
  // count is pinned; adding a call means changing it.
  ASSERT_EQ(kRequestTags.size(), 40u);
  for (std::size_t i = 0; i < kRequestTags.size(); ++i)
    EXPECT_EQ(ok("{\"cmd\":\"" + std::string(kRequestTags[i]) + "\"," + std::string(kEveryKey) + "}").index(), i)
        << kRequestTags[i];
}

TEST(MainCall, TagsAndFrames) {
  // Neither the place of "cmd" nor unknown keys such as "id" and "extra" matter.
  EXPECT_TRUE(std::holds_alternative<req::HostStop>(ok(R"({"id":7,"cmd":"host_stop","extra":1})")));
  // A frame that is neither object nor array is reported against the enum, a tag of the wrong kind
  // against a variant identifier. 0 would be a valid position, but these calls don't take numeric
  // tags, so it is refused just like 5. Case counts: "Init" is not "init".
  expect_failures(read, {
      {R"({"id":1})", "missing field `cmd`"},
      {R"([])", "missing field `cmd`"},
      {R"({"cmd":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"cmd":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"cmd":"Init"})", "unknown variant `Init`, expected " + all_tags()},
      {"null", "invalid type: null, expected internally tagged enum Request"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Request"},
      {"-3", "invalid type: integer `-3`, expected internally tagged enum Request"},
      {"2.5", "invalid type: floating point `2.5`, expected internally tagged enum Request"},
      {R"("init")", "invalid type: string \"init\", expected internally tagged enum Request"},
      // Text that is not JSON reads as null.
      {R"({"cmd":"init")", "invalid type: null, expected internally tagged enum Request"},
      {"", "invalid type: null, expected internally tagged enum Request"},
  });
}

TEST(MainCall, DefaultsNullAndAbsent) {
  auto c = std::get<req::Connect>(ok(R"({"name":"b","cmd":"connect","address":"a"})"));
  EXPECT_EQ(c.address, "a");
  EXPECT_EQ(c.name, "b");
  EXPECT_EQ(c.password, "");
  EXPECT_FALSE(c.remember);
  EXPECT_FALSE(c.use_saved);
  // An optional number stays empty both when its key is absent and when it is null. 4294967295 is
  // the largest u32 and must arrive whole.
  EXPECT_FALSE(std::get<req::PasteImage>(ok(R"({"cmd":"paste_image"})")).peer);
  EXPECT_FALSE(std::get<req::PasteImage>(ok(R"({"cmd":"paste_image","peer":null})")).peer);
  EXPECT_EQ(std::get<req::PasteImage>(ok(R"({"cmd":"paste_image","peer":4294967295})")).peer, 4294967295u);
  EXPECT_FALSE(std::get<req::Test>(ok(R"({"cmd":"test","on":true})")).echo);
  auto p = std::get<req::ProblemSend>(ok(R"({"cmd":"problem_send"})"));
  EXPECT_EQ(p.note, "");
  EXPECT_EQ(p.code, "");
  EXPECT_FALSE(p.feedback);
  EXPECT_EQ(std::get<req::SetVolume>(ok(R"({"cmd":"set_volume","fingerprint":"x","volume":1})")).volume, 1.0f);
  // A page may be given as its name, or as a map with that name as its one key and null as the
  // value.
  EXPECT_EQ(std::get<req::OpenSite>(ok(R"({"cmd":"open_site","page":"donate"})")).page, SitePage::donate);
  EXPECT_EQ(std::get<req::OpenSite>(ok(R"({"cmd":"open_site","page":{"donate":null}})")).page, SitePage::donate);
  // A later copy of a key wins.
  EXPECT_EQ(std::get<req::Qr>(ok(R"({"cmd":"qr","text":"a","text":"b"})")).text, "b");

  // A partial "host" keeps the defaults for what it leaves out. They are compared with a fresh
  // HostSettings, so a changed default doesn't break this test.
  auto host = std::get<req::HostStart>(ok(R"({"cmd":"host_start","host":{"port":40000,"volume":1}})"));
  EXPECT_EQ(host.host.port, 40000);
  EXPECT_EQ(host.host.name, client::HostSettings{}.name);
  EXPECT_EQ(host.host.channels, client::HostSettings{}.channels);
  EXPECT_EQ(host.password, "");

  // Both levels use "cmd": the outer one picks Client, the inner one is looked up among the client
  // commands.
  auto client = std::get<req::Client>(ok(R"({"id":7,"cmd":"client","command":{"cmd":"join","channel":3}})"));
  EXPECT_EQ(std::get<client::cmd::Join>(client.command).channel, 3u);
  auto audio = std::get<req::SaveAudio>(ok(R"({"cmd":"save_audio","audio":{"mode":"always","input":"Mic"}})"));
  EXPECT_EQ(audio.audio.mode, client::TalkMode::Always);
  EXPECT_EQ(audio.audio.input, "Mic");
  // Unlike the host defaults above, this one is written out, so changing it in the audio settings
  // fails here.
  EXPECT_EQ(audio.audio.threshold_db, -45.0f);
}

TEST(MainCall, FieldFailures) {
  // A whole number out of range is an invalid value, another kind an invalid type: for a u16 port,
  // 65536 and -1 are the first, 1.0 and "80" the second. "password" may be left out of connect,
  // but null doesn't stand for an absent string. A null "command" is called "unit value" because
  // commands word null their own way.
  expect_failures(read, {
      {R"({"cmd":"connect"})", "missing field `address`"},
      {R"({"cmd":"connect","address":"a"})", "missing field `name`"},
      {R"({"cmd":"connect","address":"a","name":"b","password":null})", "invalid type: null, expected a string"},
      {R"({"cmd":"host_port","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"cmd":"host_port","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"cmd":"host_port","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"cmd":"host_port","port":1.0})", "invalid type: floating point `1.0`, expected u16"},
      {R"({"cmd":"host_port","port":"80"})", "invalid type: string \"80\", expected u16"},
      {R"({"cmd":"paste_image","peer":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"cmd":"paste_image","peer":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"cmd":"paste_image","peer":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"cmd":"set_volume","fingerprint":"x","volume":true})", "invalid type: boolean `true`, expected f32"},
      {R"({"cmd":"test","on":1})", "invalid type: integer `1`, expected a boolean"},
      // Sorted keys: "echo" comes before "on".
      {R"({"cmd":"test","on":1,"echo":"x"})", "invalid type: string \"x\", expected a boolean"},
      // A bad value before a missing key.
      {R"({"cmd":"identity_import","password":5})", "invalid type: integer `5`, expected a string"},
      {R"({"cmd":"open_site","page":"home"})", "unknown variant `home`, expected `tool` or `donate`"},
      {R"({"cmd":"open_site","page":"Tool"})", "unknown variant `Tool`, expected `tool` or `donate`"},
      {R"({"cmd":"open_site","page":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"cmd":"open_site","page":{"tool":null,"donate":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"cmd":"open_site","page":{}})", "invalid value: map, expected map with a single key"},
      {R"({"cmd":"open_site","page":{"tool":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"cmd":"open_site"})", "missing field `page`"},
      {R"({"cmd":"client"})", "missing field `command`"},
      {R"({"cmd":"client","command":null})", "invalid type: unit value, expected internally tagged enum Command"},
      {R"({"cmd":"client","command":{"cmd":"join"}})", "missing field `channel`"},
      {R"({"cmd":"save_audio"})", "missing field `audio`"},
      {R"({"cmd":"save_audio","audio":null})", "invalid type: null, expected struct Audio"},
      {R"({"cmd":"save_audio","audio":{"saver":"maybe"}})",
       "unknown variant `maybe`, expected one of `auto`, `on`, `off`"},
      {R"({"cmd":"save_audio","audio":{"mute_keys":[1,-1]}})", "invalid value: integer `-1`, expected u32"},
      {R"({"cmd":"host_start","host":[]})", ""},
      {R"({"cmd":"host_start","host":"h"})", "invalid type: string \"h\", expected struct HostSettings"},
      {R"({"cmd":"host_start","host":{"port":65536}})", "invalid value: integer `65536`, expected u16"},
      {R"({"cmd":"host_start","host":{"channels":[1]}})", "invalid type: integer `1`, expected a string"},
  });
}

TEST(MainCall, ArrayForm) {
  // The elements behind the tag fill the fields in declared order, and trailing fields with a
  // default may be left off: connect has 5, of which address and name suffice.
  auto c = std::get<req::Connect>(ok(R"(["connect","a","b"])"));
  EXPECT_EQ(c.address, "a");
  EXPECT_EQ(c.name, "b");
  EXPECT_EQ(std::get<req::HostPassword>(ok(R"(["host_password"])")).password, "");
  // The array form nests: the inner array has its own tag, and 4 becomes the session of kick.
  EXPECT_EQ(std::get<client::cmd::Kick>(std::get<req::Client>(ok(R"(["client",["kick",4]])")).command).session, 4u);
  // Lengths leave out the tag: ["connect","a"] has one element and stops at the missing name,
  // ["test",true,false,3] has three for two fields. Surplus elements are worded differently for
  // client commands.
  expect_failures(read, {
      {R"(["connect","a"])", "invalid length 1, expected struct variant Request::Connect with 5 elements"},
      {R"(["qr"])", "invalid length 0, expected struct variant Request::Qr with 1 element"},
      {R"(["client"])", "invalid length 0, expected struct variant Request::Client with 1 element"},
      {R"(["init",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["qr","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["client",{"cmd":"disconnect"},1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["test",true,false,3])", "invalid length 3, expected 2 elements in sequence"},
      {R"([3])", "invalid type: integer `3`, expected variant identifier"},
  });
}

}  // namespace
}  // namespace korvan::backend
