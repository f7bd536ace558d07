#include "korvan/server/records/perf.hpp"

#include <cmath>

#include "korvan/base/unicode.hpp"

namespace korvan::json {
template <>
struct record_of<server::records::Seen> {
  static const Record<server::records::Seen>& get() {
    using server::records::Seen;
    static const Field<Seen> fields[] = {
        field<&Seen::name>("0", Need::required),          field<&Seen::fingerprint>("1", Need::required),
        field<&Seen::ping_ms>("2", Need::required),       field<&Seen::loss_permille>("3", Need::required),
        field<&Seen::jitter_ms>("4", Need::required),     field<&Seen::relay>("5", Need::required),
    };
    static const Record<Seen> rec{"Seen", fields, true};
    return rec;
  }
};

template <>
struct record_of<server::records::Row> {
  static const Record<server::records::Row>& get() {
    using server::records::Row;
    static const Field<Row> fields[] = {
        field<&Row::t>("t", Need::required), field<&Row::i>("i", Need::required),
        field<&Row::o>("o", Need::required), field<&Row::c>("c", Need::optional),
        field<&Row::m>("m", Need::optional), field<&Row::p>("p", Need::required),
    };
    static const Record<Row> rec{"Row", fields};
    return rec;
  }
};
}  // namespace korvan::json

namespace korvan::server::records {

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
  if (s.cpu_pct) r.c = round_tenth(*s.cpu_pct);
  for (const auto& p : s.people) {
    if (p.bot) continue;
    r.p.push_back(Seen{p.name, std::string(take_chars(p.fingerprint, 16)), p.ping_ms, p.loss_permille, p.jitter_ms,
                       static_cast<std::uint8_t>(p.relay ? 1 : 0)});
  }
  return r;
}

std::string Row::write_json() const {
  std::string out = "{\"t\":";
  out += std::to_string(t);
  out += ",\"i\":";
  out += std::to_string(i);
  out += ",\"o\":";
  out += std::to_string(o);
  if (c) {
    out += ",\"c\":";
    json::write_f32(out, *c);
  }
  if (m) {
    out += ",\"m\":";
    out += std::to_string(*m);
  }
  out += ",\"p\":[";
  bool first = true;
  for (const auto& s : p) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    json::write_string(out, s.name);
    out.push_back(',');
    json::write_string(out, s.fingerprint);
    out += "," + std::to_string(s.ping_ms) + "," + std::to_string(s.loss_permille) + "," +
           std::to_string(s.jitter_ms) + "," + std::to_string(s.relay) + "]";
  }
  out += "]}";
  return out;
}

expected<Row, server::Error> Row::from_json_slice(std::string_view line) {
  auto r = json::read_text<Row>(line);
  if (!r) return unexpected(server::Error::record(r.error()));
  return std::move(*r);
}

expected<std::vector<Seen>, server::Error> Seen::from_json_slice(std::string_view text) {
  auto r = json::read_text(text, std::vector<Seen>{},
                           [](Ctx& c, const Value& v, std::vector<Seen>& out) { return json::read_into(c, v, out); });
  if (!r) return unexpected(server::Error::record(r.error()));
  return std::move(*r);
}

Value PerfSample::list_to_json(std::span<const PerfSample> samples) {
  Value arr = Value::array();
  for (const auto& s : samples) {
    ObjectBuilder b(Layout::answer);
    Value people = Value::array();
    for (const auto& p : s.people) {
      ObjectBuilder pb(Layout::answer);
      pb.add("name", p.name).add("fingerprint", p.fingerprint).add("channel", p.channel);
      pb.add("ping_ms", p.ping_ms).add("loss_permille", p.loss_permille).add("jitter_ms", p.jitter_ms);
      pb.add("relay", p.relay);
      if (p.bot) pb.add("bot", true);
      people.push(pb.take());
    }
    b.add("at_ms", s.at_ms).add("people", std::move(people)).add("kbps_in", s.kbps_in).add("kbps_out", s.kbps_out);
    b.add_f32("cpu_pct", s.cpu_pct);
    b.add_opt("mem_mb", s.mem_mb);
    arr.push(b.take());
  }
  return arr;
}

}  // namespace korvan::server::records
