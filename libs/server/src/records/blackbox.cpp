/*
 * Reads and writes log entries as JSON: a single entry uses Layout::file, a list for an answer
 * uses Layout::answer. Both go through the one field table for Entry, in which all eight keys are
 * required, so a line lacking any of them is refused.
 */
#include "korvan/server/records/blackbox.hpp"

namespace korvan::server::records {

namespace {

Status read_detail(Ctx& c, const Value& v, Entry& e) {
  (void)c;
  e.detail = v;
  // Puts the keys of detail in a fixed order, whatever order the line had. It runs through the
  // table's read hook, so an entry built in memory is not sorted by this.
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
      field<&Entry::detail>("detail", Need::required, &server::records::read_detail),
      field<&Entry::prev>("prev", Need::required),
      field<&Entry::hash>("hash", Need::required),
      field<&Entry::sig>("sig", Need::required),
  };
  static const Record<Entry> rec{"Entry", fields};
  return rec;
}
}  // namespace korvan::json

namespace korvan::server::records {

void Entry::write_json(std::string& out) const { json::write(out, json::to_value(*this, Layout::file)); }

std::string Entry::write_json() const {
  std::string out;
  write_json(out);
  return out;
}

expected<Entry, server::Error> Entry::from_json_slice(std::string_view line) { return read_text_as<Entry>(line); }

Value Entry::list_to_json(std::span<const Entry> entries) { return json::list_value(entries, Layout::answer); }

}  // namespace korvan::server::records
