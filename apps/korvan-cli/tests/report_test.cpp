/*
 * Checks the text a measurement ends with, using hand-filled totals, so neither a server nor sound
 * is involved. The tests start with the statistics and go on to the verdict, the full report and
 * the line about who will hear the beeps. Most of them fill a MeasureTotals, pass it to
 * report_text() and look for exact lines, so any change of wording or spacing there has to be made
 * here too.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "report.hpp"

namespace korvan::cli::measure {
namespace {

// Expects text that ends in a line break. For "a\nb\n" the final break is at 3 and the one before
// it at 1, which leaves the single character "b".
std::string last_line(const std::string& text) {
  auto end = text.size() - 1;  // the final line break
  auto start = text.rfind('\n', end - 1);
  return text.substr(start + 1, end - start - 1);
}

TEST(Report, Summary) {
  auto one = summarize({20.4});
  EXPECT_EQ(one.min, 20.4);
  EXPECT_EQ(one.p95, 20.4);
  // Input need not be sorted. With an even count the median is the upper of the two middle values,
  // here 30 and not 25, so it is always a delay that was really measured.
  auto four = summarize({40, 10, 30, 20});
  EXPECT_EQ(four.median, 30);
  EXPECT_EQ(four.p95, 40);
  std::vector<double> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(i);
  auto s = summarize(twenty);
  EXPECT_EQ(s.median, 10);
  // The 95% figure is a measured value too: of 0 to 19 it is the 19th, which is 18. With only four
  // values it is the largest.
  EXPECT_EQ(s.p95, 18);
  // No values give NaN, which the report has to catch before printing.
  EXPECT_TRUE(std::isnan(summarize({}).median));
  EXPECT_EQ(ping_median({3, 1, 4, 2}), 3u);
}

TEST(Report, Verdicts) {
  // The limits are the requirement less 15 ms for the device: 50 - 15 = 35 and 100 - 15 = 85. Both
  // are inclusive, hence the pairs 35.0/35.1 and 85.0/85.1. The last of these prints as 85 because
  // the text rounds, while the comparison does not.
  const std::pair<std::vector<double>, std::string> cases[] = {
      {{20.4}, "  Meets the LAN requirement (NFR-001: \u2264 50 ms mouth-to-ear, including ~15 ms device)."},
      {{35.0}, "  Meets the LAN requirement (NFR-001: \u2264 50 ms mouth-to-ear, including ~15 ms device)."},
      {{35.1}, "  Meets the requirement for internet within the Netherlands (\u2264 100 ms), not the one for LAN (\u2264 50 ms)."},
      {{85.0}, "  Meets the requirement for internet within the Netherlands (\u2264 100 ms), not the one for LAN (\u2264 50 ms)."},
      {{85.1}, "  Too slow: 85 ms + ~15 ms device. See the jitter and loss figures above."},
      {{}, "  No beeps received: voice does not get through. Check firewall and network."},
  };
  for (const auto& [delays, verdict] : cases) {
    MeasureTotals t;
    t.speaker_delays = delays;
    EXPECT_EQ(last_line(report_text(t)), verdict);
  }
}

TEST(Report, WholeText) {
  MeasureTotals t;
  t.beeps_sent = 5;
  t.speaker_delays = {40.2, 41, 39.6, 45, 42};
  t.underruns = 1;
  t.pings = {2, 1};
  t.played = 240;
  t.recovered = 1;
  t.lost = 2;
  t.too_late = 0;
  t.jitter = 161;
  t.lookahead_ms = 6.5;
  // Worked through: the pings 2 and 1 have median 2, half of that is 1.0, and with 6.5 of
  // look-ahead the floor is 7.5. The delays sort to 39.6, 40.2, 41, 42, 45, so the minimum prints
  // as 40 and the 95% figure is the largest.
  EXPECT_EQ(report_text(t),
            "\nResult\n"
            "  Beeps sent/detected:      5/5\n"
            "  Chain delay (ms):         none: no beep stood out from other sound in what the receiver decoded\n"
            "  To the speaker (ms):      min 40  median 41  95% 45  max 45   (underruns: 1)\n"
            "  Floor to the speaker (ms): 7.5 (Opus look-ahead 6.5 + half the ping 1.0)\n"
            "  Ping to server (ms):      median 2\n"
            "  Received: played 240, recovered (FEC) 1, lost 2, too late 0, jitter 10 ms, buffer 2 frames\n"
            "\nConclusion\n"
            "  Meets the requirement for internet within the Netherlands (\u2264 100 ms), not the one for LAN (\u2264 50 "
            "ms).\n");
  // Without pings the whole line disappears instead of showing an empty figure.
  t.pings.clear();
  t.first_contact = "FINGERPRINT";
  const std::string text = report_text(t);
  EXPECT_EQ(text.find("Ping to server"), std::string::npos);
  EXPECT_NE(text.find("trusted on first contact for this run only (FINGERPRINT)"), std::string::npos);
}

// A figure with nothing to count is said in words with why, never as NaN.
TEST(Report, AnEmptyFigureSaysWhy) {
  struct Case {
    std::vector<double> chain, speaker;
    const char* chain_line;
    const char* speaker_line;
  } cases[] = {
      {{}, {},
       "  Chain delay (ms):         none: no beep came out of the receiver's decoder\n",
       "  To the speaker (ms):      none: no beep reached the speaker   (underruns: 0)\n"},
      {{}, {30},
       "  Chain delay (ms):         none: no beep stood out from other sound in what the receiver decoded\n",
       "  To the speaker (ms):      min 30  median 30  95% 30  max 30   (underruns: 0)\n"},
      {{20}, {30},
       "  Chain delay (ms):         min 20  median 20  95% 20  max 20\n",
       "  To the speaker (ms):      min 30  median 30  95% 30  max 30   (underruns: 0)\n"},
  };
  // The reason for a missing chain delay depends on the speaker's figures: if beeps did reach the
  // speaker, the decoder must have produced them, so they merely did not stand out.
  for (const auto& c : cases) {
    MeasureTotals t;
    t.beeps_sent = 5;
    t.chain_delays = c.chain;
    t.speaker_delays = c.speaker;
    const auto text = report_text(t);
    EXPECT_EQ(text.find("NaN"), std::string::npos) << text;
    EXPECT_NE(text.find(c.chain_line), std::string::npos) << text;
    EXPECT_NE(text.find(c.speaker_line), std::string::npos) << text;
  }
}

TEST(Report, TheAudienceIsNamedOrTheEmptyChannelSaysWhoWillHear) {
  EXPECT_EQ(audience_text(1, "Lobby", {"Ann", "Bob"}),
            "Everyone in channel 1 (Lobby) hears the beeps: Ann, Bob. Their speakers reaching a microphone there can "
            "spoil the figures; for a true one measure in a channel nobody else is in.\n");
  EXPECT_EQ(audience_text(2, "Games", {}),
            "Nobody else is in channel 2 (Games) now; whoever comes in hears the beeps, and their speakers reaching a "
            "microphone there can spoil the figures.\n");
}

TEST(Report, BufferFrames) {
  // Jitter counts 16 units to the millisecond: 1280 is 80 ms. The buffer is one frame plus one for
  // every 10 ms begun, so 80 ms gives 9 and 81 ms gives 10. Ten is the ceiling, as the last row
  // shows.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "jitter 0 ms, buffer 1 frames"}, {161, "jitter 10 ms, buffer 2 frames"},
      {1280, "jitter 80 ms, buffer 9 frames"}, {1296, "jitter 81 ms, buffer 10 frames"},
      {100000, "jitter 6250 ms, buffer 10 frames"}};
  for (const auto& [jitter, text] : cases) {
    MeasureTotals t;
    t.jitter = jitter;
    EXPECT_NE(report_text(t).find(text), std::string::npos) << jitter;
  }
}

}  // namespace
}  // namespace korvan::cli::measure
