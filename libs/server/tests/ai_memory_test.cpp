// What an AI connection remembers of its channel: the limits of each part,
// the ages the prompt shows, who missed what, and when a person's messages
// count as spam.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvan/server/ai/memory.hpp"

namespace korvan::ai {
namespace {

constexpr std::uint64_t kT = 1'700'000'000;  // a Unix second

// A distinct 32-byte identity key for each `n`.
Bytes key(std::uint8_t n) { return Bytes(32, n); }

TEST(AiChatLines, KeepTheNewest300AndHalfADay) {
  AiMemory m(kT);
  for (int i = 0; i < 301; ++i) memory::add_line(m, kT + i, "line " + std::to_string(i));
  ASSERT_EQ(m.lines.size(), 300u);
  EXPECT_EQ(m.lines.front().line, "line 1");

  AiMemory aged(kT);
  memory::add_line(aged, kT, "a");
  memory::add_line(aged, kT + 1, "b");
  memory::add_line(aged, kT + 43'201, "c");  // "a" is 43,201 s older: gone; "b" exactly 43,200: stays
  ASSERT_EQ(aged.lines.size(), 2u);
  EXPECT_EQ(aged.lines.front().line, "b");
}

// Minutes are rounded down and hours never turn into days: 3,725 s is 1 h 2 min with 5 s dropped,
// and 90,000 s stays 25 h.
TEST(AiChatLines, RenderWithTheirAge) {
  struct Case {
    std::uint64_t age;
    std::string shown;
  } cases[] = {
      {0, "[0 min ago] Ann: hi"},         {59, "[0 min ago] Ann: hi"},
      {60, "[1 min ago] Ann: hi"},        {3599, "[59 min ago] Ann: hi"},
      {3600, "[1 h 0 min ago] Ann: hi"},  {3725, "[1 h 2 min ago] Ann: hi"},
      {90'000, "[25 h 0 min ago] Ann: hi"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(memory::render_line({kT, "Ann: hi"}, kT + c.age), c.shown) << c.age;
  // A line from the future is 0 old.
  EXPECT_EQ(memory::render_line({kT + 500, "Ann: hi"}, kT), "[0 min ago] Ann: hi");
}

TEST(AiPresence, TellsWhoMissedWhat) {
  // The AI's own arrival time, from which the first 5 s are counted and from which a late-comer
  // has missed things.
  AiMemory m(kT);
  const Bytes early = key(1), late = key(2), leaver = key(3);
  // Each call hands over everyone present at that moment; whoever is left out counts as gone.
  memory::note_presence(m, std::vector{early, leaver}, kT + 3);
  memory::note_presence(m, std::vector{early, leaver, late}, kT + 6);
  EXPECT_TRUE(m.presence[early].present);
  EXPECT_EQ(m.presence[early].missed_from, std::nullopt);  // came within the first 5 s
  EXPECT_EQ(m.presence[late].missed_from, kT);             // missed everything since the AI came
  EXPECT_EQ(m.presence[late].arrived, kT + 6);

  memory::note_presence(m, std::vector{early, late}, kT + 100);
  EXPECT_FALSE(m.presence[leaver].present);
  // The time of leaving is that of the first call without them, not of the last one with them.
  EXPECT_EQ(m.presence[leaver].left, kT + 100);
  memory::note_presence(m, std::vector{early, late, leaver}, kT + 200);
  EXPECT_TRUE(m.presence[leaver].present);
  EXPECT_EQ(m.presence[leaver].arrived, kT + 200);
  // A return is measured from the time of going, so the gap here runs from kT + 100 to kT + 200.
  EXPECT_EQ(m.presence[leaver].missed_from, kT + 100);  // since going
  // Being seen again changes nothing for someone already present.
  memory::note_presence(m, std::vector{early, late, leaver}, kT + 300);
  EXPECT_EQ(m.presence[leaver].arrived, kT + 200);
  // Leaving keeps the entry; without it a return could not tell what was missed.
  EXPECT_EQ(m.presence.size(), 3u);
}

TEST(AiPersonMessages, KeepTwentyOfTheLastFifteenMinutesCut) {
  Persons persons;
  server::records::Auto off;
  const Bytes ann = key(1);
  // Times go in as milliseconds and are stored as seconds. With 21 messages and room for 20, "m0"
  // is dropped.
  for (int i = 0; i < 21; ++i) bot::note_message(persons, ann, "m" + std::to_string(i), (kT + i) * 1000, off);
  ASSERT_EQ(persons[ann].messages.size(), 20u);
  EXPECT_EQ(persons[ann].messages.front().text, "m1");

  // Sent at kT + 902, when "m2" from kT + 2 is exactly 900 s old and still stays. The 400 letters
  // are cut to 300.
  bot::note_message(persons, ann, std::string(400, 'x'), (kT + 1 + 901) * 1000, off);  // m1 is 901 s older
  EXPECT_EQ(persons[ann].messages.front().text, "m2");
  EXPECT_EQ(persons[ann].messages.back().text, std::string(300, 'x'));
  // No text stands for a picture, which is remembered as a fixed word.
  bot::note_message(persons, ann, std::nullopt, (kT + 903) * 1000, off);
  EXPECT_EQ(persons[ann].messages.back().text, "[picture]");
  EXPECT_EQ(persons[ann].messages.back().at, kT + 903);
}

// The thresholds come in the order of the reason numbers in the table below: 0 burst, 1 repeat, 2
// links, 3 pictures, 4 mentions. The cases use 99 for a limit that their few messages cannot
// reach.
server::records::Auto spam_on(std::uint32_t burst, std::uint32_t repeat, std::uint32_t links, std::uint32_t images,
                              std::uint32_t mentions) {
  server::records::Auto a;
  a.spam = true;
  a.spam_burst = burst;
  a.spam_repeat = repeat;
  a.spam_links = links;
  a.spam_images = images;
  a.spam_mentions = mentions;
  return a;
}

// One person's messages in order, each with its time offset in ms and the
// reason it is expected to give (-1: none).
struct Sent {
  // None means that a picture was sent.
  std::optional<std::string> text;
  std::uint64_t at_ms;
  int reason;
};

struct SpamCase {
  const char* name;
  server::records::Auto settings;
  std::vector<Sent> sent;
};

// Each case raises one or two limits into reach and names the message that must trip them. A
// reason empties the window: after "@a @b @c" gives 4, the next two "@a" make only two mentions,
// below the limit of 3, but they are a repeat and give 1. Counts add up over messages, so two
// links sent one by one reach a limit of 2.
TEST(AiSpamReasons, FollowTheirThresholdsAndPrecedence) {
  const SpamCase cases[] = {
      {"fourth repeat within a minute", spam_on(99, 4, 99, 99, 99),
       {{"Buy gold", 0, -1}, {"buy   GOLD", 10'000, -1}, {"  buy\tgold ", 20'000, -1}, {"BUY GOLD", 59'000, 1}}},
      {"repeat outside the minute", spam_on(99, 2, 99, 99, 99), {{"again", 0, -1}, {"again", 60'001, -1}}},
      {"case folded in full Unicode", spam_on(99, 2, 99, 99, 99), {{"ÜBER", 0, -1}, {"über", 1000, 1}}},
      {"mentions before repeats", spam_on(99, 2, 99, 99, 3), {{"@a @b @c", 0, 4}, {"@a", 100, -1}, {"@a", 200, 1}}},
      {"links", spam_on(99, 99, 2, 99, 99), {{"see https://x.test", 0, -1}, {"www.y.test now", 1000, 2}}},
      {"an invite of another chat service", spam_on(99, 99, 1, 99, 99), {{"join discord.gg/abc", 0, 2}}},
      {"pictures never repeat", spam_on(99, 2, 99, 3, 99),
       {{std::nullopt, 0, -1}, {std::nullopt, 100, -1}, {std::nullopt, 200, 3}}},
      {"a picture counts for the burst", spam_on(3, 99, 99, 99, 99),
       {{"a", 0, -1}, {std::nullopt, 100, -1}, {"b", 200, 0}}},
      {"burst past 10 s", spam_on(3, 99, 99, 99, 99), {{"a", 0, -1}, {"b", 5000, -1}, {"c", 10'001, -1}}},
      {"burst at exactly 10 s", spam_on(3, 99, 99, 99, 99), {{"a", 0, -1}, {"b", 5000, -1}, {"c", 10'000, 0}}},
      {"window empty after a reason", spam_on(2, 99, 99, 99, 99), {{"a", 0, -1}, {"b", 1, 0}, {"c", 2, -1}}},
      {"empty text never repeats", spam_on(99, 2, 99, 99, 99), {{"", 0, -1}, {" ", 1, -1}}},
      {"spam off", [] { auto a = spam_on(1, 1, 1, 1, 1); a.spam = false; return a; }(),
       {{"@x https://a", 0, -1}, {std::nullopt, 1, -1}}},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so no window carries over from the one before.
    Persons persons;
    const Bytes ann = key(7);
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      const auto& s = c.sent[i];
      // The view borrows the text from the table, which outlives the call.
      const std::optional<std::string_view> text = s.text ? std::optional<std::string_view>(*s.text) : std::nullopt;
      const auto reason = bot::note_message(persons, ann, text, kT * 1000 + s.at_ms, c.settings);
      // Turns the reason into its number so that "none" can be compared as -1.
      const int got = reason ? static_cast<int>(*reason) : -1;
      EXPECT_EQ(got, s.reason) << c.name << ", message " << i;
    }
    EXPECT_EQ(persons[ann].messages.size(), c.sent.size()) << c.name;  // remembered whatever the guard says
  }
}

TEST(AiSpamReasons, NoteWhenAPersonWasLastFlagged) {
  Persons persons;
  // A burst of two: the first message passes and the second is flagged.
  const auto settings = spam_on(2, 99, 99, 99, 99);
  bot::note_message(persons, key(1), "a", kT * 1000, settings);
  EXPECT_EQ(persons[key(1)].last_flagged, std::nullopt);
  bot::note_message(persons, key(1), "b", kT * 1000 + 1500, settings);
  // Flagged at 1,500 ms past kT and kept in whole seconds, rounded down to kT + 1.
  EXPECT_EQ(persons[key(1)].last_flagged, kT + 1);
  EXPECT_TRUE(persons[key(1)].spam_window.empty());
}

TEST(AiLinks, AreTheWebAndInvites) {
  struct Case {
    const char* text;
    bool link;
  } cases[] = {
      {"HTTPS://EXAMPLE.TEST", true}, {"go to http://a", true}, {"Www.shop.test", true},
      {"Discord.GG/xyz", true},       {"discord.gg", false},    {"example.com", false},
      {"plain words", false},
  };
  // Case is ignored. A bare domain is no link, and "discord.gg" becomes one only with a slash and
  // something after it.
  for (const auto& c : cases) EXPECT_EQ(bot::has_link(c.text), c.link) << c.text;
}

TEST(AiConversations, KeepTenExchangesOfTheLastHalfHourCut) {
  Conversations talks;
  const Bytes ann = key(1), bob = key(2);
  // Question and answer are each cut to 800 characters.
  memory::add_exchange(talks, ann, std::string(1000, 'q'), std::string(1000, 'a'), kT);
  EXPECT_EQ(talks[ann].front().question, std::string(800, 'q'));
  EXPECT_EQ(talks[ann].front().answer, std::string(800, 'a'));
  // With the long one before them these make eleven, so the long one goes and "q1" is the oldest
  // left.
  for (int i = 1; i <= 10; ++i) memory::add_exchange(talks, ann, "q" + std::to_string(i), "a", kT + i);
  ASSERT_EQ(talks[ann].size(), 10u);
  EXPECT_EQ(talks[ann].front().question, "q1");

  memory::add_exchange(talks, bob, "hello", "hi", kT + 10 + 1800);  // Ann's newest is exactly 1800 s old: kept
  // count() rather than [], which would create the entry whose absence is tested further down.
  EXPECT_EQ(talks.count(ann), 1u);
  // Adding for Bob clears out Ann as well: her newest is now 1,801 s old, and a person with
  // nothing left loses the entry.
  memory::add_exchange(talks, bob, "again", "hi", kT + 10 + 1801);
  EXPECT_EQ(talks.count(ann), 0u);
  EXPECT_EQ(talks[bob].size(), 2u);
}

TEST(AiConversations, GiveTheLastHalfHourAsTurns) {
  // Seen from kT + 1801, the first exchange is 1,801 s old and left out; the second is 1,701 s old
  // and becomes two turns, the question before its answer.
  std::deque<AiExchange> exchanges{{"old", kT, "was"}, {"[picture] what is it", kT + 100, "a map"}};
  const auto turns = bot::history_turns(exchanges, kT + 1801);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].role, "user");
  EXPECT_EQ(turns[0].text, "[picture] what is it");
  EXPECT_EQ(turns[1].role, "assistant");
  EXPECT_EQ(turns[1].text, "a map");
  // An earlier picture survives only as the word in the text; the turn carries no image.
  EXPECT_EQ(turns[0].picture, nullptr);
}

}  // namespace
}  // namespace korvan::ai
