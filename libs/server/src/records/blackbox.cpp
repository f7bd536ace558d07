#include "korvan/server/records/blackbox.hpp"

#include <charconv>

namespace korvan::server::records {

namespace {

void write_u64(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

Status read_detail(Ctx& c, const Value& v, Entry& e) {
  (void)c;
  e.detail = v;
  e.detail.sort_keys();
  return {};
}

}  // namespace
}  // namespace korvan::server::records

namespace korvan::json {
const Record<server::records::Entry>& record_of<server::records::Entry>::get() {
  using server::records::Entry;
    static const Field<Entry> fields[] = {
        field<&Entry::n>("n", Need::required),
        field<&Entry::at_ms>("at_ms", Need::required),
        field<&Entry::who>("who", Need::required),
        field<&Entry::action>("action", Need::required),
        {"detail", Need::required, &server::records::read_detail},
        field<&Entry::prev>("prev", Need::required),
        field<&Entry::hash>("hash", Need::required),
        field<&Entry::sig>("sig", Need::required),
    };
    static const Record<Entry> rec{"Entry", fields};
    return rec;
}
}  // namespace korvan::json

namespace korvan::server::records {

void Entry::write_json(std::string& out) const {
  out += "{\"n\":";
  write_u64(out, n);
  out += ",\"at_ms\":";
  write_u64(out, at_ms);
  out += ",\"who\":";
  json::write_string(out, who);
  out += ",\"action\":";
  json::write_string(out, action);
  out += ",\"detail\":";
  json::write(out, detail);
  out += ",\"prev\":";
  json::write_string(out, prev);
  out += ",\"hash\":";
  json::write_string(out, hash);
  out += ",\"sig\":";
  json::write_string(out, sig);
  out.push_back('}');
}

std::string Entry::write_json() const {
  std::string out;
  write_json(out);
  return out;
}

expected<Entry, server::Error> Entry::from_json_slice(std::string_view line) {
  auto r = json::read_text<Entry>(line);
  if (!r) return unexpected(server::Error::record(r.error()));
  return std::move(*r);
}

Value Entry::list_to_json(std::span<const Entry> entries) {
  Value arr = Value::array();
  for (const auto& e : entries) {
    ObjectBuilder b(Layout::answer);
    b.add("n", e.n).add("at_ms", e.at_ms).add("who", e.who).add("action", e.action);
    b.add("detail", e.detail).add("prev", e.prev).add("hash", e.hash).add("sig", e.sig);
    arr.push(b.take());
  }
  return arr;
}

}  // namespace korvan::server::records
