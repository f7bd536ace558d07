/*
 * Turns performance samples into compact rows for storage and lists samples and insights for
 * answers. Row::from_sample() shortens a full PerfSample, write_json() makes one text of it, and
 * from_json_slice() reads such a text back. Samples themselves keep the long key names and go out
 * through list_to_json().
 */
#include "korvan/server/records/perf.hpp"

#include <cmath>

#include "korvan/base/unicode.hpp"

namespace korvan::json {
using server::records::PerfSample;
using server::records::PersonSample;
using server::records::Row;
using server::records::Seen;
using server::records::Insight;

// Only code is required; the other keys are dropped at their defaults, so an insight carries just
// the figures that belong to it.
const Record<Insight>& record_of<Insight>::get() {
  constexpr Omit kLeftOut = Omit::if_default;
  static const Field<Insight> fields[] = {
      field<&Insight::code>("code", Need::required),
      field<&Insight::name, kLeftOut>("name", Need::optional),
      field<&Insight::pct, kLeftOut>("pct", Need::optional),
      field<&Insight::only_them, kLeftOut>("only_them", Need::optional),
      field<&Insight::since_ms, kLeftOut>("since_ms", Need::optional),
      field<&Insight::ms, kLeftOut>("ms", Need::optional),
      field<&Insight::people, kLeftOut>("people", Need::optional),
      field<&Insight::ping_ms, kLeftOut>("ping_ms", Need::optional),
      field<&Insight::hour, kLeftOut>("hour", Need::optional),
  };
  static const Record<Insight> rec{"Insight", fields};
  return rec;
}

// The keys are positions instead of names, so their order is the format. It must stay as it is for
// stored rows to keep their meaning, and it matches the order in which from_sample() fills a Seen.
const Record<Seen>& record_of<Seen>::get() {
  static const Field<Seen> fields[] = {
      field<&Seen::name>("0", Need::required),          field<&Seen::fingerprint>("1", Need::required),
      field<&Seen::ping_ms>("2", Need::required),       field<&Seen::loss_permille>("3", Need::required),
      field<&Seen::jitter_ms>("4", Need::required),     field<&Seen::relay>("5", Need::required),
  };
  static const Record<Seen> rec{"Seen", fields, true};
  return rec;
}

const Record<Row>& record_of<Row>::get() {
  static const Field<Row> fields[] = {
      field<&Row::t>("t", Need::required), field<&Row::i>("i", Need::required),
      field<&Row::o>("o", Need::required), field<&Row::c, Omit::if_default>("c", Need::optional),
      field<&Row::m, Omit::if_default>("m", Need::optional), field<&Row::p>("p", Need::required),
  };
  static const Record<Row> rec{"Row", fields};
  return rec;
}

const Record<PersonSample>& record_of<PersonSample>::get() {
  static const Field<PersonSample> fields[] = {
      field<&PersonSample::name>("name", Need::required),
      field<&PersonSample::fingerprint>("fingerprint", Need::required),
      field<&PersonSample::channel>("channel", Need::required),
      field<&PersonSample::ping_ms>("ping_ms", Need::required),
      field<&PersonSample::loss_permille>("loss_permille", Need::required),
      field<&PersonSample::jitter_ms>("jitter_ms", Need::required),
      field<&PersonSample::relay>("relay", Need::required),
      // Only an AI participant carries the key.
      field<&PersonSample::bot, Omit::if_default>("bot", Need::optional),
  };
  static const Record<PersonSample> rec{"PersonSample", fields};
  return rec;
}

const Record<PerfSample>& record_of<PerfSample>::get() {
  static const Field<PerfSample> fields[] = {
      field<&PerfSample::at_ms>("at_ms", Need::required),
      field<&PerfSample::people>("people", Need::required),
      field<&PerfSample::kbps_in>("kbps_in", Need::required),
      field<&PerfSample::kbps_out>("kbps_out", Need::required),
      field<&PerfSample::cpu_pct>("cpu_pct", Need::optional),
      field<&PerfSample::mem_mb>("mem_mb", Need::optional),
  };
  static const Record<PerfSample> rec{"PerfSample", fields};
  return rec;
}
}  // namespace korvan::json

namespace korvan::server::records {

// Rounds to one decimal, with halves going away from zero: 12.34 becomes 123.4, then 123, then
// 12.3, while 0.25 becomes 2.5, then 3, then 0.3.
float round_tenth(float x) {
  float scaled = x * 10.0f;
  return std::round(scaled) / 10.0f;
}

Row Row::from_sample(const PerfSample& s) {
  Row r;
  r.t = s.at_ms;
  r.i = s.kbps_in;
  r.o = s.kbps_out;
  r.m = s.mem_mb;
  // Without a CPU figure, c keeps its default and its key is left out of the stored row.
  if (s.cpu_pct) r.c = round_tenth(*s.cpu_pct);
  for (const auto& p : s.people) {
    // Bots are not stored, so a row can hold fewer people than its sample, or none.
    if (p.bot) continue;
    // Filled by position, so the members of Seen must keep this order. The fingerprint is cut to
    // 16 characters and can't be compared directly with a full one; the channel is not kept, and
    // the relay flag becomes 1 or 0.
    r.p.push_back(Seen{p.name, std::string(take_chars(p.fingerprint, 16)), p.ping_ms, p.loss_permille, p.jitter_ms,
                       static_cast<std::uint8_t>(p.relay ? 1 : 0)});
  }
  return r;
}

std::string Row::write_json() const { return json::compact(json::to_value(*this, Layout::file)); }

expected<Row, server::Error> Row::from_json_slice(std::string_view line) { return read_text_as<Row>(line); }

// Reads a bare list of people, the same shape a row holds under p.
expected<std::vector<Seen>, server::Error> Seen::from_json_slice(std::string_view text) {
  return read_text_as<std::vector<Seen>>(text);
}

Value PerfSample::list_to_json(std::span<const PerfSample> samples) {
  return json::list_value(samples, Layout::answer);
}

Value Insight::to_json() const { return json::to_value(*this, Layout::answer); }

}  // namespace korvan::server::records
