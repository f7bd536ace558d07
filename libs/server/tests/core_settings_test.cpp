/*
 * Pins down how server.json is read and written. Settings::load creates a missing file with the
 * defaults and refuses a damaged one without touching it, while from_json_str is tried directly on
 * texts that must be accepted. The last test loads and saves again to fix the order and form of
 * the output.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "korvan/server/core/settings.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::server {
namespace {

using test::read;
using test::write;

// Compared byte for byte, so key order, two-space indentation and the missing newline at the end
// all count. A new setting changes this text and the line counts below.
constexpr std::string_view kDefaultFile = R"({
  "name": "Korvan",
  "port": 33700,
  "web_port": 33701,
  "lan": true,
  "channels": [
    "General"
  ],
  "password_hash": null,
  "public_host": "",
  "newcomer_role": null,
  "admit_required": false,
  "max_users": 0,
  "channel_options": {},
  "listing": {
    "mode": "",
    "description": "",
    "contact": "",
    "lang": "",
    "terms": false,
    "terms_version": "",
    "server_lang": ""
  },
  "relay": {
    "connections_per_minute": 20,
    "entree_guests": 50
  },
  "direct_known": true
})";

TEST(SettingsFile, MissingFileBecomesTheTwentyNineDefaultLines) {
  test::TempDir dir;
  // Neither folder exists yet, so load has to create the whole path.
  auto folder = dir.path() / "a" / "b";
  auto s = Settings::load(folder);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, Settings::defaults());
  auto text = read(folder / "server.json");
  EXPECT_EQ(text, kDefaultFile);
  // 29 lines have 28 line breaks, since the last line ends without one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 28);
  EXPECT_EQ(*Settings::load(folder), Settings::defaults());
}

TEST(SettingsFile, DamagedTable) {
  // Besides broken JSON, the rows cover values out of range (a port above 65535, a role above 3),
  // a key given twice in an object with fixed fields, and the array form with a 15th element where
  // there are 14 settings.
  struct Case {
    const char* text;
  } cases[] = {{""},
               {"  \n"},
               {"\xef\xbb\xbf{}"},
               {R"({"port": 70000})"},
               {R"({"port": -1})"},
               {R"({"name": null})"},
               {R"({"lan": true, "lan": false})"},
               {R"({"listing": {"mode": "a", "mode": "b"}})"},
               {R"({"relay": {"entree_guests": 1, "entree_guests": 2}})"},
               {R"({"channel_options": {"A": {"min_role": 1, "min_role": 2}}})"},
               {R"({"newcomer_role": 4})"},
               {R"({"channel_ids": {"A": -1}})"},
               {R"({} x)"},
               {R"(["a",1,2,true,[],null,"",null,false,0,{},{},{},true,"extra"])"}};
  for (auto& c : cases) {
    test::TempDir dir;
    write(dir.path() / "server.json", c.text);
    auto s = Settings::load(dir.path());
    ASSERT_FALSE(s) << c.text;
    auto prefix = (dir.path() / "server.json").string() + " is damaged: ";
    // Only the start is compared, since what follows depends on the kind of damage.
    EXPECT_EQ(s.error().text().substr(0, prefix.size()), prefix) << c.text;
    EXPECT_EQ(read(dir.path() / "server.json"), c.text);  // never overwritten
  }
}

TEST(SettingsFile, AcceptedTable) {
  auto load = [](std::string_view text) { return Settings::from_json_str(text); };
  EXPECT_EQ(*load("{}"), Settings::defaults());
  EXPECT_EQ(*load(R"({"unknown": {"deep": [1, {"x": null}]}})"), Settings::defaults());
  EXPECT_EQ(load(R"({"port": 0})")->port, 0);
  EXPECT_EQ(load(R"({"newcomer_role": 3})")->newcomer_role, 3u);
  EXPECT_FALSE(load(R"({"password_hash": null, "newcomer_role": null})")->password_hash);
  // A partly filled object keeps the defaults for the rest, here 20 connections per minute.
  auto relay = load(R"({"relay": {"entree_guests": 5}})")->relay;
  EXPECT_EQ(relay.connections_per_minute, 20u);
  EXPECT_EQ(relay.entree_guests, 5u);
  // Channel names are keys of a map, where a repeated one is allowed and the last wins, unlike a
  // repeated field name.
  auto twice = load(R"({"channel_options": {"A": {"min_role": 1}, "A": {"min_role": 2}}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->channel_options.at("A").min_role, 2u);
  EXPECT_TRUE(load(R"({"channels": ["A", "B"]})")->channel_ids.empty()) << "a file from before the ids";
  EXPECT_EQ(load(R"({"channel_ids": {"A": 4, "A": 5}})")->channel_ids, (records::ChannelIdMap{{"A", 5}}));
  // In the array form values go by position, and those left off the end keep their defaults.
  auto arr = load(R"(["Name", 1234])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->name, "Name");
  EXPECT_EQ(arr->port, 1234);
  EXPECT_EQ(arr->web_port, 33701);
}

TEST(SettingsFile, OptionsWrittenInByteOrderAndUnknownKeysDropped) {
  test::TempDir dir;
  write(dir.path() / "server.json",
        R"({"zzz": 1, "channel_options": {"games": {}, "General": {"chat_off": true}, "Games": {}}})");
  auto s = Settings::load(dir.path());
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(Settings::save(*s, dir.path()));
  auto text = read(dir.path() / "server.json");
  EXPECT_EQ(text.find("zzz"), std::string::npos);
  // The search starts at the options because "General" also stands in the channel list further up.
  auto from = text.find("channel_options");
  auto g1 = text.find("\"Games\"", from), g2 = text.find("\"General\"", from), g3 = text.find("\"games\"", from);
  // Byte order puts capitals before small letters, so "games" comes last; ignoring case would put
  // it beside "Games".
  EXPECT_LT(g1, g2);
  EXPECT_LT(g2, g3);
  EXPECT_NE(text.find("\"chat_off\": true"), std::string::npos);
  // An entry with nothing set still writes its password and minimum role, but leaves out chat_off
  // and the allowed roles.
  EXPECT_NE(text.find("\"Games\": {\n      \"password_hash\": null,\n      \"min_role\": 0\n    }"),
            std::string::npos);
}

}  // namespace
}  // namespace korvan::server
