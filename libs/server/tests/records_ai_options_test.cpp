#include <gtest/gtest.h>

#include "korvan/server/records/ai.hpp"
#include "korvan/server/records/options.hpp"

namespace korvan::server::records {
namespace {

std::string ai_file(std::string_view text) {
  auto r = AiSettings::from_json_str(text);
  return r ? std::string("ok") : r.error().message;
}
std::string ai_content(std::string_view text) {
  auto r = AiSettings::from_content(*json::parse(text));
  return r ? std::string("ok") : r.error().text();
}

TEST(RecordsAi, DefaultsAndPartialObjects) {
  AiSettings d;
  for (const char* text : {"{}", R"({"api_key":"secret","x":[{"y":1}]})", "[]"}) {
    auto r = AiSettings::from_json_str(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, d);
  }
  auto afk = AiSettings::from_json_str(R"({"auto":{"afk":true}})");
  ASSERT_TRUE(afk);
  EXPECT_TRUE(afk->auto_.afk);
  EXPECT_EQ(afk->auto_.afk_minutes, 15u);
  EXPECT_EQ(afk->auto_.afk_channel, "AFK");
  auto report = AiSettings::from_json_str(R"({"report":{"mode":"daily"}})");
  EXPECT_EQ(report->report.time, "09:00");
  auto arr = AiSettings::from_content(*json::parse(R"({"report":["daily","21:30"]})"));
  EXPECT_EQ(arr->report.time, "21:30");
  auto kept = AiSettings::from_json_str(R"({"min_rank":7,"name":"","report":{"mode":"weekly"},"auto":{"doorman_role":2}})");
  ASSERT_TRUE(kept);  // ranges are not the reader's to enforce
  EXPECT_EQ(kept->min_rank, 7u);
  EXPECT_EQ(kept->report.mode, "weekly");
  EXPECT_EQ(kept->auto_.doorman_role, 2u);
}

TEST(RecordsAi, RefusalsInBothForms) {
  struct Case {
    const char* text;
    const char* file;     // message without position, file form
    const char* content;  // payload form
  } cases[] = {
      {R"({"kind":"Anthropic"})", "unknown variant `Anthropic`, expected `anthropic` or `openai`",
       "unknown variant `Anthropic`, expected `anthropic` or `openai`"},
      {R"({"kind":"OpenAI"})", "unknown variant `OpenAI`, expected `anthropic` or `openai`",
       "unknown variant `OpenAI`, expected `anthropic` or `openai`"},
      {R"({"kind":"openai"})", "ok", "ok"},
      {R"({"kind":{"openai":null}})", "ok", "ok"},
      {R"({"kind":{"openai":{}}})", "invalid type: map, expected unit", "ok"},
      {R"({"kind":1})", "expected value", "ok"},
      {R"({"kind":2})", "expected value", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"kind":{}})", "expected value", "invalid value: map, expected map with a single key"},
      {R"({"kind":{"openai":null,"anthropic":null}})", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({"url":null})", "invalid type: null, expected a string", "invalid type: null, expected a string"},
      {R"({"auto":null})", "invalid type: null, expected struct Auto", "invalid type: null, expected struct Auto"},
      {R"({"report":"daily"})", "invalid type: string \"daily\", expected struct ReportSchedule",
       "invalid type: string \"daily\", expected struct ReportSchedule"},
      {R"({"report":["daily","21:30","x"]})", "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"channels":null})", "invalid type: null, expected a sequence", "invalid type: null, expected a sequence"},
      {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"min_rank":-1})", "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32"},
      {R"({"per_user_daily":4294967296})", "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"per_user_daily":2.5})", "invalid type: floating point `2.5`, expected u32",
       "invalid type: floating point `2.5`, expected u32"},
      {R"({"per_user_daily":"20"})", "invalid type: string \"20\", expected u32",
       "invalid type: string \"20\", expected u32"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`", "duplicate field `name`"},
      {R"({"report":{"mode":"a","mode":"b"}})", "duplicate field `mode`", "duplicate field `mode`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_file(c.text), c.file) << c.text;
    EXPECT_EQ(ai_content(c.text), c.content) << c.text;
  }
  EXPECT_EQ(provider_kind::from_name("openai").value(), ProviderKind::openai);
  EXPECT_FALSE(provider_kind::from_name("x"));
  EXPECT_FALSE(provider_kind::from_json_str("1"));
  EXPECT_EQ(provider_kind::from_content(Value(1)).value(), ProviderKind::openai);
}

TEST(RecordsAi, FileFormRoundTrips) {
  AiSettings d;
  const std::string file = d.to_file_text();
  EXPECT_TRUE(file.starts_with("{\n  \"enabled\": false,\n  \"name\": \"K-AI\",\n  \"kind\": \"anthropic\",\n")) << file;
  EXPECT_NE(file.find("  \"channels\": [],\n"), std::string::npos);
  EXPECT_NE(file.find("  \"auto\": {\n    \"doorman\": false,\n"), std::string::npos);
  EXPECT_NE(file.find("  \"report\": {\n    \"mode\": \"off\",\n    \"time\": \"09:00\"\n  }\n}"), std::string::npos);
  EXPECT_EQ(file.find("api_key"), std::string::npos);
  auto back = AiSettings::from_json_str(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);

  AiSettings s;
  s.enabled = true;
  s.kind = ProviderKind::openai;
  s.channels = {"Lobby/Games", "Quiet \"room\""};
  s.rights = {"kick"};
  s.auto_.afk_channel = "Zzz";
  auto again = AiSettings::from_json_str(s.to_file_text());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, s);
  EXPECT_EQ(again->to_file_text(), s.to_file_text());
  EXPECT_NE(s.to_file_text().find("  \"channels\": [\n    \"Lobby/Games\",\n    \"Quiet \\\"room\\\"\"\n  ],\n"),
            std::string::npos);
  auto answer = json::compact(s.to_json());
  EXPECT_EQ(answer.substr(0, 40), R"({"auto":{"afk":false,"afk_channel":"Zzz")");
  EXPECT_NE(answer.find(R"("kind":"openai")"), std::string::npos);
}

TEST(RecordsOptions, ChannelOptionsReadAndWrite) {
  auto map = channel_options::from_json_str(
      R"({"General":{"min_role":2},"Games":{"password_hash":"$argon2id$x","roles":[3],"chat_off":true,"password":"p"},)"
      R"("General":[null,1],"a":{}})");
  ASSERT_TRUE(map) << map.error().text();
  ASSERT_EQ(map->size(), 3u);
  EXPECT_EQ(map->at("General").min_role, 1u);  // the later entry wins
  EXPECT_TRUE(map->at("Games").chat_off);
  EXPECT_FALSE(map->at("a").differs_from_default());
  EXPECT_EQ(json::compact(channel_options::to_file_value(*map)),
            R"({"Games":{"password_hash":"$argon2id$x","min_role":0,"roles":[3],"chat_off":true},)"
            R"("General":{"password_hash":null,"min_role":1},"a":{"password_hash":null,"min_role":0}})");
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"null", "invalid type: null, expected a map"},
      {"[]", "invalid type: sequence, expected a map"},
      {R"({"A":{"min_role":1,"min_role":2}})", "duplicate field `min_role`"},
      {R"({"A":[null,2,[],false,1]})", "trailing characters"},
      {R"({"A":{"roles":null}})", "invalid type: null, expected a sequence"},
      {R"({"A":{"min_role":-1}})", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    auto r = channel_options::from_json_str(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(RecordsOptions, ListingAndRelayLimits) {
  auto relay = RelayLimits::from_json_str("{}");
  EXPECT_EQ(*relay, (RelayLimits{20, 50}));
  EXPECT_EQ(*RelayLimits::from_json_str(R"({"entree_guests":5})"), (RelayLimits{20, 5}));
  EXPECT_EQ(*RelayLimits::from_json_str("[30]"), (RelayLimits{30, 50}));
  for (const char* bad : {R"({"connections_per_minute":-1})", R"({"connections_per_minute":1.5})",
                          R"({"connections_per_minute":"20"})", "[1,2,3]", "null"})
    EXPECT_FALSE(RelayLimits::from_json_str(bad)) << bad;
  auto listing = Listing::from_json_str(R"({"mode":"off"})");
  ASSERT_TRUE(listing);
  EXPECT_EQ(json::compact(listing->to_file_value()),
            R"({"mode":"off","description":"","contact":"","lang":"","terms":false,"terms_version":"","server_lang":""})");
  EXPECT_EQ(json::compact(listing->to_json()),
            R"({"contact":"","description":"","lang":"","mode":"off","server_lang":"","terms":false,"terms_version":""})");
  auto arr = Listing::from_json_str(R"(["open","d","c","nl",true,"2024-01-01","multi"])");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->terms);
  EXPECT_EQ(arr->server_lang, "multi");
  EXPECT_FALSE(Listing::from_json_str(R"({"terms":1})"));
}

// The option records as server.json holds them, written indented and read back.
TEST(RecordsOptions, ServerJsonOptionsRoundTrip) {
  ChannelOptionsMap map;
  map["Games"] = ChannelOptions{std::string("$argon2id$v=19$abc"), 1, {2, 5}, true};
  map["General"] = ChannelOptions{};
  map["Games/Team A"] = ChannelOptions{std::nullopt, 3, {}, false};
  Listing listing{"private", "Our \"LAN\"", "a@b.c", "nl", true, "2025-01-01", "nl"};
  RelayLimits relay{30, 7};
  Value doc = Value::object();
  json_pretty::field_password_hash(doc, std::nullopt);
  doc.push("channel_options", channel_options::to_file_value(map));
  doc.push("listing", listing.to_file_value());
  doc.push("relay", relay.to_file_value());
  const std::string text = json::pretty(doc);
  EXPECT_TRUE(text.starts_with(
            "{\n  \"password_hash\": null,\n  \"channel_options\": {\n    \"Games\": {\n      \"password_hash\": "
            "\"$argon2id$v=1")) << text;
  EXPECT_NE(text.find("    \"General\": {\n      \"password_hash\": null,\n      \"min_role\": 0\n    }\n"),
            std::string::npos);

  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  Ctx c(Form::text, text);
  ChannelOptionsMap map2;
  ASSERT_TRUE(channel_options::read(c, *parsed->find("channel_options"), map2));
  EXPECT_EQ(map2, map);
  auto listing2 = json::read_content<Listing>(*parsed->find("listing"));
  EXPECT_EQ(*listing2, listing);
  auto relay2 = json::read_content<RelayLimits>(*parsed->find("relay"));
  EXPECT_EQ(*relay2, relay);
  Value doc2 = Value::object();
  json_pretty::field_password_hash(doc2, std::nullopt);
  doc2.push("channel_options", channel_options::to_file_value(map2));
  doc2.push("listing", listing2->to_file_value());
  doc2.push("relay", relay2->to_file_value());
  EXPECT_EQ(json::pretty(doc2), text);
}

}  // namespace
}  // namespace korvan::server::records
