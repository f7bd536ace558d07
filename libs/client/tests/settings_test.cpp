/*
 * Checks how `Settings` is read from and written to `instellingen.json`, and how the list of
 * recent servers is kept. Reading is all or nothing: a text is either taken, with defaults for
 * absent fields, or refused whole and moved aside. The tests that touch the disk use a temporary
 * folder of their own, the others work on text or values in memory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "korvan/client/settings.hpp"
#include "korvan/testing/temp_dir.hpp"

using namespace korvan;
using namespace korvan::client;

namespace {

TEST(ClientSettings, MissingFileGivesTheDefaults) {
  test::TempDir dir;
  auto s = Settings::load(dir.path());
  EXPECT_EQ(s, Settings{});
  EXPECT_EQ(s.host.name, "Korvan");
  EXPECT_EQ(s.host.channels, (std::vector<std::string>{"General", "Game 1", "Game 2", "AFK"}));
  EXPECT_EQ(s.host.port, 33700);
  EXPECT_EQ(s.audio.threshold_db, -45.0f);
  EXPECT_TRUE(s.audio.noise_suppression);
  // A missing file is not damage, so no ".bad" file may appear.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "instellingen.json.bad"));
}

// Each text is unusable as a whole: the defaults come back and the file is
// kept beside as ".bad" before the next save can replace it.
TEST(ClientSettings, DamagedFilesGiveTheDefaultsAndAreKept) {
  // Most rows carry the good name "x", so a loader that kept the readable parts would differ from
  // the defaults and fail. Numbers are strict: 33700.0 is refused for a port although its value is
  // whole.
  const std::string_view cases[] = {
      R"({"name":"x","language":null})",
      R"({"name":"x","host":{"port":70000}})",
      R"({"name":"x","host":{"port":-1}})",
      R"({"name":"x","host":{"port":33700.5}})",
      R"({"name":"x","host":{"port":33700.0}})",
      "\xEF\xBB\xBF{\"name\":\"x\"}",
      R"({"name":"x","name":"y"})",
      R"({"name":"x","recent":[{"server_name":"no address"}]})",
      R"({"name":"x","recent":[[]]})",
      R"({"name":"x","audio":{"mode":"shout"}})",
      R"({"name":"x","audio":{"saver":null}})",
      R"({"name":"x","audio":{"ptt_key":-3}})",
      R"({"name":"x","audio":{"mute_keys":[1.5]}})",
      R"({"name":"x","audio":{"input":5}})",
      R"({"name":"x","audio":{"mode":"voice","mode":"always"}})",
      R"({"name":"x","host":["a",[],1,false,"h","extra"]})",
      R"({"name":"x"} trailing)",
      "{\"name\":\"\xC3\"}",
      "",
  };
  for (auto text : cases) {
    test::TempDir dir;
    test::write(dir.path() / "instellingen.json", text);
    EXPECT_EQ(Settings::load(dir.path()), Settings{}) << text;
    // The damaged file is moved, not copied, and its bytes stay exactly as they were, even when it
    // is empty.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "instellingen.json")) << text;
    EXPECT_EQ(test::read(dir.path() / "instellingen.json.bad"), text);
  }
}

TEST(ClientSettings, ReadFormsThatAreAccepted) {
  // Unknown keys are skipped, and an object may be written as a list of its fields in order:
  // ["b:2","Bee",true] fills address, name and password flag. Fields that are left out keep their
  // defaults, so the host list of two items still has port 33700. A repeated key is allowed among
  // the volumes, though it is refused among the named fields.
  auto s = Settings::from_text(R"( {"name":"Ann","extra":{"x":[1]},"volumes":{"K":0.5,"K":1.5},
    "recent":[{"address":"a:1"},["b:2","Bee",true]],
    "audio":{"mode":{"always":null},"threshold_db":-40,"input":null},
    "host":["Home",["One"]]} )");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "Ann");
  EXPECT_EQ(s->volumes.at("K"), 1.5f) << "the last of a repeated volume counts";
  ASSERT_EQ(s->recent.size(), 2u);
  EXPECT_EQ(s->recent[0], (Recent{"a:1", "", false}));
  EXPECT_EQ(s->recent[1], (Recent{"b:2", "Bee", true}));
  EXPECT_EQ(s->audio.mode, TalkMode::Always);
  EXPECT_EQ(s->audio.threshold_db, -40.0f);
  EXPECT_FALSE(s->audio.input);
  EXPECT_TRUE(s->audio.noise_suppression);
  EXPECT_EQ(s->host.name, "Home");
  EXPECT_EQ(s->host.channels, std::vector<std::string>{"One"});
  EXPECT_EQ(s->host.port, 33700);
}

TEST(ClientSettings, SaveWritesEveryFieldAndReadsBack) {
  test::TempDir dir;
  // Two levels that do not exist yet, so `save` has to create the folders itself.
  const auto folder = dir.path() / "new" / "client";
  Settings s;
  s.name = "Ann \"the\" first";
  s.audio.output = "Speakers";
  s.audio.saver = Saver::Off;
  s.audio.mute_keys = {17, 77};
  s.audio.input_gain = 0.1f;
  s.volumes = {{"B", 2.0f}, {"A", 0.25f}};
  s.recent = {{"host:1", "Home", true}};
  s.language = "nl";
  ASSERT_TRUE(s.save(folder));
  const auto text = test::read(folder / "instellingen.json");
  EXPECT_EQ(text.substr(0, 16), "{\n  \"name\": \"Ann");
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"input\": null"), std::string::npos);
  // A float is written in its short form, not as 0.10000000149, and a whole one keeps its ".0".
  EXPECT_NE(text.find("\"input_gain\": 0.1,"), std::string::npos);
  EXPECT_NE(text.find("\"output_volume\": 1.0,"), std::string::npos);
  EXPECT_NE(text.find("\"saver\": \"off\""), std::string::npos);
  EXPECT_LT(text.find("\"A\": 0.25"), text.find("\"B\": 2.0"));
  EXPECT_NE(text.find("\"deaf_keys\": [],"), std::string::npos);
  EXPECT_EQ(Settings::load(folder), s);

  // A volume that is not finite still saves to a file that loads.
  s.volumes["C"] = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(s.save(folder));
  EXPECT_EQ(Settings::load(folder).volumes.size(), 3u);
}

TEST(ClientSettings, RememberRecent) {
  Settings s;
  // Twelve entries, s0 to s11, fill the list. Adding "new" in front pushes out s11, which leaves
  // s10 last.
  for (int i = 0; i < 12; ++i) s.recent.push_back({"s" + std::to_string(i), "", i == 3});
  s.remember_recent("new", "New");
  ASSERT_EQ(s.recent.size(), 12u);
  EXPECT_EQ(s.recent.front(), (Recent{"new", "New", false}));
  EXPECT_EQ(s.recent.back().address, "s10");

  // The list now holds s3 twice, first with the password flag and then without. Remembering it
  // removes both and puts one entry in front with the new name and the first one's flag.
  s.recent.push_back({"s3", "dup", false});
  s.remember_recent("s3", "Three");
  EXPECT_EQ(s.recent.front(), (Recent{"s3", "Three", true})) << "the first entry's password flag stays";
  EXPECT_EQ(std::count_if(s.recent.begin(), s.recent.end(), [](auto& r) { return r.address == "s3"; }), 1);

  s.remember_recent("S3", "upper");
  EXPECT_EQ(s.recent[0].address, "S3");
  EXPECT_EQ(s.recent[1].address, "s3") << "addresses differing in case are different";

  // Loading does not shorten the list: all 20 entries come back. The cut to 12 happens when a
  // server is remembered.
  Settings many;
  for (int i = 0; i < 20; ++i) many.recent.push_back({"a" + std::to_string(i), "", false});
  auto loaded = Settings::from_text(many.to_text());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->recent.size(), 20u);
  loaded->remember_recent("a0", "");
  EXPECT_EQ(loaded->recent.size(), 12u);
  EXPECT_EQ(loaded->volume_for("nobody"), 1.0f);
}

}  // namespace
