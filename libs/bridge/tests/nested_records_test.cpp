// The records inside the page's calls, and the enumerations.
#include <gtest/gtest.h>

#include "korvan/bridge/names.hpp"
#include "korvan/bridge/read.hpp"
#include "read_cases.hpp"

namespace korvan::bridge {
namespace {

using test::expect_failures;

// A quote reads from an object or from an array of its two values in order. Extras differ between
// the forms: an unknown key such as x is skipped, while a third array element is an error. An
// empty object fails on `name`, the first field missing.
TEST(NestedRecords, QuoteForms) {
  EXPECT_EQ(quote_from_content(parse_page(R"({"name":"a","text":"b","x":1})")), (e2e::Quote{"a", "b"}));
  EXPECT_EQ(quote_from_content(parse_page(R"(["a","b"])")), (e2e::Quote{"a", "b"}));
  // Too few and too many elements have different wording, so both are pinned. The number 1e3 is
  // echoed as `1000.0`, not as it was typed.
  expect_failures([](const json::Value& v) { return quote_from_content(v); },
                  {
                      {R"({"name":"a"})", "missing field `text`"},
                      {R"({})", "missing field `name`"},
                      {R"({"name":1,"text":"b"})", "invalid type: integer `1`, expected a string"},
                      {R"(["a"])", "invalid length 1, expected struct Quote with 2 elements"},
                      {R"([])", "invalid length 0, expected struct Quote with 2 elements"},
                      {R"(["a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
                      {R"("a")", "invalid type: string \"a\", expected struct Quote"},
                      {"null", "invalid type: null, expected struct Quote"},
                      {"1e3", "invalid type: floating point `1000.0`, expected struct Quote"},
                  });
}

// Fields the page leaves out keep the values of a default client::Audio, so a partial object or a
// short array still reads.
TEST(NestedRecords, AudioTakesTheSettingsDefaults) {
  // A null input reads as no input chosen. The saver comes in the map form of a name: a single key
  // with null as its value.
  auto a = audio_from_content(parse_page(R"({"volume":3,"input":null,"saver":{"off":null},"mute_keys":[162,77]})"));
  ASSERT_TRUE(a) << a.error().message;
  client::Audio expected;
  expected.saver = client::Saver::Off;
  expected.mute_keys = {162, 77};
  EXPECT_EQ(*a, expected);
  EXPECT_EQ(audio_from_content(parse_page("{}")), client::Audio{});
  // Array elements fill the fields by position: input, output, mode, threshold_db. The fields
  // after the last element, input_gain among them, stay at their defaults.
  auto arr = audio_from_content(parse_page(R"(["in",null,"always",-30])"));
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->input, "in");
  EXPECT_EQ(arr->mode, client::TalkMode::Always);
  EXPECT_EQ(arr->threshold_db, -30.0f);
  EXPECT_EQ(arr->input_gain, 1.0f);
  // The empty array has an empty error text, which means it must read; a quote rejects the same
  // text. 4294967296 is one more than a u32 holds.
  expect_failures([](const json::Value& v) { return audio_from_content(v); },
                  {
                      {R"({"mode":"Voice"})", "unknown variant `Voice`, expected one of `voice`, `push_to_talk`, `always`"},
                      {R"({"mode":2})", "invalid type: integer `2`, expected string or map"},
                      {R"({"saver":{"on":null,"off":null}})", "invalid value: map, expected map with a single key"},
                      // Only the Boss Room's service action takes an empty object as its unit.
                      {R"({"saver":{"on":{}}})", "invalid type: map, expected unit"},
                      {R"({"threshold_db":"loud"})", "invalid type: string \"loud\", expected f32"},
                      {R"({"ptt_key":4294967296})", "invalid value: integer `4294967296`, expected u32"},
                      {R"({"noise_suppression":0})", "invalid type: integer `0`, expected a boolean"},
                      {"[]", ""},
                      {"7", "invalid type: integer `7`, expected struct Audio"},
                  });
  // Seventeen elements that fit their fields, then one null too many. The message gives the whole
  // length, 18, beside the 17 allowed.
  const std::string long_array = R"([null,null,"voice",-45,0,"",0,"",[],"",[],"",true,1,1,false,"auto",null])";
  EXPECT_EQ(test::failure([](const json::Value& v) { return audio_from_content(v); }, long_array),
            "invalid length 18, expected 17 elements in sequence");
}

// Left-out fields, such as port and channels here, keep their defaults. An explicit null is not
// the same as leaving a field out: hostname rejects it, though the audio input accepts it.
TEST(NestedRecords, HostSettingsTakeTheSettingsDefaults) {
  auto h = host_settings_from_content(parse_page(R"({"name":"LAN","open_router":true})"));
  ASSERT_TRUE(h);
  client::HostSettings expected;
  expected.name = "LAN";
  expected.open_router = true;
  EXPECT_EQ(*h, expected);
  expect_failures([](const json::Value& v) { return host_settings_from_content(v); },
                  {
                      {R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
                      {R"({"channels":"General"})", "invalid type: string \"General\", expected a sequence"},
                      {R"({"hostname":null})", "invalid type: null, expected a string"},
                  });
}

TEST(NestedRecords, TwoAndThreeNameEnumerations) {
  struct Case {
    std::string_view text;
    std::span<const std::string_view> names;
    bool empty_object;
    std::string_view result;  // the name read, or the failure
  };
  // Names match by exact case, so `Tool` fails. The wording of the failure depends on the list:
  // two names are joined with "or", three are introduced by "one of".
  const Case cases[] = {
      {R"("donate")", kSitePageNames, false, "donate"},
      {R"({"tool":null})", kSitePageNames, false, "tool"},
      {R"("Tool")", kSitePageNames, false, "unknown variant `Tool`, expected `tool` or `donate`"},
      {R"({"tool":{}})", kSitePageNames, false, "invalid type: map, expected unit"},
      {R"({"stop":{}})", kServiceActionNames, true, "stop"},
      {R"({"stop":[]})", kServiceActionNames, true, "invalid type: sequence, expected unit"},
      {R"({"halt":null})", kServiceActionNames, true, "unknown variant `halt`, expected one of `status`, `start`, `stop`"},
      {R"("push_to_talk")", kAudioModeNames, false, "push_to_talk"},
      {R"(true)", kSaverNames, false, "invalid type: boolean `true`, expected string or map"},
  };
  for (const auto& c : cases) {
    json::Ctx ctx(json::Form::content);
    // read_name hands back the name as an index into c.names, so i is used for the lookup only
    // when st holds a success.
    std::size_t i = 0;
    auto st = read_name(ctx, parse_page(c.text), c.names, c.empty_object, i);
    EXPECT_EQ(st ? std::string(c.names[i]) : st.error().message, c.result) << c.text;
  }
}

}  // namespace
}  // namespace korvan::bridge
