/*
 * Pins down how minute samples and log entries become a report, and how that report reads in
 * English and Dutch. Small builders make the input. Some tests send it through build, which picks
 * the time window, tallies people, events and load, and fills in the finished text. Others fill a
 * Report by hand and call compose_text or conclusions directly, to reach values that are awkward
 * to produce from samples. Most expectations are exact strings, so a changed word, space or
 * rounding fails a test. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvan/server/diag/summary.hpp"

namespace korvan::summary {
namespace {

using server::records::Conclusion;
using server::records::Entry;
using server::records::PersonLine;
using server::records::Row;
using server::records::Seen;

// Timestamps are in milliseconds, while clock offsets are in seconds. Rows in these tests are
// mostly one kMin apart, and a person's minutes are counted in samples, not measured from the
// clock.
constexpr std::uint64_t kMin = 60'000;
// 2026-03-14 19:00:00 UTC.
constexpr std::uint64_t kT0 = 1'773'514'800'000;

// Loss is given in tenths of a percent: 45 here is printed as 4.5%. Ping and jitter are whole
// milliseconds, and a relay of 1 marks a sample that went through the relay.
Seen seen(std::string name, std::string fp, std::uint32_t ping, std::uint32_t loss, std::uint32_t jitter = 0,
          std::uint8_t relay = 0) {
  // The braces fill the fields by position. Ping, loss and jitter share one type, so swapping two
  // of them still compiles and shows up only as wrong numbers in the expected text.
  return {std::move(name), std::move(fp), ping, loss, jitter, relay};
}

// Leaving out the third and fourth arguments stands for a minute without a reading, which is not
// the same as zero: a session with only such rows ends up with cpu_max and mem_max_mb unset.
Row row(std::uint64_t t, std::vector<Seen> p, std::optional<float> c = std::nullopt,
        std::optional<std::uint32_t> m = std::nullopt, std::uint32_t i = 0, std::uint32_t o = 0) {
  Row r;
  r.t = t;
  r.p = std::move(p);
  r.c = c;
  r.m = m;
  r.i = i;
  r.o = o;
  return r;
}

// The detail may be any JSON value, not just an object. Tests use that to pass a bare string or
// number and check that the event survives with an empty name and reason.
Entry entry(std::uint64_t at, std::string who, std::string action, json::Value detail) {
  Entry e;
  e.at_ms = at;
  e.who = std::move(who);
  e.action = std::move(action);
  e.detail = std::move(detail);
  return e;
}

// Values are stored as text. A key that is not passed stays absent, which is how an entry without
// a reason is made.
json::Value obj(std::initializer_list<std::pair<const char*, const char*>> kv) {
  auto o = json::Value::object();
  for (auto& [k, v] : kv) o.set(k, v);
  return o;
}

// An evening of three players: Anna all along, Bob with loss through the
// relay from minute 2, Cees with a bad ping for the last three minutes.
ReportInput evening(bool dutch) {
  ReportInput in;
  in.server_name = "Kelder";
  in.offset_s = 3600;  // 20:00 local at kT0
  in.dutch = dutch;
  // Six rows at 20:00 to 20:05 local time span five minutes, hence (5m) in the headline although
  // there are six samples.
  for (std::uint64_t k = 0; k < 6; ++k) {
    std::vector<Seen> p{seen("Anna", "aaaa", 20, 0, 3)};
    // Bob is in 4 rows. With 6 samples for Anna and 3 for Cees that makes 13, so the relay share
    // is 4 / 13 = 30.8%, printed as 31%. His jitter of 31 is just over the 30 from which it is
    // mentioned.
    if (k >= 2) p.push_back(seen("Bob", "bbbb", 40, 45, 31, 1));
    // Three samples are just enough for a conclusion about a person; with two, as the conclusions
    // table shows, even heavy loss is passed over. This row also brings the count to three, so the
    // peak falls at 20:03.
    if (k >= 3) p.push_back(seen("Cees", "cccc", 210, 2));
    // The CPU runs from 10 to 15, so its average is 12.5 and prints as 12% because ties go to the
    // even digit. Memory ends at 305, and 1234 and 2500 come out as 1.2 Mbit/s in and 2.5 Mbit/s
    // out.
    in.rows.push_back(row(kT0 + k * kMin, std::move(p), 10.0f + static_cast<float>(k), 300 + k, 1234, 2500));
  }
  // The mix covers what is kept and what is dropped: the kick before the session and the
  // channel.create must not appear. The two automatic warnings count as the AI acting on its own,
  // while its report for Anna does not.
  in.entries = {
      entry(kT0 - kMin, "admin", "user.kick", obj({{"name", "Early"}})),  // before the session
      entry(kT0 + 2 * kMin, "Anna", "user.kick", obj({{"name", "Dirk"}, {"reason", "shouting"}})),
      entry(kT0 + 3 * kMin, "AI K-AI (automatic: spam: too many messages)", "ai.warn", obj({{"name", "Bob"}})),
      entry(kT0 + 3 * kMin, "AI K-AI (automatic: spam: too many messages)", "ai.warn",
            obj({{"name", "Bob"}, {"reason", "spam: too many messages"}})),
      entry(kT0 + 4 * kMin, "AI K-AI for Anna", "ai.report", obj({{"name", "Eva"}, {"what", "rude words"}})),
      entry(kT0 + 4 * kMin, "admin", "channel.create", obj({{"name", "X"}})),
      entry(kT0 + 5 * kMin, "admin", "user.ban", json::Value("not an object")),
  };
  // The last row is 35 minutes old at this point. One that is 29 minutes old would still count as
  // ongoing and add "(still going)" to the headline.
  in.now_ms = kT0 + 40 * kMin;  // the session has ended
  return in;
}

// Compares the whole text, so it also fixes the order of the sections and the blank lines between
// them. The ban whose detail is not an object still gets a line, with nothing between "Ban" and
// the name of who did it.
TEST(SummaryText, GoldenEnglishReport) {
  auto r = build(Period::session, evening(false));
  EXPECT_EQ(r.text,
            "Report Kelder \u2013 session, 14-03 from 20:00\u201320:05 (5m)\n"
            "\n"
            "Players: 3 (most at once: 3 at 20:03)\n"
            "- Anna 20:00\u201320:05 \u00b7 ping 20 ms \u00b7 loss 0%\n"
            "- Bob 20:02\u201320:05 \u00b7 ping 40 ms \u00b7 loss 4.5% \u00b7 jitter 31 ms \u00b7 relay\n"
            "- Cees 20:03\u201320:05 \u00b7 ping 210 ms \u00b7 loss 0.2%\n"
            "\n"
            "Events: 1 kick(s), 1 ban(s), 1 report(s), 2 warning(s)\n"
            "- 20:02 Kick Dirk (Anna): shouting\n"
            "- 20:03 Warning Bob (AI K-AI (automatic: spam: too many messages))\n"
            "- 20:03 Warning Bob (AI K-AI (automatic: spam: too many messages)): spam: too many messages\n"
            "- 20:04 Report Eva (AI K-AI for Anna): rude words\n"
            "- 20:05 Ban  (admin)\n"
            "\n"
            "Performance: CPU avg 12%, max 15% \u00b7 memory max 305 MB \u00b7 out avg 2.5 Mbit/s, max 2.5 \u00b7 "
            "in avg 1.2 Mbit/s, max 1.2 \u00b7 relay 31%\n"
            "\n"
            "Conclusions:\n"
            "- Bob had 4.5% packet loss on average and the others did not: that is Bob's connection, not the "
            "server.\n"
            "- Bob's ping varied a lot (jitter 31 ms): that makes speech stutter; often wifi or a busy line on "
            "their side.\n"
            "- Cees had a high ping (210 ms) and the others did not: distance or Cees's connection.\n"
            "- The CPU never went above 15%: the server has plenty of room.\n"
            "- 31% of the play time went through the relay: normal for players who cannot reach the server "
            "directly; it adds a little delay.\n"
            "- The AI stepped in 2 time(s) on its own; see the events.\n");
  // The chat form keeps the headline and the conclusions, squeezes players and events into one
  // line without the warnings, and drops the person, event and performance details. It is given
  // the same 3600 as offset_s in the input, so both texts show the same local clock.
  EXPECT_EQ(chat_text(r, 3600),
            "Report Kelder \u2013 session, 14-03 from 20:00\u201320:05 (5m)\n"
            "3 players, most at once 3 at 20:03. 1 kick(s), 1 ban(s), 1 report(s).\n"
            "- Bob had 4.5% packet loss on average and the others did not: that is Bob's connection, not the "
            "server.\n"
            "- Bob's ping varied a lot (jitter 31 ms): that makes speech stutter; often wifi or a busy line on "
            "their side.\n"
            "- Cees had a high ping (210 ms) and the others did not: distance or Cees's connection.\n"
            "- The CPU never went above 15%: the server has plenty of room.\n"
            "- 31% of the play time went through the relay: normal for players who cannot reach the server "
            "directly; it adds a little delay.\n"
            "- The AI stepped in 2 time(s) on its own; see the events.\n"
            "The full report is in the Boss Room under Reports.");
}

// Same evening, other language. Decimals get a comma and the fixed phrases the AI uses are
// translated, also inside the name of who acted. Text typed by people, such as "shouting" and
// "rude words", must come through untouched.
TEST(SummaryText, GoldenDutchReport) {
  auto r = build(Period::session, evening(true));
  // The language is stored in the report, so chat_text and compose_text need no separate flag for
  // it.
  EXPECT_EQ(r.lang, "nl");
  EXPECT_EQ(r.text,
            "Rapport Kelder \u2013 avond, 14-03 van 20:00\u201320:05 (5m)\n"
            "\n"
            "Spelers: 3 (meeste tegelijk: 3 om 20:03)\n"
            "- Anna 20:00\u201320:05 \u00b7 ping 20 ms \u00b7 verlies 0%\n"
            "- Bob 20:02\u201320:05 \u00b7 ping 40 ms \u00b7 verlies 4,5% \u00b7 jitter 31 ms \u00b7 relay\n"
            "- Cees 20:03\u201320:05 \u00b7 ping 210 ms \u00b7 verlies 0,2%\n"
            "\n"
            "Gebeurtenissen: 1 kick(s), 1 ban(s), 1 melding(en), 2 waarschuwing(en)\n"
            "- 20:02 Kick Dirk (Anna): shouting\n"
            "- 20:03 Waarschuwing Bob (AI K-AI (automatisch: spam: te veel berichten))\n"
            "- 20:03 Waarschuwing Bob (AI K-AI (automatisch: spam: te veel berichten)): spam: te veel berichten\n"
            "- 20:04 Melding Eva (AI K-AI voor Anna): rude words\n"
            "- 20:05 Ban  (admin)\n"
            "\n"
            "Prestaties: CPU gem. 12%, max 15% \u00b7 geheugen max 305 MB \u00b7 uit gem. 2,5 Mbit/s, max 2,5 \u00b7 "
            "in gem. 1,2 Mbit/s, max 1,2 \u00b7 relay 31%\n"
            "\n"
            "Conclusies:\n"
            "- Bob had gemiddeld 4,5% pakketverlies, de rest niet: dat ligt aan de verbinding van Bob, niet aan "
            "de server.\n"
            "- De ping van Bob schommelde sterk (jitter 31 ms): dat geeft haperende spraak; vaak wifi of een "
            "volle lijn bij Bob.\n"
            "- Cees had een hoge ping (210 ms), de rest niet: dat ligt aan de afstand of de verbinding van "
            "Cees.\n"
            "- De processor kwam nooit boven 15%: de server heeft ruim de ruimte.\n"
            "- 31% van de speeltijd liep via de relay: normaal voor spelers die niet rechtstreeks bij de "
            "server kunnen; het geeft iets meer vertraging.\n"
            "- De AI trad 2 keer zelf op; zie de gebeurtenissen.\n");
  // Checks just the summary line and the start of the first conclusion after it; the conclusions
  // themselves are already compared in full above.
  EXPECT_NE(chat_text(r, 3600).find("\n3 spelers, meeste tegelijk 3 om 20:03. 1 kick(s), 1 ban(s), 1 melding(en).\n"
                                    "- Bob had gemiddeld"),
            std::string::npos);
  EXPECT_TRUE(chat_text(r, 3600).ends_with("\nHet hele rapport staat in de Boss Room onder Rapporten."));
}

// Makes a report without going through build. Start and end are the same moment, so a test sets
// just the fields it is about.
Report bare(bool dutch) {
  Report r;
  r.lang = dutch ? "nl" : "en";
  r.server = "S";
  r.from_ms = kT0;
  r.to_ms = kT0;
  return r;
}

// Without rows a session starts and ends at now, giving a span of 0m. The full text stops after
// its second line, while the chat shows the "empty" conclusion as a bullet in place of the players
// line.
TEST(SummaryText, EmptyReportIsTwoLinesAndItsChatHasNoPlayersLine) {
  for (bool nl : {false, true}) {
    ReportInput in;
    in.server_name = "S";
    in.now_ms = kT0;
    in.dutch = nl;
    auto r = build(Period::session, in);
    EXPECT_EQ(r.text, nl ? "Rapport S \u2013 avond, 14-03 van 19:00\u201319:00 (0m)\nEr was niemand online.\n"
                         : "Report S \u2013 session, 14-03 from 19:00\u201319:00 (0m)\nNobody was online.\n");
    EXPECT_EQ(chat_text(r, 0),
              nl ? "Rapport S \u2013 avond, 14-03 van 19:00\u201319:00 (0m)\n- Er was niemand online in deze periode.\n"
                   "Het hele rapport staat in de Boss Room onder Rapporten."
                 : "Report S \u2013 session, 14-03 from 19:00\u201319:00 (0m)\n- Nobody was online in this period.\n"
                   "The full report is in the Boss Room under Reports.");
  }
}

// Durations are cut down to whole minutes: 3'599'999 ms is 59m, and one millisecond more gives 1h
// 0m. Hours are not turned into days, so a full day reads 24h 0m, and the date shown is that of
// the start.
TEST(SummaryText, HeaderDurationsAndLabels) {
  struct Case {
    Period period;
    bool ongoing;
    std::uint64_t span;
    bool nl;
    const char* header;
  } cases[] = {
      {Period::session, false, 3'599'999, false, "Report S \u2013 session, 14-03 from 19:00\u201319:59 (59m)\n"},
      {Period::session, true, 3'600'000, false, "Report S \u2013 session (still going), 14-03 from 19:00\u201320:00 (1h 0m)\n"},
      {Period::session, true, 3'600'000, true, "Rapport S \u2013 avond (nog bezig), 14-03 van 19:00\u201320:00 (1u 0m)\n"},
      {Period::day, false, 86'400'000, false, "Report S \u2013 last 24 hours, 14-03 from 19:00\u201319:00 (24h 0m)\n"},
      {Period::day, false, 86'400'000, true, "Rapport S \u2013 laatste 24 uur, 14-03 van 19:00\u201319:00 (24u 0m)\n"},
      {Period::today, false, 0, true, "Rapport S \u2013 vandaag, 14-03 van 19:00\u201319:00 (0m)\n"},
  };
  for (auto& c : cases) {
    auto r = bare(c.nl);
    r.period = c.period;
    r.ongoing = c.ongoing;
    r.to_ms = kT0 + c.span;
    // Compares just as many bytes as the expected headline has, because the body below it is not
    // under test. The dash takes several bytes in both strings, so the cut falls in the same
    // place.
    EXPECT_EQ(compose_text(r, 0).substr(0, std::string_view(c.header).size()), c.header);
  }
  // A negative span counts as none.
  auto r = bare(false);
  // The times are unsigned, so a plain subtraction would wrap around to an enormous duration
  // instead of giving -1.
  r.to_ms = kT0 - 1;
  EXPECT_TRUE(compose_text(r, 0).find("(0m)\n") != std::string::npos);
}

// Checks where optional pieces appear or vanish. The people have no first or last time set, so
// those print as 00:00, the start of the epoch at offset 0.
TEST(SummaryText, PersonEventAndPerformancePieces) {
  auto r = bare(false);
  r.minutes = 1;
  PersonLine a;
  a.name = "A";
  a.jitter_ms = 29;
  // B starts as a copy of A, so that besides the name only jitter and relay differ. Jitter 29 must
  // stay hidden and 30 must show.
  PersonLine b = a;
  b.name = "B";
  b.jitter_ms = 30;
  b.relay = true;
  r.people = {a, b};
  // The first event has no reason, so its line ends without a colon. The second has nobody to
  // name, yet keeps its empty brackets.
  r.events = {{kT0, "warn", "X", "admin", "", false}, {kT0, "report", "Y", "", "r", false}};
  auto text = compose_text(r, 0);
  EXPECT_NE(text.find("- A 00:00\u201300:00 \u00b7 ping 0 ms \u00b7 loss 0%\n"), std::string::npos);
  EXPECT_NE(text.find("- B 00:00\u201300:00 \u00b7 ping 0 ms \u00b7 loss 0% \u00b7 jitter 30 ms \u00b7 relay\n"),
            std::string::npos);
  EXPECT_NE(text.find("- 19:00 Warning X (admin)\n"), std::string::npos);
  EXPECT_NE(text.find("- 19:00 Report Y (): r\n"), std::string::npos);
  // A missing CPU reading prints as a question mark, but a missing memory reading removes its
  // whole piece. Traffic and relay are plain numbers and print as zero.
  EXPECT_NE(text.find("\nPerformance: CPU ? \u00b7 out avg 0.0 Mbit/s, max 0.0 \u00b7 in avg 0.0 Mbit/s, max 0.0 "
                      "\u00b7 relay 0%\n"),
            std::string::npos);
  // Changing the language on the same report is enough to switch the words and the decimal sign.
  r.lang = "nl";
  text = compose_text(r, 0);
  EXPECT_NE(text.find("- 19:00 Waarschuwing X (admin)\n"), std::string::npos);
  EXPECT_NE(text.find("uit gem. 0,0 Mbit/s"), std::string::npos);
}

TEST(SummaryText, NumberAndMbitTextsRoundTiesToEven) {
  struct Case {
    float v;
    const char* en;
    const char* nl;
  } numbers[] = {
      {12.46f, "12", "12"}, {3.0f, "3", "3"},     {2.46f, "2.5", "2,5"}, {0.15f, "0.2", "0,2"},
      {0.25f, "0.2", "0,2"}, {0.75f, "0.8", "0,8"}, {12.5f, "12", "12"},   {13.5f, "14", "14"},
      {10.0f, "10", "10"},  {0.0f, "0", "0"},     {9.96f, "10.0", "10,0"}, {2.5f, "2.5", "2,5"},
  };
  for (auto& c : numbers) {
    EXPECT_EQ(number_text(c.v, false), c.en) << c.v;
    EXPECT_EQ(number_text(c.v, true), c.nl) << c.v;
  }
  // Unlike number_text, mbit_text keeps one decimal for every value here, also for 0 and 12.3.
  // Binary fractions decide the near ties: 0.35 is stored slightly too low and gives 0.3, 1.35
  // slightly too high and gives 1.4.
  struct Mbit {
    std::uint32_t kbps;
    const char* en;
  } mbits[] = {{1234, "1.2"}, {0, "0.0"}, {250, "0.2"}, {350, "0.3"}, {1250, "1.2"}, {1350, "1.4"}, {12'345, "12.3"}};
  for (auto& c : mbits) EXPECT_EQ(mbit_text(c.kbps, false), c.en) << c.kbps;
  EXPECT_EQ(mbit_text(1234, true), "1,2");
}

// The stored form writes a loss that is not finite as 0.0, so that
// reports.json still reads back (a null there would void the whole file).
TEST(SummaryText, ANonFiniteLossKeepsTheArchiveReadable) {
  auto r = bare(false);
  PersonLine p;
  // JSON has no way to write NaN, so the writer has to replace it with an ordinary number.
  p.loss_pct = std::numeric_limits<float>::quiet_NaN();
  r.people = {p};
  server::records::Archive a;
  a.reports = {r};
  auto text = a.to_json_text();
  // The first check fixes the written form; the second proves that the reader accepts the whole
  // archive again.
  EXPECT_NE(text.find("\"loss_pct\":0.0"), std::string::npos);
  EXPECT_TRUE(server::records::Archive::from_json_str(text));
}

// --- build ---

TEST(SummaryBuild, Windows) {
  // A session is the last run of rows without a gap of more than 30 minutes, from its first row to
  // its last. A day reaches back exactly 24 hours, including a row on that edge, and today starts
  // at local midnight. Starts that would fall before the epoch become 0: at 01:00 UTC with an
  // offset of two hours, local midnight lies an hour too... before zero, namely at minus two
  // hours.
  constexpr std::uint64_t kHalfHour = 1'800'000;
  struct Case {
    const char* name;
    Period period;
    std::vector<std::uint64_t> rows;
    std::uint64_t now;
    // Seconds to add to UTC, unlike the times around it, which are milliseconds.
    std::int64_t offset;
    std::uint64_t from, to;
    // True just for a session whose last row is recent. A last row later than now also counts as
    // recent, so the age must not be taken by an unsigned subtraction that wraps.
    bool ongoing;
    // Counts the rows inside the window, not its length: two rows 30 minutes apart give 2.
    std::uint32_t minutes;
  } cases[] = {
      {"no rows: session is now", Period::session, {}, kT0, 0, kT0, kT0, false, 0},
      {"31 minutes apart: two sessions", Period::session, {kT0, kT0 + 31 * kMin}, kT0 + 90 * kMin, 0,
       kT0 + 31 * kMin, kT0 + 31 * kMin, false, 1},
      {"30 minutes apart: one", Period::session, {kT0, kT0 + kHalfHour}, kT0 + 90 * kMin, 0, kT0, kT0 + kHalfHour,
       false, 2},
      {"last row 29 minutes old: ongoing", Period::session, {kT0, kT0 + kMin}, kT0 + 30 * kMin, 0, kT0, kT0 + kMin,
       true, 2},
      {"last row in the future", Period::session, {kT0, kT0 + kMin}, kT0, 0, kT0, kT0 + kMin, true, 2},
      {"day", Period::day, {kT0 - 86'400'001, kT0 - 86'400'000, kT0}, kT0, 0, kT0 - 86'400'000, kT0, false, 2},
      {"day near the epoch", Period::day, {}, 5000, 0, 0, 5000, false, 0},
      // 00:00:30 local at +1 h: from that local midnight.
      {"today after local midnight", Period::today, {}, kT0 + 4 * 3'600'000 + 30'000, 3600,
       kT0 + 4 * 3'600'000, kT0 + 4 * 3'600'000 + 30'000, false, 0},
      {"today before the epoch", Period::today, {}, 3'600'000, 7200, 0, 3'600'000, false, 0},
  };
  for (auto& c : cases) {
    ReportInput in;
    in.now_ms = c.now;
    in.offset_s = c.offset;
    for (auto t : c.rows) in.rows.push_back(row(t, {seen("A", "a", 1, 0)}));
    auto r = build(c.period, in);
    EXPECT_EQ(r.from_ms, c.from) << c.name;
    EXPECT_EQ(r.to_ms, c.to) << c.name;
    EXPECT_EQ(r.ongoing, c.ongoing) << c.name;
    EXPECT_EQ(r.minutes, c.minutes) << c.name;
    EXPECT_EQ(r.made_ms, c.now) << c.name;
  }
}

TEST(SummaryBuild, EventsWindowAndSources) {
  // An ongoing session: events run up to now plus one minute.
  ReportInput in;
  // Rows without people still form a session. The last one is 19 minutes old at now, which keeps
  // it ongoing.
  in.rows = {row(kT0, {}), row(kT0 + kMin, {})};
  in.now_ms = kT0 + 20 * kMin;
  auto kick = [](std::uint64_t at) { return entry(at, "admin", "user.kick", obj({{"name", "n"}})); };
  // Four kicks sit right on the edges. One exactly at the start is left out and one a millisecond
  // later is in; one at now plus a minute is in and one a millisecond later is out.
  in.entries = {kick(kT0), kick(kT0 + 1), kick(in.now_ms + kMin), kick(in.now_ms + kMin + 1),
                entry(kT0 + 2, "admin", "ai.report", obj({{"reason", "r"}, {"what", "w"}})),
                entry(kT0 + 3, "admin", "user.ban", json::Value(3))};
  auto r = build(Period::session, in);
  ASSERT_TRUE(r.ongoing);
  // An assert, because the lines below index into the list and must not run when it is shorter.
  ASSERT_EQ(r.events.size(), 4u);
  EXPECT_EQ(r.events[0].at_ms, kT0 + 1);
  EXPECT_EQ(r.events[1].at_ms, in.now_ms + kMin);
  // Events keep the order of the entries and are not sorted by time: this report at kT0 + 2 comes
  // after a kick at now plus one minute. When a report has both keys, "what" is taken as the
  // reason.
  EXPECT_EQ(r.events[2].kind, "report");
  EXPECT_EQ(r.events[2].reason, "w");
  EXPECT_EQ(r.events[3].name, "");
  EXPECT_EQ(r.events[3].reason, "");
  EXPECT_EQ(r.counts.kicks, 2u);

  // No rows at all: from < at <= now + 60 s.
  ReportInput none;
  none.now_ms = kT0;
  // Start and now are both kT0 here, so the kick at kT0 falls outside and only the one exactly a
  // minute later remains.
  none.entries = {kick(kT0), kick(kT0 + kMin), kick(kT0 + kMin + 1)};
  auto r2 = build(Period::session, none);
  ASSERT_EQ(r2.events.size(), 1u);
  EXPECT_EQ(r2.events[0].at_ms, kT0 + kMin);
}

// People are told apart by fingerprint, not by name. For f1 the ping is (10 + 20) / 2 = 15 and the
// loss (1 + 2) / 2 = 1.5 tenths, so 0.15%, which shows that the average is not rounded to whole
// tenths.
TEST(SummaryBuild, PeopleTallies) {
  ReportInput in;
  in.now_ms = kT0 + 100 * kMin;
  in.rows = {
      row(kT0, {seen("Old", "f1", 10, 1), seen("Same", "f3", 0, 0)}),
      row(kT0 + kMin, {seen("New", "f1", 20, 2), seen("Same", "f2", 0, 0)}),
  };
  auto r = build(Period::session, in);
  ASSERT_EQ(r.people.size(), 3u);
  EXPECT_EQ(r.people[0].name, "New");  // the latest name wins
  EXPECT_EQ(r.people[0].minutes, 2u);
  EXPECT_EQ(r.people[0].ping_ms, 15u);
  EXPECT_FLOAT_EQ(r.people[0].loss_pct, 0.15f);
  EXPECT_FLOAT_EQ(r.people[0].worst_loss_pct, 0.2f);
  EXPECT_EQ(r.people[1].name, "Same");  // same name, other fingerprint: two lines
  EXPECT_EQ(r.people[2].name, "Same");
  EXPECT_EQ(r.people[2].first_ms, kT0 + kMin);  // sorted by first sample
}

TEST(SummaryBuild, PeaksSeriesAndPerformance) {
  ReportInput in;
  in.now_ms = kT0 + 1000 * kMin;
  // The peak of two people and the CPU top of 30 both occur twice, and the earliest moment must
  // win. The last row has no CPU reading and is left out of the average: (20 + 30 + 30) / 3 gives
  // 26.7 after rounding.
  in.rows = {row(kT0, {seen("A", "a", 1, 0)}, 20.0f), row(kT0 + kMin, {seen("A", "a", 1, 0), seen("B", "b", 1, 7)}, 30.0f),
             row(kT0 + 2 * kMin, {seen("A", "a", 1, 0), seen("B", "b", 1, 0)}, 30.0f),
             row(kT0 + 3 * kMin, {}, std::nullopt, 5)};
  auto r = build(Period::session, in);
  EXPECT_EQ(r.peak, 2u);
  EXPECT_EQ(r.peak_ms, kT0 + kMin);
  ASSERT_TRUE(r.perf.cpu_max);
  EXPECT_EQ(r.perf.cpu_max_ms, kT0 + kMin);
  EXPECT_FLOAT_EQ(*r.perf.cpu_avg, 26.7f);
  EXPECT_EQ(r.perf.mem_max_mb, 5u);

  // One row without people or readings: the optional values stay unset and the times that go with
  // a maximum stay 0.
  in.rows = {row(kT0, {})};
  r = build(Period::session, in);
  EXPECT_FALSE(r.perf.cpu_avg);
  EXPECT_FALSE(r.perf.cpu_max);
  EXPECT_EQ(r.perf.cpu_max_ms, 0u);
  EXPECT_FALSE(r.perf.mem_max_mb);
  EXPECT_EQ(r.peak, 0u);
  EXPECT_EQ(r.peak_ms, 0u);

  // Long sessions are thinned by grouping rows. 240 rows go in pairs and give 120 points; 241 go
  // in threes and give 81, the last holding just row 240. A point carries the time of its first
  // row and the highest loss in the group: 1 out of 0 and 1, 2 out of 0, 1 and 2.
  for (auto [rows, points, last_t, loss] : {std::tuple{240u, 120u, 238u, 1u}, std::tuple{241u, 81u, 240u, 2u}}) {
    in.rows.clear();
    for (unsigned k = 0; k < rows; ++k) in.rows.push_back(row(kT0 + k * kMin, {seen("A", "a", 1, k % 5)}));
    r = build(Period::session, in);
    ASSERT_EQ(r.series.size(), points);
    EXPECT_EQ(r.series.back().t, kT0 + last_t * kMin);
    EXPECT_EQ(r.series[0].loss, loss);
  }
}

// Only names that start with "AI " are touched, so "AIK for x" stays as it is, and a bare "AI "
// must pass through as well. The part after "automatic: " goes through the translation of reasons,
// while a person's name and a suffix such as "(remote)" are kept.
TEST(SummaryBuild, WhoInDutch) {
  struct Case {
    const char* who;
    const char* nl;
  } cases[] = {
      {"AI K (automatic: doorman)", "AI K (automatisch: portier)"},
      {"AI K (automatic: report by Jan)", "AI K (automatisch: melding van Jan)"},
      {"AI K for Jan", "AI K voor Jan"},
      {"AI K for Jan (remote)", "AI K voor Jan (remote)"},
      {"AI K (x)", "AI K (x)"},
      {"AI ", "AI "},
      {"admin", "admin"},
      {"AIK for x", "AIK for x"},
  };
  for (auto& c : cases) EXPECT_EQ(who_nl(c.who), c.nl) << c.who;
}

// Known phrases are translated with or without the "spam: " prefix, which itself stays. An unknown
// reason comes back unchanged, so typed text is not lost.
TEST(SummaryBuild, ReasonsInDutch) {
  struct Case {
    const char* en;
    const char* nl;
  } cases[] = {
      {"spam: many links", "spam: veel links"},
      {"many pictures", "veel plaatjes"},
      {"the same message again and again", "steeds hetzelfde bericht"},
      {"name looks like a link or advert", "de naam lijkt op een link of reclame"},
      {"kicked in the last 24 hours", "vandaag al gekickt"},
      {"report by Jan", "melding van Jan"},
      {"doorman", "portier"},
      {"spam: other", "spam: other"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(steward::reason_nl(c.en), c.nl) << c.en;
  // This lookup knows just the spam phrases and returns nothing for others, which lets a caller
  // tell "not found" from a translation.
  EXPECT_EQ(steward::spam_reason_nl("many mentions"), "veel vermeldingen");
  EXPECT_FALSE(steward::spam_reason_nl("doorman"));
}

// An empty text means the session. Matching is case-sensitive, and an unknown word gives no value
// instead of falling back to a default.
TEST(SummaryBuild, ParsePeriod) {
  EXPECT_EQ(parse_period(""), Period::session);
  EXPECT_EQ(parse_period("session"), Period::session);
  EXPECT_EQ(parse_period("today"), Period::today);
  EXPECT_EQ(parse_period("day"), Period::day);
  EXPECT_EQ(parse_period("24h"), Period::day);
  EXPECT_FALSE(parse_period("Today"));
  EXPECT_FALSE(parse_period("week"));
}

// --- conclusions ---

PersonLine person(const char* name, std::uint32_t minutes, float loss, std::uint32_t ping = 20,
                  std::uint32_t jitter = 0) {
  // Loss is a percentage here, not tenths as in seen. The default ping of 20 and jitter of 0 are
  // low enough to trigger no conclusion of their own.
  PersonLine p;
  p.name = name;
  p.minutes = minutes;
  p.loss_pct = loss;
  p.ping_ms = ping;
  p.jitter_ms = jitter;
  return p;
}

// Joins level and code of the conclusions, as in "warn/user_ping warn/user_jitter", so one string
// comparison covers which ones appear, how serious they are and in what order. An empty list gives
// an empty string.
std::string codes(const std::vector<Conclusion>& list) {
  std::string out;
  for (auto& c : list) out += (out.empty() ? "" : " ") + c.level + "/" + c.code;
  return out;
}

TEST(SummaryConclusions, Table) {
  using server::records::Counts;
  // Cases sit on both sides of the limits. Loss of 2.5 is not enough but 2.95 is; the others must
  // be at 0.94 rather than 0.95 before the connection of one player is blamed. A ping of 200
  // stands out against 79 but not against 90. The CPU ceiling is rounded up, 49.2 to 50 and 0.3 to
  // 1, so that "never went above" stays true.
  struct Case {
    const char* name;
    std::uint32_t minutes;
    std::vector<PersonLine> people;
    std::optional<float> cpu;
    float relay;
    // A kick, or warnings alone, is enough to drop the "quiet" conclusion. With no minutes at all
    // the counts are ignored and "empty" is the sole result.
    Counts counts;
    const char* codes;
    // Text of the first conclusion in the list; the later ones are checked by code alone. Null
    // where no conclusion is expected.
    const char* first_en;
    const char* first_nl;
  } cases[] = {
      {"no rows, even with kicks", 0, {}, 90.0f, 0, {3, 1, 0, 0, 0}, "info/empty",
       "Nobody was online in this period.", "Er was niemand online in deze periode."},
      {"nobody present 3 minutes", 5, {person("A", 2, 9.0f, 300, 50)}, std::nullopt, 0, {}, "good/quiet",
       "A quiet time: no kicks, bans or reports.", "Rustig verlopen: geen kicks, bans of meldingen."},
      {"one lossy alone: short", 5, {person("A", 5, 5.0f)}, std::nullopt, 0, {1, 0, 0, 0, 0}, "warn/user_loss",
       "A had 5% packet loss on average.", "A had gemiddeld 5% pakketverlies."},
      {"two of three lossy", 5, {person("A", 5, 4.0f), person("B", 5, 4.0f), person("C", 5, 0.0f)}, std::nullopt, 0,
       {0, 0, 0, 0, 0}, "bad/all_loss good/quiet",
       "2 of 3 players had packet loss: that points at the server or its internet connection, not at the players.",
       "2 van de 3 spelers hadden pakketverlies: dat ligt aan de server of zijn internetverbinding, niet aan de "
       "spelers."},
      {"one other at 1.2%: short", 5, {person("A", 5, 4.0f), person("B", 5, 0.5f), person("C", 5, 1.2f)},
       std::nullopt, 0, {}, "warn/user_loss good/quiet", "A had 4% packet loss on average.",
       "A had gemiddeld 4% pakketverlies."},
      {"2.95 counts, 0.95 rules out the long form", 5, {person("A", 5, 2.95f), person("B", 5, 0.95f)}, std::nullopt,
       0, {}, "warn/user_loss good/quiet", "A had 3.0% packet loss on average.",
       "A had gemiddeld 3,0% pakketverlies."},
      {"two present, the other not clean", 5, {person("A", 5, 2.5f), person("B", 5, 5.0f)}, std::nullopt, 0, {},
       "warn/user_loss good/quiet", "B had 5% packet loss on average.", "B had gemiddeld 5% pakketverlies."},
      {"two of two lossy", 5, {person("A", 5, 3.0f), person("B", 5, 5.0f)}, std::nullopt, 0, {},
       "bad/all_loss good/quiet", "2 of 2 players had packet loss: that points at the server or its internet "
       "connection, not at the players.",
       "2 van de 2 spelers hadden pakketverlies: dat ligt aan de server of zijn internetverbinding, niet aan de "
       "spelers."},
      {"lossy with clean others", 5, {person("A", 5, 3.5f), person("B", 5, 0.94f), person("C", 5, 0.0f)}, std::nullopt,
       0, {}, "warn/user_loss good/quiet",
       "A had 3.5% packet loss on average and the others did not: that is A's connection, not the server.",
       "A had gemiddeld 3,5% pakketverlies, de rest niet: dat ligt aan de verbinding van A, niet aan de server."},
      {"ping 200 vs 90", 5, {person("A", 5, 0, 200), person("B", 5, 0, 90)}, std::nullopt, 0, {},
       "good/all_good good/quiet", "Everyone had a good connection (average ping 145 ms, little loss).",
       "Iedereen had een goede verbinding (ping gemiddeld 145 ms, weinig verlies)."},
      {"ping 200 vs 79 then jitter", 5, {person("A", 5, 0, 200, 30), person("B", 5, 0, 79)}, std::nullopt, 0, {},
       "warn/user_ping warn/user_jitter good/quiet",
       "A had a high ping (200 ms) and the others did not: distance or A's connection.",
       "A had een hoge ping (200 ms), de rest niet: dat ligt aan de afstand of de verbinding van A."},
      {"jitter alone", 5, {person("A", 5, 0, 20, 30)}, std::nullopt, 0, {}, "warn/user_jitter good/quiet",
       "A's ping varied a lot (jitter 30 ms): that makes speech stutter; often wifi or a busy line on their side.",
       "De ping van A schommelde sterk (jitter 30 ms): dat geeft haperende spraak; vaak wifi of een volle lijn bij "
       "A."},
      {"cpu 49.2", 5, {}, 49.2f, 0, {}, "good/cpu_room good/quiet",
       "The CPU never went above 50%: the server has plenty of room.",
       "De processor kwam nooit boven 50%: de server heeft ruim de ruimte."},
      {"cpu 0.3", 5, {}, 0.3f, 0, {}, "good/cpu_room good/quiet",
       "The CPU never went above 1%: the server has plenty of room.",
       "De processor kwam nooit boven 1%: de server heeft ruim de ruimte."},
      {"cpu 79.6", 5, {}, 79.6f, 0, {}, "info/cpu_busy good/quiet", "The CPU reached 80%: busy, but not at its limit.",
       "De processor kwam op 80%: druk, maar nog niet aan de grens."},
      {"cpu 80", 5, {}, 80.0f, 0, {}, "bad/cpu_high good/quiet",
       "The CPU reached 80% (at 19:00): the server is at its limit. Close heavy programs or use a faster PC.",
       "De processor kwam op 80% (om 19:00): de server zit aan zijn grens. Sluit zware programma's of gebruik een "
       "snellere pc."},
      {"relay 2.5", 5, {}, std::nullopt, 2.5f, {0, 0, 0, 0, 0}, "info/relay good/quiet",
       "2.5% of the play time went through the relay: normal for players who cannot reach the server directly; it "
       "adds a little delay.",
       "2,5% van de speeltijd liep via de relay: normaal voor spelers die niet rechtstreeks bij de server kunnen; het "
       "geeft iets meer vertraging."},
      {"relay 12.5", 5, {}, std::nullopt, 12.5f, {}, "info/relay good/quiet",
       "12% of the play time went through the relay: normal for players who cannot reach the server directly; it "
       "adds a little delay.",
       "12% van de speeltijd liep via de relay: normaal voor spelers die niet rechtstreeks bij de server kunnen; het "
       "geeft iets meer vertraging."},
      {"only automatic warnings", 5, {}, std::nullopt, 0, {0, 0, 0, 4, 4}, "info/ai_acted",
       "The AI stepped in 4 time(s) on its own; see the events.", "De AI trad 4 keer zelf op; zie de gebeurtenissen."},
      {"kicks by hand", 5, {}, std::nullopt, 0, {1, 0, 0, 0, 0}, "", nullptr, nullptr},
  };
  for (auto& c : cases) {
    for (bool nl : {false, true}) {
      Report r;
      r.lang = nl ? "nl" : "en";
      r.minutes = c.minutes;
      r.people = c.people;
      r.perf.cpu_max = c.cpu;
      // With offset 0 this prints as 19:00 in the sentence about a CPU at its limit.
      r.perf.cpu_max_ms = kT0;
      r.perf.relay_pct = c.relay;
      r.counts = c.counts;
      auto list = conclusions(r, 0);
      EXPECT_EQ(codes(list), c.codes) << c.name;
      // The check above does not stop the test when it fails, so an unexpectedly empty list must
      // be caught before its first element is read.
      if (c.first_en && !list.empty()) {
        EXPECT_EQ(list[0].text, nl ? c.first_nl : c.first_en) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace korvan::summary
