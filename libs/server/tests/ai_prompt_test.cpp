// What the AI service is told for one question: two whole prompts against
// their golden files, the sentences each setting switches, the chat an asker
// may see, and the release notes cut from the changelog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "korvan/server/ai/prompt.hpp"
#include "korvan/server/core/version.hpp"
#include "korvan/testing/golden.hpp"

namespace korvan::prompt {
namespace {

using server::records::AiSettings;
// Every time in these tests is an offset from this fixed moment, so ages such as "2 h 0 min ago"
// come out the same on each run and the golden files stay stable.
constexpr std::uint64_t kNow = 1'700'000'000;

// Untidy on purpose: a CR at some line ends, an indented bullet, trailing blanks and empty lines
// must all be gone from the notes. 2.1.0 stands between two other sections, so a cut that starts
// too early or runs on too far shows up.
constexpr std::string_view kChangelog =
    "# Changelog\n\nIntro.\n\n## [Unreleased]\n\n- nothing yet\n\n## [2.1.0] - 2026-11-02\n\n### Added\r\n"
    "  - Pictures for the AI.  \r\n\n### Fixed\n- A crash.\n\n## [2.0.0] - 2026-01-01\n\n### Added\n- Old.\n";

// The identity key is one byte repeated 32 times, so a test can name the same person elsewhere as
// Bytes(32, key), as the presence and conversation calls in manager() do.
proto::UserState user(std::uint32_t session, std::uint32_t channel, std::string name, std::uint8_t key,
                      std::uint32_t role = 1, bool bot = false) {
  proto::UserState u;
  u.session = session;
  u.channel = channel;
  u.display_name = std::move(name);
  u.identity_key = Bytes(32, key);
  u.role = role;
  u.bot = bot;
  return u;
}

// The parent id is what turns names into paths: Games has parent 1, the Lobby, and is therefore
// "Lobby/Games". No channel has id 0, so parent 0 marks the top level.
proto::Channel channel(std::uint32_t id, std::uint32_t parent, std::string name) {
  proto::Channel c;
  c.id = id;
  c.parent = parent;
  c.name = std::move(name);
  return c;
}

// Only the name is filled in, which is all these tests look at to tell one tool from another.
json::Value tool(std::string name) {
  json::Value o = json::Value::object();
  o.set("name", json::Value(std::move(name)));
  return o;
}

// A server with the Lobby, two AI channels and a private room, the AI of
// "Lobby/Games" at home and the one of "Lobby/Music" gone to the Lobby.
struct World {
  // Input points at the settings, users, channels, memory and question held here, so a test may
  // change those after construction and build sees it. The asker is a copy: changing users or
  // question.session does not change who asks, and in.asker has to be set as well.
  AiSettings settings;
  std::map<std::uint32_t, proto::UserState> users;
  std::map<std::uint32_t, proto::Channel> channels;
  // The memory starts 7200 s before kNow, which the prompt reports as the AI having come in 2 h 0
  // min ago.
  ai::AiMemory memory{kNow - 7200};
  bot::Question question;
  Input in;

  World() {
    channels[1] = channel(1, 0, "Lobby");
    channels[2] = channel(2, 1, "Games");
    channels[3] = channel(3, 1, "Music");
    channels[4] = channel(4, 1, "Back room");
    users[1] = user(1, 2, "K-AI", 0xA1, 1, true);
    users[2] = user(2, 1, "K-AI", 0xA2, 1, true);
    users[5] = user(5, 2, "Ann", 5, 2);
    users[6] = user(6, 2, "Bob", 6);
    users[7] = user(7, 4, "Cat", 7);
    // "Lobby/Quiz" is configured and gets a key below, but has neither a channel nor a connected
    // user, so the prompt also has to cope with an AI channel that is not there.
    settings.channels = {"Lobby/Games", "Lobby/Music", "Lobby/Quiz"};
    question.text = "what did I miss?";
    question.session = 5;
    in.settings = &settings;
    in.channels = settings.channels;
    // These keys tie each path to its bot user: 0xA1 is session 1 in Games, while 0xA2 is session
    // 2, which sits in channel 1 instead of Music.
    in.keys = {{"Lobby/Games", Bytes(32, 0xA1)}, {"Lobby/Music", Bytes(32, 0xA2)}, {"Lobby/Quiz", Bytes(32, 0xA3)}};
    in.path = "Lobby/Games";
    // The 2 is the id of Games, the channel this AI is in. It has to agree with in.path and with
    // the channel of session 1.
    in.session = {&users, &channels, 2};
    in.memory = &memory;
    in.asker = users[5];
    in.verdict = {ai::QuotaVerdict::Kind::Allowed, 4};
    in.question = &question;
    // Matches a section of kChangelog, so the default prompt carries release notes; the "unknown
    // version" case below shows the text without them.
    in.version = "2.1.0";
    in.changelog = kChangelog;
    in.key_exchange = "X25519MLKEM768";
    in.now = kNow;
  }
  // Builds afresh on each call, so a test can alter the world and ask again.
  std::string system() { return build(in).system; }
};

// Ann (a Game Master who may manage) was in the channel, went for half an
// hour and came back ten minutes ago; every duty is on and ticked.
World manager() {
  World w;
  auto& s = w.settings;
  s.rights = {"kick", "ban", "move", "admit", "administer"};
  s.instructions = "  No politics.\nKeep it friendly.  ";
  s.auto_.doorman = true;
  s.auto_.doorman_role = 1;
  s.auto_.doorman_greeting = "Welcome!";
  s.auto_.spam = true;
  s.auto_.reports = true;
  s.auto_.afk = true;
  s.report.mode = "session";
  // Without a host the spam guard and reports read OFF even when their settings are on, so the
  // duties switched on above need this.
  w.in.has_host = true;
  w.in.tools = {tool("kick_user"), tool("ai_channels"), tool("report_user")};
  auto& m = w.memory;
  // Each call gives everyone present at that time, and whoever is missing has left. Ann is there
  // at -7200 s, missing at -2400 s and back at -600 s: away for 1800 s, or 30 minutes. Bob is in
  // all three and never leaves. The calls run from oldest to newest.
  memory::note_presence(m, std::vector{Bytes(32, 5), Bytes(32, 6)}, kNow - 7200);
  memory::note_presence(m, std::vector<Bytes>{Bytes(32, 6)}, kNow - 2400);
  memory::note_presence(m, std::vector{Bytes(32, 5), Bytes(32, 6)}, kNow - 600);
  // The lines fall on both sides of Ann's absence: 3725 s ago is before she left, 1800 s and 900 s
  // ago are while she was away, and 30 s ago is after her return.
  memory::add_line(m, kNow - 3725, "Ann: anyone up for a match?");
  memory::add_line(m, kNow - 1800, "Bob: the server restarts at nine");
  memory::add_line(m, kNow - 900, "Bob: brb");
  memory::add_line(m, kNow - 30, "Ann: back");
  // Stored under Ann's key; this one exchange becomes two entries in Built::earlier, her question
  // and then the assistant's answer.
  memory::add_exchange(m.conversations, Bytes(32, 5), "how do I mute?", "Press M.", kNow - 1000);
  return w;
}

// Cat asks privately from another room with a picture and no text; nothing
// of the host is there, and the service is of the chat form.
World outsider() {
  World w;
  w.settings.kind = server::records::ProviderKind::openai;
  w.settings.language = "en";
  // The setting is on but has_host stays unset, so the guard must still be reported as OFF.
  w.settings.auto_.spam = true;
  w.in.asker = w.users[7];
  w.question.text = "";
  w.question.session = 7;
  w.question.is_private = true;
  // An empty picture will do, since only its presence changes the wording.
  w.question.picture = std::make_shared<provider::Picture>();
  w.in.verdict = {ai::QuotaVerdict::Kind::Unlimited, 0};
  // Cat is in channel 4 and this was said in channel 2, so the line must not reach her prompt.
  memory::add_line(w.memory, kNow - 60, "Ann: secret plans");
  return w;
}

std::filesystem::path golden(const std::string& name) {
  return std::filesystem::path(KORVAN_TEST_DATA) / "golden" / ("ai_prompt." + name + ".txt");
}

// The call must stay qualified: unqualified, it would find this function itself, and on POSIX a
// path converts to std::string, so it would recurse without end.
void expect_golden(const std::string& name, const std::string& text) { korvan::test::expect_golden(golden(name), text); }

TEST(AiPrompt, WholeForAManagerWhoCameBack) {
  World w = manager();
  const Built b = build(w.in);
  expect_golden("manager", b.system);
  // Fatal on a mismatch, because back() on an empty list is undefined; the size check on earlier
  // guards its indexes in the same way.
  ASSERT_EQ(b.tools.size(), 3u);
  EXPECT_EQ(b.tools.back().find("name")->as_string(), "report_user");
  EXPECT_EQ(b.question_text, "what did I miss?");
  EXPECT_EQ(b.question_line, "what did I miss?");
  ASSERT_EQ(b.earlier.size(), 2u);
  EXPECT_EQ(b.earlier[0].text, "how do I mute?");
  EXPECT_EQ(b.earlier[1].role, "assistant");
}

TEST(AiPrompt, WholeForAPictureFromOutside) {
  World w = outsider();
  const Built b = build(w.in);
  expect_golden("outsider", b.system);
  EXPECT_TRUE(b.tools.empty());
  EXPECT_EQ(b.question_line, "[picture]");
  EXPECT_EQ(b.question_text,
            "(This person sent you this picture without a question. Say briefly what it shows; if it shows a problem, "
            "such as an error message or a setting, help with it. Answer in the language of the chat with this "
            "person, or in English if you cannot tell.)");
  EXPECT_TRUE(b.earlier.empty());
  // Only the mention, and no picture.
  w.question.picture.reset();
  const Built bare = build(w.in);
  EXPECT_EQ(bare.question_text, "Wat kun je? / What can you do?");
  EXPECT_EQ(bare.question_line, "Wat kun je? / What can you do?");
  w.question.text = "what is this?";
  w.question.picture = std::make_shared<provider::Picture>();
  EXPECT_EQ(build(w.in).question_line, "[picture] what is this?");
}

TEST(AiPrompt, SentencesFollowTheSettings) {
  struct Case {
    const char* name;
    void (*change)(World&);
    // An empty present or absent means that side is not checked. The loop needs its guards, as
    // searching for an empty string matches at position 0 and would fail each case that leaves
    // absent empty.
    std::string present;
    std::string absent;
  } cases[] = {
      {"doorman without the admit right", [](World& w) { w.settings.auto_.doorman = true; w.in.has_host = true; },
       "  - Doorman: ON (switched on, but the admit right is not ticked, so you do not admit anyone).\n", ""},
      {"doorman without a greeting", [](World& w) {
         // A greeting of only blanks counts as none, role 0 is written as Spectator, and the raid
         // limit of 9 appears as "more than 9".
         w.settings.auto_.doorman = true; w.settings.auto_.doorman_greeting = " \t"; w.settings.auto_.doorman_role = 0;
         w.settings.auto_.doorman_raid = 9; w.settings.rights = {"admit"}; w.in.has_host = true; },
       "  - Doorman: ON: you admit people waiting in the Lobby as Spectator; you pause when more than 9 arrive within "
       "a minute.\n", ""},
      {"spam without the host", [](World& w) { w.settings.auto_.spam = true; }, "  - Spam guard: OFF.\n", ""},
      {"spam without kick", [](World& w) { w.settings.auto_.spam = true; w.in.has_host = true; },
       "You warn first in the channel; the next time you tell the moderators (kick is not ticked). Never against", ""},
      {"afk without the move right", [](World& w) { w.settings.auto_.afk = true; w.in.has_host = true; },
       "  - AFK: ON (switched on, but the move right is not ticked, so you move nobody).\n", ""},
      {"afk with it", [](World& w) {
         w.settings.auto_.afk = true; w.settings.auto_.afk_minutes = 20; w.settings.rights = {"move"};
         w.in.has_host = true; },
       "  - AFK: ON: who is muted or deafened and does nothing for 20 minutes, you move to \"AFK\".\n", ""},
      {"reports without the host", [](World& w) { w.settings.auto_.reports = true; }, "  - Reports: OFF.\n", ""},
      {"daily report", [](World& w) { w.settings.report.mode = "daily"; }, "  - Automatic report: daily.\n", ""},
      {"unknown report mode", [](World& w) { w.settings.report.mode = "weekly"; }, "  - Automatic report: OFF.\n",
       ""},
      {"no rights", [](World&) {},
       "- Rights ticked for you by the owner: none (you cannot kick, move or change anything yourself).\n", ""},
      {"rights in stored order", [](World& w) { w.settings.rights = {"move", "kick"}; },
       "- Rights ticked for you by the owner: move, kick.\n", ""},
      {"web on with the chat form", [](World& w) { w.settings.kind = server::records::ProviderKind::openai; }, "",
       "You can search the web"},
      {"web off", [](World& w) { w.settings.web_search = false; }, "", "You can search the web"},
      {"web on with the messages form", [](World&) {}, "Do not mention that you searched.\n", ""},
      {"no tools", [](World&) {}, "You cannot kick, move or change anything for this person",
       "may manage the server through you"},
      {"only ai_channels", [](World& w) { w.in.tools = {tool("ai_channels")}; },
       "use ai_channels with add or remove", "You can also manage this server"},
      {"a boss without limit", [](World& w) { w.in.verdict = {ai::QuotaVerdict::Kind::Unlimited, 0}; },
       "; questions left today: no limit.\n", ""},
      {"blank house rules", [](World& w) { w.settings.instructions = " \n "; }, "", "House rules"},
      {"unknown version", [](World& w) { w.in.version = "9.9.9"; },
       "- You run on Korvan server version 9.9.9. You have no release notes for this version.\n", ""},
      {"a connection not in a channel yet", [](World& w) { w.in.session.own_channel.reset(); w.in.asker.channel = 0; },
       "- You are in the channel \"Lobby/Games\" now.", "Recent chat"},
      {"classic key exchange", [](World& w) { w.in.key_exchange = "X25519"; },
       "QUIC with TLS 1.3 and the key exchange X25519;", "post-quantum"},
  };
  for (const auto& c : cases) {
    // A new World for each case keeps one case's settings out of the next.
    World w;
    c.change(w);
    const std::string p = w.system();
    if (!c.present.empty()) {
      EXPECT_NE(p.find(c.present), std::string::npos) << c.name << "\n" << p;
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(p.find(c.absent), std::string::npos) << c.name;
    }
  }
}

TEST(AiPrompt, ChatOnlyForThoseInTheChannel) {
  World w;
  for (int i = 0; i < 45; ++i) memory::add_line(w.memory, kNow - 45 + i, "Bob: line " + std::to_string(i));
  memory::note_presence(w.memory, std::vector<Bytes>{Bytes(32, 5)}, kNow - 7200);
  std::string p = w.system();
  EXPECT_NE(p.find("Recent chat in this channel (oldest first):\n[0 min ago] Bob: line 5\n"), std::string::npos);
  EXPECT_EQ(p.find("Bob: line 4\n"), std::string::npos);
  EXPECT_NE(p.find("This person has been in this channel the whole time since you came in (2 h 0 min ago)"),
            std::string::npos);

  // Only the asker changes; the 45 lines are still in memory, so their absence comes from Cat
  // being elsewhere. The text searched for runs on into "About Korvan" to show that nothing slips
  // in between.
  w.in.asker = w.users[7];
  p = w.system();
  EXPECT_EQ(p.find("Bob: line"), std::string::npos);
  EXPECT_NE(p.find("You do not share the recent chat of this channel with this person (they are not in it), so do "
                   "not reveal it.\nAbout Korvan"),
            std::string::npos);
}

TEST(AiPrompt, FactsAreTrueOfThisBuild) {
  const std::string facts = product_facts("X25519MLKEM768");
  // Ten newlines and none at the end make eleven lines, so adding or dropping a fact means
  // updating this count.
  EXPECT_EQ(std::count(facts.begin(), facts.end(), '\n'), 10);
  EXPECT_TRUE(facts.starts_with("About Korvan (facts; use these, do not guess beyond them):\n- "));
  EXPECT_EQ(facts.find("Windows"), std::string::npos);
  EXPECT_NE(facts.find("Linux"), std::string::npos);
  EXPECT_NE(facts.find("X25519MLKEM768 (a post-quantum hybrid)"), std::string::npos);
  // The AI in the server reads its channels' chat; only the others cannot.
  EXPECT_NE(facts.find("For everyone else the server only forwards"), std::string::npos);
  EXPECT_TRUE(facts.ends_with("say you do not know and point to a Game Master or Final Boss."));
}

TEST(AiReleaseNotes, AreTheRunningVersionsSectionOnly) {
  // The limit counts the body alone: of 3000 characters exactly 2500 remain, with no part of the
  // heading among them.
  const std::string long_section = "## [3.0.0] - 2027-01-01\n" + std::string(3000, 'x') + "\n";
  struct Case {
    const char* name;
    std::string changelog;
    std::string version;
    std::string notes;
  } cases[] = {
      {"its section, trimmed", std::string(kChangelog), "2.1.0", "### Added\n- Pictures for the AI.\n### Fixed\n- A crash."},
      {"the last section", std::string(kChangelog), "2.0.0", "### Added\n- Old."},
      {"a version without a section", std::string(kChangelog), "2.1", ""},
      {"a longer version is another", std::string(kChangelog), "2.1.0.1", ""},
      {"an empty section", "# C\n\n## [1.0.0] - 2025-01-01\n\n  \n## [0.9.0] - x\n- y\n", "1.0.0", ""},
      {"at the very start", "## [1.0.0] - 2025-01-01\n- first\n", "1.0.0", "- first"},
      {"cut at 2500", long_section, "3.0.0", std::string(2500, 'x')},
      {"no changelog", "", "1.0.0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(release_notes(c.changelog, c.version), c.notes) << c.name;
  World w;
  EXPECT_NE(w.system().find("- You run on Korvan server version 2.1.0. What is new in this version, from the official "
                            "changelog (use only this when asked what is new):\n### Added\n- Pictures for the AI.\n"),
            std::string::npos);
}

TEST(AiReleaseNotes, ThisBuildCarriesItsOwn) {
  // A heading alone does not pass, since a blank section gives empty notes just as a missing one
  // does.
  EXPECT_FALSE(release_notes(embedded_changelog(), server::kVersion).empty())
      << "CHANGELOG.md needs a section for " << server::kVersion;
  EXPECT_TRUE(changelog_address().starts_with("https://"));
}

}  // namespace
}  // namespace korvan::prompt
