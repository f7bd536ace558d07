/*
 * Turns the raw totals of a measurement into the text a user reads. Unsorted delay lists are
 * reduced to four figures each by summarize, and report_text lays these out with the ping, buffer
 * and loss numbers before it gives a verdict based on the speaker delays. The text is built as a
 * string, apart from the printing, so it can be checked without capturing output. audience_text
 * stands apart from this and words the notice about who will hear the beeps.
 */
#include "report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "korvan/media/jitter_buffer.hpp"

namespace korvan::cli::measure {

namespace {

// Nearest-rank position of quantile q in a sorted list of n values, without interpolation, so each
// figure shown is a delay that was really measured. n must be at least 1, since n - 1 would wrap
// around at 0. For n = 4 and q = 0.5, 1.5 rounds to 2, the upper middle value. For n = 20 and q =
// 0.95, 18.05 gives 18, one below the largest, while for n = 10, 8.55 gives 9, the maximum itself.
std::size_t index_of(std::size_t n, double q) {
  const double r = std::round(static_cast<double>(n - 1) * q);  // halves away from zero
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(n - 1)) return n - 1;
  return static_cast<std::size_t>(r);
}

// A whole number of milliseconds.
std::string ms(double v) { return fmt::format("{:.0f}", v); }

}  // namespace

// Takes its list by value because it sorts it, which leaves the detection order in the totals
// untouched. The early return for an empty list also keeps index_of from being called with n = 0.
Summary summarize(std::vector<double> v) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (v.empty()) return {nan, nan, nan, nan};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {v[0], v[index_of(n, 0.5)], v[index_of(n, 0.95)], v[n - 1]};
}

std::uint64_t ping_median(std::vector<std::uint64_t> pings) {
  std::sort(pings.begin(), pings.end());
  return pings[pings.size() / 2];
}

std::string report_text(const MeasureTotals& t) {
  const Summary chain = summarize(t.chain_delays);
  const Summary speaker = summarize(t.speaker_delays);
  // Whole milliseconds, rounded down: a jitter of 40 sixteenths is 2.5 ms and shows as 2. The
  // buffer depth on the next line is worked out from the unrounded value.
  const std::uint32_t jitter_ms = t.jitter / 16;
  const std::uint32_t frames = media::JitterBuffer::target_depth(t.jitter);
  std::string out = "\nResult\n";
  out += fmt::format("  Beeps sent/detected:      {}/{}\n", t.beeps_sent, t.speaker_delays.size());
  // A figure with nothing to count says why instead of printing NaN.
  if (t.chain_delays.empty())
    out += fmt::format("  Chain delay (ms):         none: {}\n",
                       t.speaker_delays.empty() ? "no beep came out of the receiver's decoder"
                                                : "no beep stood out from other sound in what the receiver decoded");
  else
    out += fmt::format("  Chain delay (ms):         min {}  median {}  95% {}  max {}\n", ms(chain.min),
                       ms(chain.median), ms(chain.p95), ms(chain.max));
  if (t.speaker_delays.empty())
    out += fmt::format("  To the speaker (ms):      none: no beep reached the speaker   (underruns: {})\n", t.underruns);
  else
    out += fmt::format("  To the speaker (ms):      min {}  median {}  95% {}  max {}   (underruns: {})\n",
                       ms(speaker.min), ms(speaker.median), ms(speaker.p95), ms(speaker.max), t.underruns);
  // No beep can reach the speaker sooner than the codec's look-ahead and
  // the way to the server and back to the other connection.
  const double half_ping = t.pings.empty() ? 0.0 : static_cast<double>(ping_median(t.pings)) / 2;
  // The median ping is halved as a double, so an odd one keeps its half: a look-ahead of 6.5 and a
  // ping of 21 give 6.5 + 10.5 = 17.0. Without pings the floor is the look-ahead alone.
  out += fmt::format("  Floor to the speaker (ms): {:.1f} (Opus look-ahead {:.1f} + half the ping {:.1f})\n",
                     t.lookahead_ms + half_ping, t.lookahead_ms, half_ping);
  if (!t.pings.empty()) out += fmt::format("  Ping to server (ms):      median {}\n", ping_median(t.pings));
  out += fmt::format("  Received: played {}, recovered (FEC) {}, lost {}, too late {}, jitter {} ms, buffer {} frames\n",
                     t.played, t.recovered, t.lost, t.too_late, jitter_ms, frames);
  if (t.first_contact)
    out += fmt::format("  Server key: trusted on first contact for this run only ({}), not remembered\n",
                       *t.first_contact);
  out += "\nConclusion\n";
  if (t.speaker_delays.empty()) {
    out += "  No beeps received: voice does not get through. Check firewall and network.\n";
  } else {
    // The verdict rests on the 95% figure and not the maximum, so in a long run a rare outlier
    // doesn't decide it. Both limits are inclusive: 35 ms plus the 15 ms allowance is 50 and still
    // meets the LAN limit. The sum is compared before any rounding for display.
    const double total = speaker.p95 + kDeviceAllowanceMs;
    if (total <= kLanLimitMs)
      out += fmt::format("  Meets the LAN requirement (NFR-001: \u2264 50 ms mouth-to-ear, including ~{} ms device).\n",
                         ms(kDeviceAllowanceMs));
    else if (total <= kInternetLimitMs)
      out += "  Meets the requirement for internet within the Netherlands (\u2264 100 ms), not the one for LAN (\u2264 50 ms).\n";
    else
      out += fmt::format("  Too slow: {} ms + ~{} ms device. See the jitter and loss figures above.\n", ms(speaker.p95),
                         ms(kDeviceAllowanceMs));
  }
  return out;
}

std::string audience_text(std::uint32_t channel, std::string_view name, const std::vector<std::string>& others) {
  const std::string where = fmt::format("channel {} ({})", channel, name);
  if (others.empty())
    return fmt::format("Nobody else is in {} now; whoever comes in hears the beeps, and their speakers reaching a "
                       "microphone there can spoil the figures.\n",
                       where);
  return fmt::format("Everyone in {} hears the beeps: {}. Their speakers reaching a microphone there can spoil the "
                     "figures; for a true one measure in a channel nobody else is in.\n",
                     where, fmt::join(others, ", "));
}

void report(const MeasureTotals& totals) {
  const std::string text = report_text(totals);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace korvan::cli::measure
