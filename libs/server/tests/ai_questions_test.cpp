// Which chat lines are questions to the AI, who may ask, how many questions
// a day the quotas leave, and where an answer goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvan/server/ai/questions.hpp"

namespace korvan::bot {
namespace {

using server::records::AiSettings;
using Kind = ai::QuotaVerdict::Kind;

constexpr std::uint64_t kDay = 20'000;          // a UTC day number
// Seconds since the epoch: 20,000 * 86,400 + 43,200 = 1,728,043,200. Noon lies far from both ends
// of the day, so the cases at this time cannot slip into another one.
constexpr std::uint64_t kNoon = kDay * 86400 + 43'200;

AiSettings quotas(std::uint32_t per_user, std::uint32_t boss, std::uint32_t server) {
  AiSettings s;
  s.per_user_daily = per_user;
  s.boss_daily = boss;
  s.server_daily = server;
  return s;
}

struct Ask {
  const char* who;
  bool boss;
  std::uint64_t at;
  // The verdict expected for this ask, given those before it in the same list.
  ai::QuotaVerdict verdict;
};

struct QuotaCase {
  const char* name;
  AiSettings settings;
  std::vector<Ask> asks;
};

// The zeros differ in meaning: 0 per person still allows one question, while 0 for a boss or for
// the server means no limit.
TEST(AiQuotas, CountPerPersonAndServerPerUtcDay) {
  const ai::QuotaVerdict none{Kind::Unlimited, 0};
  // The number is what remains after the question just asked, so with three a day the first ask
  // gives 2. A refusal of a person carries that person's limit instead.
  auto left = [](std::uint32_t n) { return ai::QuotaVerdict{Kind::Allowed, n}; };
  auto done = [](std::uint32_t limit) { return ai::QuotaVerdict{Kind::PersonDone, limit}; };
  const ai::QuotaVerdict server_done{Kind::ServerDone, 0};
  // The server's limit is checked before the person's. In the last case ann has used her only
  // question and the server its only one, and her second ask gives server_done. That case also
  // crosses midnight: 86,399 is the last second of the day, and one second later both counts start
  // again.
  const QuotaCase cases[] = {
      {"three a day", quotas(3, 0, 0),
       {{"ann", false, kNoon, left(2)}, {"ann", false, kNoon, left(1)}, {"ann", false, kNoon, left(0)},
        {"ann", false, kNoon, done(3)}, {"bob", false, kNoon, left(2)}}},
      {"0 per person is one", quotas(0, 0, 0), {{"ann", false, kNoon, left(0)}, {"ann", false, kNoon, done(1)}}},
      {"a boss without limit", quotas(1, 0, 0),
       {{"boss", true, kNoon, none}, {"boss", true, kNoon, none}, {"boss", true, kNoon, none}}},
      {"a boss with a limit", quotas(5, 2, 0),
       {{"boss", true, kNoon, left(1)}, {"boss", true, kNoon, left(0)}, {"boss", true, kNoon, done(2)}}},
      {"server stops after two, also for a boss", quotas(5, 0, 2),
       {{"ann", false, kNoon, left(4)}, {"bob", false, kNoon, left(4)}, {"ann", false, kNoon, server_done},
        {"boss", true, kNoon, server_done}}},
      {"a refused question does not count for the server", quotas(1, 0, 2),
       {{"ann", false, kNoon, left(0)}, {"ann", false, kNoon, done(1)}, {"bob", false, kNoon, left(0)},
        {"cat", false, kNoon, server_done}}},
      {"a new day starts empty", quotas(1, 0, 1),
       {{"ann", false, kDay * 86400 + 86'399, left(0)}, {"ann", false, kDay * 86400 + 86'399, server_done},
        {"ann", false, (kDay + 1) * 86400, left(0)}, {"bob", false, (kDay + 1) * 86400, server_done}}},
  };
  for (const auto& c : cases) {
    ai::QuotaBook book;
    // The asks share one book and their order matters, because quota_check counts an allowed
    // question as well as judging it.
    for (std::size_t i = 0; i < c.asks.size(); ++i) {
      const auto& a = c.asks[i];
      EXPECT_EQ(ai::quota_check(book, c.settings, a.who, a.boss, a.at), a.verdict) << c.name << ", ask " << i;
    }
  }
  // Server 0 never stops.
  ai::QuotaBook book;
  const auto open = quotas(1000, 0, 0);
  // The 600 questions fall on three names, 200 each, which stays below the 1000 per person. So
  // only a limit for the server could refuse the next one.
  for (int i = 0; i < 600; ++i) ai::quota_check(book, open, "p" + std::to_string(i % 3), false, kNoon);
  EXPECT_EQ(ai::quota_check(book, open, "p0", false, kNoon).kind, Kind::Allowed);
  // Questions are counted for the server even while it has no limit, so a limit set later in the
  // day takes them into account.
  EXPECT_EQ(book.server_count, 601u);
}

TEST(AiMention, IsASubstringInAnyAsciiCase) {
  const std::string needle = mention_needle("K-AI_2");
  EXPECT_EQ(needle, "@k-ai_2");
  struct Case {
    const char* line;
    // The position is in the line as typed, leading blanks included, hence 2 for the third row.
    // The stripped text loses only the first mention and then the blanks at its ends; those in the
    // middle stay, as in "hey , what now?".
    std::optional<std::size_t> at;
    const char* stripped;
  } cases[] = {
      {"@K-AI_2", 0, ""},
      {"hey @k-ai_2, what now?", 4, "hey , what now?"},
      {"  @K-Ai_2s rocks  ", 2, "s rocks"},  // more letters after the name still count
      {"ask @k ai_2 please", std::nullopt, "ask @k ai_2 please"},
      {"@k-ai_2 one @k-ai_2 two", 0, "one @k-ai_2 two"},
      {"", std::nullopt, ""},
      {"@k-ai_", std::nullopt, "@k-ai_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_mention(c.line, needle), c.at) << c.line;
    EXPECT_EQ(strip_mention(c.line, needle), c.stripped) << c.line;
  }
}

// Two users made here differ only in role and key; the name and the session are the same for all.
proto::UserState user(std::uint32_t role, std::uint8_t key_byte = 1) {
  proto::UserState u;
  u.session = 9;
  u.display_name = "Ann";
  u.identity_key = Bytes(32, key_byte);
  u.role = role;
  return u;
}

TEST(AiAdmission, RefusesByRankThenByQuota) {
  using O = Admission::Outcome;
  const proto::Rights none{}, bot_right = proto::Rights{}.with(proto::Right::bot);
  // A role equal to min_rank is enough. Below it only the bot right still admits, as the fourth
  // row shows with role 1 against rank 2.
  struct Case {
    const char* name;
    std::string language;
    std::uint32_t min_rank;
    std::uint32_t role;
    proto::Rights rights;
    O outcome;
    std::string refusal;
  } cases[] = {
      {"rank below", "en", 2, 1, none, O::Refused, "Your role cannot ask the AI on this server."},
      {"rank below in Dutch", "nl", 2, 1, none, O::Refused, "Je rol mag de AI op deze server (nog) niets vragen."},
      {"any other language is Dutch", "de", 2, 0, none, O::Refused,
       "Je rol mag de AI op deze server (nog) niets vragen."},
      {"a custom role with the bot right", "en", 2, 1, bot_right, O::Admitted, ""},
      {"rank enough", "en", 2, 2, none, O::Admitted, ""},
      {"everyone with 0", "en", 0, 0, none, O::Admitted, ""},
  };
  for (const auto& c : cases) {
    AiSettings s;
    s.language = c.language;
    s.min_rank = c.min_rank;
    ai::Quotas q;
    const auto asker = user(c.role);
    const Admission a = admit(s, q, &asker, c.rights, kNoon);
    EXPECT_EQ(a.outcome, c.outcome) << c.name;
    EXPECT_EQ(a.refusal, c.refusal) << c.name;
  }

  // From here the asks share one set of quotas, so the order of the calls is part of the test. No
  // language is set, and the refusal comes in Dutch.
  AiSettings s = quotas(1, 0, 0);
  s.min_rank = 0;
  ai::Quotas q;
  const auto ann = user(1);
  EXPECT_EQ(admit(s, q, &ann, none, kNoon).questions_left(), "0");
  const Admission again = admit(s, q, &ann, none, kNoon);
  EXPECT_EQ(again.outcome, O::Refused);
  EXPECT_EQ(again.refusal, "Je hebt je vragen voor vandaag gebruikt. Morgen weer!");
  const auto boss = user(3, 2);
  EXPECT_EQ(admit(s, q, &boss, none, kNoon).questions_left(), "no limit");
  // Two questions have counted by now, ann's first and the one from the boss; ann's refused one
  // has not. That fills the limit of 2, so bob is turned away although he has asked nothing yet.
  s.server_daily = 2;
  s.language = "en";
  const auto bob = user(1, 3);
  const Admission full = admit(s, q, &bob, none, kNoon);
  EXPECT_EQ(full.refusal, "The AI has done enough for this server today. Try again tomorrow!");
  // Nobody found: nothing is said and nothing counted.
  EXPECT_EQ(admit(s, q, nullptr, none, kNoon).outcome, O::Dropped);
}

TEST(AiAdmission, TextsInBothLanguages) {
  // The argument chooses the language: true gives English, false Dutch.
  EXPECT_EQ(server_done_text(false), "De AI heeft vandaag genoeg gedaan voor deze server. Morgen weer!");
  EXPECT_EQ(person_done_text(true), "You have used your questions for today. Try again tomorrow!");
  EXPECT_EQ(service_failed_text(true), "The AI cannot be reached right now. Please try again later.");
  EXPECT_EQ(service_failed_text(false), "De AI is even niet bereikbaar. Probeer het later nog eens.");
  EXPECT_EQ(no_key_text(true), "K-AI has no API key yet. The admin can set it in the Boss Room, under AI.");
  EXPECT_EQ(no_key_text(false),
            "K-AI heeft nog geen API-sleutel. De beheerder kan die instellen in de Boss Room, bij AI.");
}

TEST(AiAnswerRoute, FollowsThePrefixAndTakesThePictureLine) {
  // An answer is public only with the exact prefix "CHANNEL:", and only if neither flag is set.
  // Everything else is private, so a missing or misspelt prefix cannot put an answer in the
  // channel.
  struct Case {
    const char* name;
    std::string answer;
    bool asked_privately;
    bool forced_private;
    std::string text;
    bool is_private;
    // Lines with IMAGE: leave the text whether or not their address is used. Only the first
    // complete https address is taken: "https:/" is passed over, 1.jpg is chosen, and the line
    // with 2.jpg disappears too.
    std::optional<std::string> picture;
  } cases[] = {
      {"private prefix", "PRIVATE: your fix", false, false, "your fix", true, {}},
      {"channel prefix", "  CHANNEL:  for all\n", false, false, "for all", false, {}},
      {"channel to a private question", "CHANNEL: for all", true, false, "for all", true, {}},
      {"channel after a private tool", "CHANNEL: report", false, true, "report", true, {}},
      {"no prefix", "just this", false, false, "just this", true, {}},
      {"lower case prefix stays", "channel: hi", false, false, "channel: hi", true, {}},
      {"picture in brackets", "CHANNEL: Here.\r\nIMAGE: <https://img.test/a.png>", false, false, "Here.", false,
       "https://img.test/a.png"},
      {"plain http removed, not taken", "PRIVATE: map\nIMAGE: http://img.test/a.png", false, false, "map", true, {}},
      {"first usable picture wins", "a\n  IMAGE: https:/\nIMAGE: https://x.test/1.jpg\nb\nIMAGE: https://x.test/2.jpg",
       false, false, "a\nb", true, "https://x.test/1.jpg"},
      {"lines kept in between", "one\n\ntwo  ", false, false, "one\n\ntwo", true, {}},
  };
  for (const auto& c : cases) {
    const Route r = route_answer(c.answer, c.asked_privately, c.forced_private);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.is_private, c.is_private) << c.name;
    EXPECT_EQ(r.picture_address, c.picture) << c.name;
  }
}

TEST(AiAnswerText, ControlCharactersGoAndLineBreaksStay) {
  using namespace std::string_literals;
  // The s suffix keeps a text whole past a NUL, where a plain literal would end. The split after
  // "\x7f" stops the b that follows from being read as part of the hex escape.
  struct Case {
    std::string name;
    std::string text;
    std::string safe;
  } cases[] = {
      {"a lone CR breaks the line", "one\rtwo", "one\ntwo"},
      {"CR LF is one line break", "one\r\ntwo\n", "one\ntwo\n"},
      {"NUL, ESC and BEL go", "a\0b\x1b[31mc\x07"s, "ab[31mc"},
      {"DEL and C1 controls go", "a\x7f" "b\u0085c\u009f", "abc"},
      {"tabs and other letters stay", "\tk\u00e9s \u2014 \U0001F600", "\tk\u00e9s \u2014 \U0001F600"},
      {"only controls leave nothing", "\x07\x1b\0"s, ""},
  };
  // The filter has to go by code points and not by bytes: in UTF-8 the dash and the emoji contain
  // bytes between 0x80 and 0x9f, the range of the C1 controls, and both must stay. Of an escape
  // sequence only the ESC goes, so "[31m" remains as text.
  for (const auto& c : cases) EXPECT_EQ(chat_safe(c.text), c.safe) << c.name;
}

proto::Channel channel(std::uint32_t id, std::uint32_t parent, std::string name) {
  proto::Channel c;
  c.id = id;
  c.parent = parent;
  c.name = std::move(name);
  return c;
}

TEST(AiChannelPath, WalksUpToTheTop) {
  std::map<std::uint32_t, proto::Channel> channels;
  channels[1] = channel(1, 0, "Lobby");
  channels[2] = channel(2, 1, "Games");
  channels[3] = channel(3, 2, "CS");
  channels[4] = channel(4, 99, "Orphan");
  // The path is built from the channel up through its parents and reads from the top down. It ends
  // at a parent that is not in the map, so "Orphan" under 99 stands alone, and an unknown channel
  // gives an empty path.
  EXPECT_EQ(channel_path(channels, 3), "Lobby/Games/CS");
  EXPECT_EQ(channel_path(channels, 4), "Orphan");
  EXPECT_EQ(channel_path(channels, 7), "");
  // A loop in a hostile list ends after 33 names.
  channels[5] = channel(5, 6, "a");
  channels[6] = channel(6, 5, "b");
  const std::string looped = channel_path(channels, 5);
  // 33 names have 32 slashes between them, and the names themselves contain none.
  EXPECT_EQ(std::count(looped.begin(), looped.end(), '/'), 32);

  std::map<std::uint32_t, proto::UserState> users;
  // Both entries have the same key and the same session field, 9. The expected 2 shows that the
  // answer is the key of the map, and the lowest one, although 4 was put in first.
  users[4] = user(1, 5);
  users[2] = user(1, 5);
  EXPECT_EQ(session_of_key(users, Bytes(32, 5)), 2u);
  // A key that is one byte short must not match as the beginning of a longer one.
  EXPECT_EQ(session_of_key(users, Bytes(31, 5)), std::nullopt);
}

}  // namespace
}  // namespace korvan::bot
