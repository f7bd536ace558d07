/*
 * Turns recorded rows and log entries into a finished report, in Dutch or English. The build step
 * picks the time window, then fills in people, events, server figures and chart points from what
 * falls inside it. The conclusions are drawn from those figures, and the full text is written last
 * because it quotes the conclusions. The chat message is cut from a finished report and reuses the
 * first line of its text. The helpers at the end translate the fixed English reasons and pass
 * unknown ones through unchanged.
 */
#include "korvan/server/diag/summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace korvan::summary {
namespace {

using server::records::Conclusion;
using server::records::EventLine;
using server::records::PersonLine;
using server::records::Point;
using server::records::Row;

// Thirty minutes. Rows further apart than this belong to different sessions, and a session whose
// last row is younger than this counts as still going.
constexpr std::uint64_t kSessionGapMs = 1'800'000;
constexpr std::uint64_t kEventGraceMs = 60'000;
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::uint32_t clamp_u32(std::uint64_t v) { return v > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(v); }

// Half away from zero, into an unsigned 32-bit count.
std::uint32_t round_u32(float v) {
  float r = std::round(v);
  // Written as a negation so that NaN lands here too, along with zero and negatives; casting those
  // to unsigned would be undefined or wrong.
  if (!(r > 0)) return 0;
  // As a float this constant is 4294967296, so whatever passes the test fits in 32 bits.
  if (r >= 4294967295.0f) return kMaxU32;
  return static_cast<std::uint32_t>(r);
}

// Plain division rounds toward zero, which would put one second before the epoch on day 0; this
// gives -1 / 86400 = -1, the day before.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t local_seconds(std::uint64_t ms, std::int64_t offset_s) {
  return static_cast<std::int64_t>(ms / 1000) + offset_s;
}

std::string two(unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02u", v);
  return b;
}

// Howard Hinnant's days-to-civil conversion.
void civil(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 1 March of year 0, so that a leap day is the last day of its counting year. The
  // division below splits the count into blocks of 146097 days, which is 400 years.
  z += 719468;
  // Taking off 146096 first makes the division round down for negative day counts.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Months are counted from March here, so 10 and 11 are January and February of the next calendar
  // year, hence the extra year below. Day 0 ends up with year 1969, mp 10 and d 1, which becomes 1
  // January 1970.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

// Day and month without the year, taken from the local date and not the UTC one.
std::string date_text(std::uint64_t ms, std::int64_t offset_s) {
  int y;
  unsigned m, d;
  civil(floor_div(local_seconds(ms, offset_s), 86400), y, m, d);
  return two(d) + "-" + two(m);
}

// Leftover seconds are dropped: 5'400'000 ms gives "1h 30m" and 59'999 ms gives "0m".
std::string duration_text(std::uint64_t d, bool dutch) {
  if (d >= 3'600'000)
    return std::to_string(d / 3'600'000) + (dutch ? "u " : "h ") + std::to_string((d / 60'000) % 60) + "m";
  return std::to_string(d / 60'000) + "m";
}

std::string fixed(double v, int decimals, bool dutch) {
  char b[64];
  // printf rounds the exact binary value to nearest, ties to even.
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  std::string s = b;
  if (dutch) std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

// One pass over the template, so a value that holds a brace group stays as it is.
std::string fill(std::string_view tmpl, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out;
  std::size_t at = 0;
  while (at < tmpl.size()) {
    bool done = false;
    if (tmpl[at] == '{') {
      for (auto& [key, value] : values) {
        // The keys include their closing brace, so one key cannot match the start of a longer one.
        // A brace that starts no known key is copied like any other character.
        if (tmpl.substr(at).starts_with(key)) {
          out += value;
          at += key.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += tmpl[at++];
  }
  return out;
}

// Running sums for one person over the chosen rows, divided by the sample count afterwards. The
// sums are 64-bit so that long periods do not overflow; loss is in permille.
struct Tally {
  std::string fingerprint;
  std::string name;
  std::uint64_t first = 0, last = 0, samples = 0;
  std::uint64_t ping = 0, loss = 0, jitter = 0;
  std::uint32_t worst = 0;
  std::uint64_t relay = 0;
};

// The result points into the given value and lives no longer than it. A detail that is no object,
// a missing key and a value that is no string all give null.
const std::string* text_at(const json::Value& detail, std::string_view key) {
  if (!detail.is_object()) return nullptr;
  auto* v = detail.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

// Empty text means the session period; unknown words give nullopt, so the caller can tell them
// from a default.
std::optional<Period> parse_period(std::string_view text) {
  if (text.empty() || text == "session") return Period::session;
  if (text == "today") return Period::today;
  if (text == "day" || text == "24h") return Period::day;
  return std::nullopt;
}

// Splits the rows into runs, returned as half-open index pairs. Times 0, 60'000, 1'860'000 and
// 3'660'001 give {0, 3} and {3, 4}: a gap of exactly thirty minutes still joins, one millisecond
// more splits.
std::vector<std::pair<std::size_t, std::size_t>> sessions(const std::vector<Row>& rows) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A clock that stepped back counts as no gap; the unsigned subtraction would otherwise wrap to
    // a huge one and split the run.
    std::uint64_t gap = i == 0 || rows[i].t < rows[i - 1].t ? 0 : rows[i].t - rows[i - 1].t;
    if (i == 0 || gap > kSessionGapMs)
      out.push_back({i, i + 1});
    else
      out.back().second = i + 1;
  }
  return out;
}

// One decimal for small broken numbers, none for whole ones or from 10 up: 3 gives "3", 2.5 gives
// "2.5" or "2,5", and 12.5 gives "12".
std::string number_text(float v, bool dutch) {
  bool whole = std::isfinite(v) && v == std::trunc(v);
  return fixed(v, (v >= 10.0f || whole || !std::isfinite(v)) ? 0 : 1, dutch);
}

std::string mbit_text(std::uint32_t kbps, bool dutch) {
  float mbit = static_cast<float>(kbps) / 1000.0f;
  return fixed(mbit, 1, dutch);
}

std::string clock_text(std::uint64_t ms, std::int64_t offset_s) {
  std::int64_t s = local_seconds(ms, offset_s);
  // The second modulo lifts a negative remainder into the day: -3600 becomes 82800, shown as
  // 23:00.
  std::int64_t day = ((s % 86400) + 86400) % 86400;
  return two(static_cast<unsigned>(day / 3600)) + ":" + two(static_cast<unsigned>((day / 60) % 60));
}

// Translates the fixed words in an actor text that starts with "AI " and leaves other texts alone.
// "AI A for B" becomes "AI A voor B"; the automatic form has its reason translated as well.
std::string who_nl(std::string_view who) {
  if (who.size() < 4 || !who.starts_with("AI ")) return std::string(who);
  std::string_view rest = who.substr(3);
  constexpr std::string_view kAuto = " (automatic: ";
  if (who.ends_with(")")) {
    // The closing bracket is cut off so that the reason can be matched as a whole; it is put back
    // after translation.
    std::string_view inner = rest.substr(0, rest.size() - 1);
    if (auto at = inner.find(kAuto); at != std::string_view::npos) {
      return "AI " + std::string(inner.substr(0, at)) + " (automatisch: " +
             steward::reason_nl(inner.substr(at + kAuto.size())) + ")";
    }
  }
  if (auto at = rest.find(" for "); at != std::string_view::npos)
    return "AI " + std::string(rest.substr(0, at)) + " voor " + std::string(rest.substr(at + 5));
  return std::string(who);
}

// Reads the people, counts and server figures of the report, so those must be filled in first. The
// order of the blocks is the order in which the lines appear in the text. An empty period gives
// one line and no judgement of the server.
std::vector<Conclusion> conclusions(const Report& r, std::int64_t offset_s) {
  bool nl = r.lang == "nl";
  std::vector<Conclusion> out;
  auto add = [&](const char* level, const char* code, std::string text) {
    out.push_back({level, code, std::move(text)});
  };
  if (r.minutes == 0) {
    add("info", "empty", nl ? "Er was niemand online in deze periode." : "Nobody was online in this period.");
    return out;
  }
  std::vector<const PersonLine*> present;
  for (auto& p : r.people)
    if (p.minutes >= 3) present.push_back(&p);
  const std::size_t P = present.size();
  // Percent to whole permille, so the limits below compare integers: 2.96% becomes 30 and counts
  // as lossy.
  auto loss10 = [](const PersonLine& p) { return round_u32(10.0f * p.loss_pct); };
  auto others_all = [&](const PersonLine& p, auto pred) {
    for (auto* o : present)
      if (o->name != p.name && !pred(*o)) return false;
    return true;
  };
  bool problem = false;

  std::vector<const PersonLine*> lossy;
  for (auto* p : present)
    if (loss10(*p) >= 30) lossy.push_back(p);
  // Two thirds or more, without fractions: 2 of 3 passes with 6 >= 6, while 2 of 4 fails with 6 >=
  // 8. A lone player never gets here, as one person cannot show that the server is at fault.
  if (P >= 2 && 3 * lossy.size() >= 2 * P) {
    auto count = std::to_string(lossy.size()), total = std::to_string(P);
    add("bad", "all_loss",
        fill(nl ? "{count} van de {total} spelers hadden pakketverlies: dat ligt aan de server of zijn "
                  "internetverbinding, niet aan de spelers."
                : "{count} of {total} players had packet loss: that points at the server or its internet "
                  "connection, not at the players.",
             {{"{count}", count}, {"{total}", total}}));
    problem = true;
  } else {
    for (auto* p : lossy) {
      // The blame is only spoken out when the others are at 0.9% or less; with someone in between,
      // the bare figure is given. Without P >= 2 the comparison would hold for a lone player,
      // having nobody to check.
      bool long_form = P >= 2 && others_all(*p, [&](const PersonLine& o) { return loss10(o) <= 9; });
      std::string_view t;
      if (nl)
        t = long_form ? "{name} had gemiddeld {loss}% pakketverlies, de rest niet: dat ligt aan de verbinding van "
                        "{name}, niet aan de server."
                      : "{name} had gemiddeld {loss}% pakketverlies.";
      else
        t = long_form ? "{name} had {loss}% packet loss on average and the others did not: that is {name}'s "
                        "connection, not the server."
                      : "{name} had {loss}% packet loss on average.";
      add("warn", "user_loss", fill(t, {{"{name}", p->name}, {"{loss}", number_text(p->loss_pct, nl)}}));
      problem = true;
    }
  }

  for (auto* p : present) {
    // Others between 80 and 149 ms block this line, as the high ping is then not clearly one
    // person's own.
    if (P >= 2 && p->ping_ms >= 150 && others_all(*p, [](const PersonLine& o) { return o.ping_ms < 80; })) {
      add("warn", "user_ping",
          fill(nl ? "{name} had een hoge ping ({ping} ms), de rest niet: dat ligt aan de afstand of de verbinding "
                    "van {name}."
                  : "{name} had a high ping ({ping} ms) and the others did not: distance or {name}'s connection.",
               {{"{name}", p->name}, {"{ping}", std::to_string(p->ping_ms)}}));
      problem = true;
    }
    // Judged without looking at the others, so one person can get a loss, a ping and a jitter line
    // together.
    if (p->jitter_ms >= 30) {
      add("warn", "user_jitter",
          fill(nl ? "De ping van {name} schommelde sterk (jitter {jitter} ms): dat geeft haperende spraak; vaak "
                    "wifi of een volle lijn bij {name}."
                  : "{name}'s ping varied a lot (jitter {jitter} ms): that makes speech stutter; often wifi or a "
                    "busy line on their side.",
               {{"{name}", p->name}, {"{jitter}", std::to_string(p->jitter_ms)}}));
      problem = true;
    }
  }

  // The flag covers connection trouble, not the processor, so this line can stand next to a bad
  // CPU line. P is 0 when nobody stayed three minutes; testing it also guards the division.
  if (P > 0 && !problem) {
    std::uint64_t sum = 0;
    for (auto* p : present) sum += p->ping_ms;
    add("good", "all_good",
        fill(nl ? "Iedereen had een goede verbinding (ping gemiddeld {ping} ms, weinig verlies)."
                : "Everyone had a good connection (average ping {ping} ms, little loss).",
             {{"{ping}", std::to_string(sum / P)}}));
  }

  if (r.perf.cpu_max) {
    float cpu = *r.perf.cpu_max;
    if (cpu >= 80.0f) {
      add("bad", "cpu_high",
          fill(nl ? "De processor kwam op {cpu}% (om {time}): de server zit aan zijn grens. Sluit zware programma's "
                    "of gebruik een snellere pc."
                  : "The CPU reached {cpu}% (at {time}): the server is at its limit. Close heavy programs or use a "
                    "faster PC.",
               {{"{cpu}", std::to_string(round_u32(cpu))}, {"{time}", clock_text(r.perf.cpu_max_ms, offset_s)}}));
    } else if (cpu < 50.0f) {
      // Rounded up so that "never above" stays true: a peak of 41.2 is reported as 42. An idle 0
      // becomes 1.
      std::uint32_t up = std::max<std::uint32_t>(1, round_u32(std::ceil(cpu)));
      add("good", "cpu_room",
          fill(nl ? "De processor kwam nooit boven {cpu}%: de server heeft ruim de ruimte."
                  : "The CPU never went above {cpu}%: the server has plenty of room.",
               {{"{cpu}", std::to_string(up)}}));
    } else {
      add("info", "cpu_busy",
          fill(nl ? "De processor kwam op {cpu}%: druk, maar nog niet aan de grens."
                  : "The CPU reached {cpu}%: busy, but not at its limit.",
               {{"{cpu}", std::to_string(round_u32(cpu))}}));
    }
  }

  if (r.perf.relay_pct > 0) {
    add("info", "relay",
        fill(nl ? "{pct}% van de speeltijd liep via de relay: normaal voor spelers die niet rechtstreeks bij de "
                  "server kunnen; het geeft iets meer vertraging."
                : "{pct}% of the play time went through the relay: normal for players who cannot reach the server "
                  "directly; it adds a little delay.",
             {{"{pct}", number_text(r.perf.relay_pct, nl)}}));
  }

  const auto& c = r.counts;
  // Widened to 64 bits so that large counts cannot wrap around to a sum of zero. When there were
  // events but none was automatic, neither line is added.
  if (std::uint64_t{c.kicks} + c.bans + c.reports + c.warnings == 0) {
    add("good", "quiet", nl ? "Rustig verlopen: geen kicks, bans of meldingen." : "A quiet time: no kicks, bans or reports.");
  } else if (c.automatic > 0) {
    add("info", "ai_acted",
        fill(nl ? "De AI trad {n} keer zelf op; zie de gebeurtenissen." : "The AI stepped in {n} time(s) on its own; see the events.",
             {{"{n}", std::to_string(c.automatic)}}));
  }
  return out;
}

// Writes the whole report as plain text. It lists the conclusions already stored in the report, so
// they must be drawn before this runs.
std::string compose_text(const Report& r, std::int64_t offset_s) {
  bool nl = r.lang == "nl";
  std::string label;
  switch (r.period) {
    case Period::session:
      label = r.ongoing ? (nl ? "avond (nog bezig)" : "session (still going)") : (nl ? "avond" : "session");
      break;
    case Period::today: label = nl ? "vandaag" : "today"; break;
    case Period::day: label = nl ? "laatste 24 uur" : "last 24 hours"; break;
  }
  // An end before the start gives a length of zero instead of a wrapped one.
  std::uint64_t span = r.to_ms > r.from_ms ? r.to_ms - r.from_ms : 0;
  // This heading has to stay a single line, because the chat message takes everything up to the
  // first line break as its own heading.
  std::string out = std::string(nl ? "Rapport " : "Report ") + r.server + " \u2013 " + label + ", " +
                    date_text(r.from_ms, offset_s) + (nl ? " van " : " from ") + clock_text(r.from_ms, offset_s) +
                    "\u2013" + clock_text(r.to_ms, offset_s) + " (" + duration_text(span, nl) + ")\n";
  if (r.minutes == 0) return out + (nl ? "Er was niemand online.\n" : "Nobody was online.\n");

  out += fill(nl ? "\nSpelers: {count} (meeste tegelijk: {peak} om {time})\n"
                 : "\nPlayers: {count} (most at once: {peak} at {time})\n",
              {{"{count}", std::to_string(r.people.size())},
               {"{peak}", std::to_string(r.peak)},
               {"{time}", clock_text(r.peak_ms, offset_s)}});
  for (auto& p : r.people) {
    out += "- " + p.name + " " + clock_text(p.first_ms, offset_s) + "\u2013" + clock_text(p.last_ms, offset_s) +
           " \u00b7 ping " + std::to_string(p.ping_ms) + " ms \u00b7 " + (nl ? "verlies " : "loss ") +
           number_text(p.loss_pct, nl) + "%";
    // Shown from the same limit that brings the jitter conclusion, so for someone present long
    // enough the two appear together.
    if (p.jitter_ms >= 30) out += " \u00b7 jitter " + std::to_string(p.jitter_ms) + " ms";
    if (p.relay) out += " \u00b7 relay";
    out += "\n";
  }
  const auto& c = r.counts;
  out += fill(nl ? "\nGebeurtenissen: {kicks} kick(s), {bans} ban(s), {reports} melding(en), {warnings} "
                   "waarschuwing(en)\n"
                 : "\nEvents: {kicks} kick(s), {bans} ban(s), {reports} report(s), {warnings} warning(s)\n",
              {{"{kicks}", std::to_string(c.kicks)},
               {"{bans}", std::to_string(c.bans)},
               {"{reports}", std::to_string(c.reports)},
               {"{warnings}", std::to_string(c.warnings)}});
  for (auto& e : r.events) {
    std::string kind;
    if (e.kind == "ban")
      kind = "Ban";
    else if (e.kind == "kick")
      kind = "Kick";
    else if (e.kind == "report")
      kind = nl ? "Melding" : "Report";
    else
      kind = nl ? "Waarschuwing" : "Warning";
    out += "- " + clock_text(e.at_ms, offset_s) + " " + kind + " " + e.name + " (" + e.by + ")" +
           (e.reason.empty() ? std::string() : ": " + e.reason) + "\n";
  }
  const char* avg = nl ? "gem." : "avg";
  const auto& pf = r.perf;
  // Shown as "CPU ?" unless both figures are known; a missing memory figure is left out
  // altogether.
  std::string cpu = pf.cpu_avg && pf.cpu_max ? std::string("CPU ") + avg + " " + number_text(*pf.cpu_avg, nl) +
                                                   "%, max " + number_text(*pf.cpu_max, nl) + "%"
                                             : std::string("CPU ?");
  std::string memory =
      pf.mem_max_mb ? std::string(" \u00b7 ") + (nl ? "geheugen" : "memory") + " max " + std::to_string(*pf.mem_max_mb) + " MB"
                    : std::string();
  out += std::string("\n") + (nl ? "Prestaties" : "Performance") + ": " + cpu + memory + " \u00b7 " +
         (nl ? "uit " : "out ") + avg + " " + mbit_text(pf.out_avg, nl) + " Mbit/s, max " + mbit_text(pf.out_max, nl) +
         " \u00b7 in " + avg + " " + mbit_text(pf.in_avg, nl) + " Mbit/s, max " + mbit_text(pf.in_max, nl) +
         " \u00b7 relay " + number_text(pf.relay_pct, nl) + "%\n";
  out += nl ? "\nConclusies:\n" : "\nConclusions:\n";
  for (auto& k : r.conclusions) out += "- " + k.text + "\n";
  return out;
}

std::string chat_text(const Report& r, std::int64_t offset_s) {
  bool nl = r.lang == "nl";
  std::string_view first = r.text;
  // Takes the first line of the stored text, also when it ends in a carriage return. Text without
  // a line break is used whole.
  if (auto at = first.find('\n'); at != std::string_view::npos) {
    first = first.substr(0, at);
    if (first.ends_with('\r')) first.remove_suffix(1);
  }
  std::string out = std::string(first) + "\n";
  // Skipped for an empty period, where the peak has no meaningful time; the conclusion lines still
  // follow.
  if (r.minutes != 0) {
    out += fill(nl ? "{count} spelers, meeste tegelijk {peak} om {time}. {kicks} kick(s), {bans} ban(s), {reports} "
                     "melding(en).\n"
                   : "{count} players, most at once {peak} at {time}. {kicks} kick(s), {bans} ban(s), {reports} "
                     "report(s).\n",
                {{"{count}", std::to_string(r.people.size())},
                 {"{peak}", std::to_string(r.peak)},
                 {"{time}", clock_text(r.peak_ms, offset_s)},
                 {"{kicks}", std::to_string(r.counts.kicks)},
                 {"{bans}", std::to_string(r.counts.bans)},
                 {"{reports}", std::to_string(r.counts.reports)}});
  }
  for (auto& k : r.conclusions) out += "- " + k.text + "\n";
  out += nl ? "Het hele rapport staat in de Boss Room onder Rapporten."
            : "The full report is in the Boss Room under Reports.";
  return out;
}

Report build(Period period, const ReportInput& in) {
  const std::uint64_t now = in.now_ms;
  std::uint64_t from = 0, to = now;
  bool ongoing = false;
  switch (period) {
    // The test keeps the subtraction from wrapping when the clock reads less than a day.
    case Period::day: from = now > 86'400'000 ? now - 86'400'000 : 0; break;
    case Period::today: {
      auto now_s = static_cast<std::int64_t>(now / 1000);
      // Finds local midnight by taking off the seconds since then. At 90'000 s with an offset of
      // 3600, 93'600 % 86'400 = 7200 have passed, so the period starts at 82'800 s.
      std::int64_t local = ((now_s + in.offset_s) % 86400 + 86400) % 86400;
      std::int64_t start = now_s - local;
      from = start > 0 ? static_cast<std::uint64_t>(start) * 1000 : 0;
      break;
    }
    case Period::session: {
      // Takes the last run only. Its end is its last row and not the present moment, even when the
      // session is still going.
      auto runs = sessions(in.rows);
      if (runs.empty()) {
        from = to = now;
      } else {
        from = in.rows[runs.back().first].t;
        to = in.rows[runs.back().second - 1].t;
        std::uint64_t since = now > to ? now - to : 0;
        ongoing = since < kSessionGapMs;
      }
      break;
    }
  }

  Report r;
  r.period = period;
  r.server = in.server_name;
  r.lang = in.dutch ? "nl" : "en";
  r.from_ms = from;
  r.to_ms = to;
  r.made_ms = now;
  r.ongoing = ongoing;

  std::vector<const Row*> rows;
  // A clock that stepped back inside a run can leave its last row earlier than its first; the
  // window then still reaches the first.
  std::uint64_t upper = std::max(from, to);
  for (auto& row : in.rows)
    if (row.t >= from && row.t <= upper) rows.push_back(&row);
  // One row stands for one minute, here and in the minutes per person.
  r.minutes = clamp_u32(rows.size());

  // People, by fingerprint in order of first appearance.
  std::vector<Tally> tallies;
  for (auto* row : rows) {
    for (auto& seen : row->p) {
      auto it = std::find_if(tallies.begin(), tallies.end(), [&](const Tally& t) { return t.fingerprint == seen.fingerprint; });
      if (it == tallies.end()) {
        tallies.push_back({seen.fingerprint, {}, row->t, row->t});
        it = std::prev(tallies.end());
      }
      // The latest name wins, so someone who changed names stays one person under the newest one.
      it->name = seen.name;
      it->last = row->t;
      ++it->samples;
      it->ping += seen.ping_ms;
      it->loss += seen.loss_permille;
      it->jitter += seen.jitter_ms;
      it->worst = std::max(it->worst, seen.loss_permille);
      if (seen.relay != 0) ++it->relay;
    }
  }
  std::uint64_t relay_minutes = 0, person_minutes = 0;
  for (auto& t : tallies) {
    std::uint64_t n = std::max<std::uint64_t>(1, t.samples);
    PersonLine p;
    p.name = t.name;
    p.first_ms = t.first;
    p.last_ms = t.last;
    p.minutes = clamp_u32(t.samples);
    p.ping_ms = clamp_u32(t.ping / n);
    p.jitter_ms = clamp_u32(t.jitter / n);
    // Ten times the permille is hundredths of a percent, which keeps two decimals: a sum of 100
    // over 3 samples gives 1000 / 3 = 333, so 3.33%.
    p.loss_pct = static_cast<float>(clamp_u32((10 * t.loss) / n)) / 100.0f;
    p.worst_loss_pct = static_cast<float>(t.worst) / 10.0f;
    p.relay = t.relay > 0;
    relay_minutes += t.relay;
    person_minutes += p.minutes;
    r.people.push_back(std::move(p));
  }
  // Stable, so people who were first seen in the same row keep their order of appearance.
  std::stable_sort(r.people.begin(), r.people.end(),
                   [](const PersonLine& a, const PersonLine& b) { return a.first_ms < b.first_ms; });

  for (auto* row : rows) {
    auto n = clamp_u32(row->p.size());
    // Strictly greater, so the time shown is the first moment the peak was reached.
    if (n > r.peak) {
      r.peak = n;
      r.peak_ms = row->t;
    }
  }

  // A running session ends at its last row, so events after that row are taken up to the present.
  // The extra minute added below also catches events shortly after the end.
  std::uint64_t end = ongoing ? now : to;
  std::uint64_t last_event = std::max(from, end) + kEventGraceMs;
  for (auto& e : in.entries) {
    // The start is exclusive and the end inclusive: an event at exactly the start is left out.
    if (e.at_ms <= from || e.at_ms > last_event) continue;
    const char* kind;
    const char* reason_key = "reason";
    // Set by the branches to the matching count, so an action that is not reported leaves the loop
    // before anything is counted.
    std::uint32_t* counter;
    if (e.action == "user.kick") {
      kind = "kick", counter = &r.counts.kicks;
    } else if (e.action == "user.ban") {
      kind = "ban", counter = &r.counts.bans;
    } else if (e.action == "ai.warn") {
      kind = "warn", counter = &r.counts.warnings;
    } else if (e.action == "ai.report") {
      kind = "report", counter = &r.counts.reports, reason_key = "what";
    } else {
      continue;
    }
    ++*counter;
    EventLine line;
    line.at_ms = e.at_ms;
    line.kind = kind;
    if (auto* name = text_at(e.detail, "name")) line.name = *name;
    if (auto* reason = text_at(e.detail, reason_key)) line.reason = *reason;
    // Looked up in the original actor text, because the Dutch translation changes the very word
    // searched for.
    line.auto_ = e.who.find("(automatic") != std::string::npos;
    if (line.auto_) ++r.counts.automatic;
    line.by = in.dutch ? who_nl(e.who) : e.who;
    if (in.dutch) line.reason = steward::reason_nl(line.reason);
    r.events.push_back(std::move(line));
  }

  // Server figures.
  float cpu_sum = 0;
  std::uint32_t cpu_count = 0;
  std::uint64_t in_sum = 0, out_sum = 0;
  for (auto* row : rows) {
    if (row->c) {
      cpu_sum += *row->c;
      ++cpu_count;
      // A strict comparison keeps the time of the first peak when the same value returns later.
      if (!r.perf.cpu_max || *row->c > *r.perf.cpu_max) {
        r.perf.cpu_max = *row->c;
        r.perf.cpu_max_ms = row->t;
      }
    }
    if (row->m && (!r.perf.mem_max_mb || *row->m > *r.perf.mem_max_mb)) r.perf.mem_max_mb = *row->m;
    in_sum += row->i;
    out_sum += row->o;
    r.perf.in_max = std::max(r.perf.in_max, row->i);
    r.perf.out_max = std::max(r.perf.out_max, row->o);
  }
  // Divided by the rows that carry a CPU figure, so rows without one do not pull the average down.
  // Without any, it stays unset.
  if (cpu_count > 0) r.perf.cpu_avg = server::records::round_tenth(cpu_sum / static_cast<float>(cpu_count));
  if (!rows.empty()) {
    r.perf.in_avg = clamp_u32(in_sum / rows.size());
    r.perf.out_avg = clamp_u32(out_sum / rows.size());
  }
  if (person_minutes > 0)
    r.perf.relay_pct =
        std::round(1000.0f * static_cast<float>(relay_minutes) / static_cast<float>(person_minutes)) / 10.0f;

  // The chart: at most 120 points.
  std::size_t step = std::max<std::size_t>(1, (rows.size() + 119) / 120);
  for (std::size_t at = 0; at < rows.size(); at += step) {
    Point pt;
    pt.t = rows[at]->t;
    // A point keeps the highest values of its group instead of averages, so a short spike stays
    // visible in a long chart. The last group may be shorter.
    for (std::size_t k = at; k < std::min(rows.size(), at + step); ++k) {
      auto* row = rows[k];
      pt.n = std::max(pt.n, clamp_u32(row->p.size()));
      if (row->c && (!pt.cpu || *row->c > *pt.cpu)) pt.cpu = *row->c;
      for (auto& seen : row->p) pt.loss = std::max(pt.loss, seen.loss_permille);
    }
    r.series.push_back(pt);
  }

  // These two come last and in this order: the conclusions need the figures above, and the text
  // needs the conclusions.
  r.conclusions = conclusions(r, in.offset_s);
  r.text = compose_text(r, in.offset_s);
  return r;
}

}  // namespace korvan::summary

namespace korvan::steward {

// Matches the whole text; nullopt tells the caller to try its other translations.
std::optional<std::string> spam_reason_nl(std::string_view reason) {
  static constexpr std::pair<std::string_view, std::string_view> kSpam[] = {
      {"too many messages", "te veel berichten"},
      {"the same message again and again", "steeds hetzelfde bericht"},
      {"many links", "veel links"},
      {"many pictures", "veel plaatjes"},
      {"many mentions", "veel vermeldingen"},
  };
  for (auto& [en, nl] : kSpam)
    if (reason == en) return std::string(nl);
  return std::nullopt;
}

std::string reason_nl(std::string_view reason) {
  // An unknown reason behind the prefix falls through to the end and comes back unchanged, prefix
  // included.
  if (reason.starts_with("spam: "))
    if (auto nl = spam_reason_nl(reason.substr(6))) return "spam: " + *nl;
  if (auto nl = spam_reason_nl(reason)) return *nl;
  if (reason == "name looks like a link or advert") return "de naam lijkt op een link of reclame";
  if (reason == "kicked in the last 24 hours") return "vandaag al gekickt";
  // Only the fixed words are translated; what follows the prefix is copied as it stands.
  if (reason.starts_with("report by ")) return "melding van " + std::string(reason.substr(10));
  if (reason == "doorman") return "portier";
  return std::string(reason);
}

}  // namespace korvan::steward
