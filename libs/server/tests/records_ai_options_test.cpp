#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "korvan/proto/rights.hpp"
#include "korvan/server/core/ai_rights.hpp"
#include "korvan/server/records/ai.hpp"
#include "korvan/server/records/options.hpp"
#include "korvan/testing/temp_dir.hpp"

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

// One key of the settings as compact JSON; "auto.x" and "report.x" reach inside.
std::string key_of(const AiSettings& s, std::string_view path) {
  Value v = s.to_json();
  const Value* at = &v;
  while (at) {
    auto dot = path.find('.');
    at = at->find(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return at ? json::compact(*at) : "<missing>";
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(RecordsAi, NormalizeFieldByField) {
  const std::string a30 = repeat("a", 30), u250 = repeat("u", 250), e150 = repeat("é", 150);
  struct Case {
    std::string json;  // the record before cleaning
    const char* key;
    std::string want;  // compact JSON of the key afterwards
  } cases[] = {
      {R"({"name":"  !!.. ?"})", "name", R"("K-AI")"},
      {R"({"name":""})", "name", R"("K-AI")"},
      {R"({"name":")" + a30 + "\"}", "name", quoted(repeat("a", 24))},
      {R"({"name":"Zoë Bot_1-x"})", "name", R"("ZoBot_1-x")"},
      {R"({"name":"é)" + repeat("ab", 13) + "\"}", "name", quoted(repeat("ab", 12))},
      {R"({"url":"  https://ai.example/ "})", "url", R"("https://ai.example/")"},
      {"{\"url\":\"\\u3000https://x\\u00a0\"}", "url", R"("https://x")"},
      {R"({"url":")" + u250 + "\"}", "url", quoted(repeat("u", 200))},
      {R"({"model":" m1 "})", "model", R"("m1")"},
      {R"({"model":")" + e150 + "\"}", "model", quoted(repeat("é", 100))},
      {R"({"instructions":"  be kind "})", "instructions", R"("  be kind ")"},
      {R"({"instructions":")" + repeat("é", 2500) + "\"}", "instructions", quoted(repeat("é", 2000))},
      {R"({"min_rank":0})", "min_rank", "0"},
      {R"({"min_rank":3})", "min_rank", "3"},
      {R"({"min_rank":7})", "min_rank", "3"},
      {R"({"language":"en"})", "language", R"("en")"},
      {R"({"language":"EN"})", "language", R"("nl")"},
      {R"({"language":" en"})", "language", R"("nl")"},
      {R"({"language":""})", "language", R"("nl")"},
      {R"({"language":"fr"})", "language", R"("nl")"},
      {R"({"channels":["b","a","b"]})", "channels", R"(["a","b"])"},
      {R"({"channels":[" a","a","é","z","Z"]})", "channels", R"([" a","Z","a","z","é"])"},
      {R"({"color":"#a1b2c3"})", "color", R"("#a1b2c3")"},
      {R"({"color":"#A1b2C3"})", "color", R"("#A1b2C3")"},
      {R"({"color":"a1b2c3"})", "color", R"("#F2C94C")"},
      {R"({"color":"#a1b2c3d"})", "color", R"("#F2C94C")"},
      {R"({"color":"#g1b2c3"})", "color", R"("#F2C94C")"},
      {R"({"color":" #a1b2c"})", "color", R"("#F2C94C")"},
      {R"({"rights":["kick","administer","kick","administer","Kick"," ban","ban","medals"]})", "rights",
       R"(["ban","kick","medals"])"},
      {R"({"auto":{"doorman_role":0}})", "auto.doorman_role", "0"},
      {R"({"auto":{"doorman_role":2}})", "auto.doorman_role", "1"},
      {R"({"auto":{"doorman_role":3}})", "auto.doorman_role", "1"},
      {R"({"auto":{"doorman_greeting":"  hi)" + repeat("x", 1200) + "\"}}", "auto.doorman_greeting",
       quoted("  hi" + repeat("x", 996))},
      {R"({"auto":{"doorman_raid":0}})", "auto.doorman_raid", "1"},
      {R"({"auto":{"doorman_raid":101}})", "auto.doorman_raid", "100"},
      {R"({"auto":{"spam_burst":2}})", "auto.spam_burst", "3"},
      {R"({"auto":{"spam_burst":100}})", "auto.spam_burst", "50"},
      {R"({"auto":{"spam_repeat":1}})", "auto.spam_repeat", "2"},
      {R"({"auto":{"spam_repeat":21}})", "auto.spam_repeat", "20"},
      {R"({"auto":{"spam_links":0}})", "auto.spam_links", "1"},
      {R"({"auto":{"spam_links":51}})", "auto.spam_links", "50"},
      {R"({"auto":{"spam_images":0}})", "auto.spam_images", "1"},
      {R"({"auto":{"spam_images":4294967295}})", "auto.spam_images", "50"},
      {R"({"auto":{"spam_mentions":0}})", "auto.spam_mentions", "2"},
      {R"({"auto":{"spam_mentions":51}})", "auto.spam_mentions", "50"},
      {R"({"auto":{"afk_minutes":0}})", "auto.afk_minutes", "1"},
      {R"({"auto":{"afk_minutes":5000}})", "auto.afk_minutes", "1440"},
      {R"({"auto":{"afk_channel":"  AFK room "}})", "auto.afk_channel", R"("AFK room")"},
      {R"({"auto":{"afk_channel":"   "}})", "auto.afk_channel", R"("")"},
      {R"({"auto":{"afk_channel":")" + u250 + "\"}}", "auto.afk_channel", quoted(repeat("u", 200))},
      {R"({"report":{"mode":"daily"}})", "report.mode", R"("daily")"},
      {R"({"report":{"mode":"session"}})", "report.mode", R"("session")"},
      {R"({"report":{"mode":"Daily"}})", "report.mode", R"("off")"},
      {R"({"report":{"mode":"weekly"}})", "report.mode", R"("off")"},
      {R"({"report":{"mode":""}})", "report.mode", R"("off")"},
      {R"({"report":{"time":"24:00"}})", "report.time", R"("09:00")"},
      {R"({"report":{"time":"0930"}})", "report.time", R"("09:00")"},
      {R"({"report":{"time":"23:60"}})", "report.time", R"("09:00")"},
      {R"({"report":{"time":"-1:00"}})", "report.time", R"("09:00")"},
      {R"({"report":{"time":"4294967296:00"}})", "report.time", R"("09:00")"},
      {R"({"report":{"time":""}})", "report.time", R"("09:00")"},
      {R"({"report":{"time":"9:5"}})", "report.time", R"("9:5")"},
      {R"({"report":{"time":" 7 : 05 "}})", "report.time", R"(" 7 : 05 ")"},
      {R"({"report":{"time":"+7:05"}})", "report.time", R"("+7:05")"},
      {R"({"report":{"time":"23:59"}})", "report.time", R"("23:59")"},
  };
  for (const auto& c : cases) {
    auto read = AiSettings::from_json_str(c.json);
    ASSERT_TRUE(read) << c.json;
    EXPECT_EQ(key_of(AiSettings::normalize(*read), c.key), c.want) << c.json.substr(0, 80);
  }
}

TEST(RecordsAi, NormalizeKeepsTheRestAndIsStable) {
  const AiSettings d;
  EXPECT_EQ(AiSettings::normalize(d), d);  // the defaults are already clean

  AiSettings messy = d;
  messy.enabled = true;
  messy.kind = ProviderKind::openai;
  messy.name = "K I";
  messy.per_user_daily = 0;
  messy.boss_daily = 4294967295u;
  messy.server_daily = 7;
  messy.web_search = false;
  messy.channels = {"b", "a", "b"};
  messy.rights = {"bot", "administer", "bot"};
  messy.auto_ = {true, 9, "hi", 0, true, 0, 99, 0, 0, 0, true, true, 0, " AFK "};
  messy.report = {"Daily", "24:00"};
  const AiSettings clean = AiSettings::normalize(messy);
  EXPECT_TRUE(clean.enabled);
  EXPECT_EQ(clean.kind, ProviderKind::openai);
  EXPECT_EQ(clean.per_user_daily, 0u);
  EXPECT_EQ(clean.boss_daily, 4294967295u);
  EXPECT_EQ(clean.server_daily, 7u);
  EXPECT_FALSE(clean.web_search);
  EXPECT_TRUE(clean.auto_.doorman && clean.auto_.spam && clean.auto_.reports && clean.auto_.afk);
  EXPECT_EQ(clean.rights, std::vector<std::string>{"bot"});
  EXPECT_EQ(AiSettings::normalize(clean), clean);

  // Written and loaded again, normalised settings come back unchanged.
  test::TempDir dir;
  write_file(dir.path() / "ai.json", clean.to_file_text());
  EXPECT_EQ(AiSettings::load(dir.path()), clean);
}

TEST(RecordsAi, LoadFallsBackToTheDefaultsSilently) {
  struct Case {
    std::string bytes;
    bool read;  // false: the defaults
  } cases[] = {
      {"{\"enabled\":true}", true},
      {" \t\r\n{\"enabled\":true} \t\r\n", true},
      {"[true]", true},
      {"{\"enabled\":true}x", false},
      {"{\"enabled\":true}\f", false},
      {"{\"enabled\":true}{}", false},
      {"\xEF\xBB\xBF{\"enabled\":true}", false},
      {"{\"enabled\":true,\"kind\":\"Anthropic\"}", false},
      {"{\"enabled\":true,\"name\":\"a\",\"name\":\"b\"}", false},
      {"{\"enabled\":true", false},
      {"", false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    write_file(dir.path() / "ai.json", c.bytes);
    EXPECT_EQ(AiSettings::load(dir.path()).enabled, c.read) << c.bytes;
  }

  // Loading does not normalise: what the file holds comes back as written.
  test::TempDir dir;
  const std::string odd = R"({"min_rank":7,"name":"x y","report":{"mode":"Daily"}})";
  write_file(dir.path() / "ai.json", odd);
  EXPECT_EQ(AiSettings::load(dir.path()), *AiSettings::from_json_str(odd));
  write_file(dir.path() / "ai.json", "{]");
  AiSettings::load(dir.path());
  std::ifstream kept(dir.path() / "ai.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{]");  // a damaged file is left alone

  test::TempDir empty;
  EXPECT_EQ(AiSettings::load(empty.path()), AiSettings{});
  EXPECT_FALSE(std::filesystem::exists(empty.path() / "ai.json"));
  std::filesystem::create_directory(empty.path() / "ai.json");  // cannot be read as a file
  EXPECT_EQ(AiSettings::load(empty.path()), AiSettings{});
  EXPECT_EQ(AiSettings::load(empty.path() / "no-such-folder"), AiSettings{});
}

// The whole default file, key by key: what a fresh server would save.
constexpr std::string_view kDefaultFile = R"({
  "enabled": false,
  "name": "K-AI",
  "kind": "anthropic",
  "url": "",
  "model": "claude-sonnet-5-5",
  "channels": [],
  "per_user_daily": 20,
  "boss_daily": 0,
  "server_daily": 300,
  "min_rank": 1,
  "language": "nl",
  "instructions": "",
  "color": "#F2C94C",
  "rights": [],
  "web_search": true,
  "auto": {
    "doorman": false,
    "doorman_role": 1,
    "doorman_greeting": "",
    "doorman_raid": 5,
    "spam": false,
    "spam_burst": 6,
    "spam_repeat": 3,
    "spam_links": 4,
    "spam_images": 5,
    "spam_mentions": 5,
    "reports": false,
    "afk": false,
    "afk_minutes": 15,
    "afk_channel": "AFK"
  },
  "report": {
    "mode": "off",
    "time": "09:00"
  }
})";

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RecordsAi, SaveWritesTheWholeFileAndLoadsBack) {
  test::TempDir dir;
  ASSERT_TRUE(AiSettings{}.save(dir.path()));
  EXPECT_EQ(file_text(dir.path() / "ai.json"), kDefaultFile);  // no line feed after the brace
  EXPECT_EQ(AiSettings::normalize(AiSettings{}), AiSettings{});
  // A file holding only "enabled" takes every other value from the defaults.
  write_file(dir.path() / "ai.json", R"({"enabled": true})");
  AiSettings on;
  on.enabled = true;
  EXPECT_EQ(AiSettings::load(dir.path()), on);

  AiSettings s;
  s.enabled = true;
  s.name = "Helper";
  s.kind = ProviderKind::openai;
  s.url = "http://127.0.0.1:8080/v1/";
  s.channels = {"Lobby", "Lobby/Games"};
  s.rights = {"kick", "move"};
  s.instructions = "  Be kind.\n\"quoted\"";
  s.auto_.afk = true;
  s.report = {"daily", "7:5"};
  const AiSettings clean = AiSettings::normalize(s);
  ASSERT_TRUE(clean.save(dir.path()));
  EXPECT_EQ(AiSettings::load(dir.path()), clean);
  EXPECT_EQ(file_text(dir.path() / "ai.json"), clean.to_file_text());
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "ai.json");  // no temporary left beside it

  // A folder that cannot take the file: the system's text, nothing written.
  auto failed = clean.save(dir.path() / "no-such-folder");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("No such file or directory"), std::string::npos) << failed.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-such-folder"));
}

TEST(RecordsAi, RightNamesForTheAi) {
  int count = 0;
  for (const auto& e : proto::kRightTable) count += ai::is_right_name(e.name);
  EXPECT_EQ(count, 18);
  for (const char* name : {"administer", "Kick", " kick", "kick ", "", "rights"}) EXPECT_FALSE(ai::is_right_name(name)) << name;
  for (const char* name : {"switch_channel", "kick", "medals", "move_in_own"}) EXPECT_TRUE(ai::is_right_name(name)) << name;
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
