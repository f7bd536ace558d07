/*
 * Describes the floor plan with its seats and tables for JSON and offers the conversions around
 * it. A Plan holds lists of Seat and Table, so reading a plan also applies their tables, while the
 * two free functions read such a list on its own.
 */
#include "korvan/server/records/floor.hpp"

namespace korvan::json {
using server::records::Plan;
using server::records::Seat;
using server::records::Table;

const Record<Seat>& record_of<Seat>::get() {
  static const Field<Seat> fields[] = {
      field<&Seat::id>("id", Need::required),
      field<&Seat::label>("label", Need::optional),
      field<&Seat::x>("x", Need::required),
      field<&Seat::y>("y", Need::required),
  };
  static const Record<Seat> rec{"Seat", fields};
  return rec;
}

const Record<Table>& record_of<Table>::get() {
  static const Field<Table> fields[] = {
      field<&Table::x>("x", Need::required), field<&Table::y>("y", Need::required),
      field<&Table::w>("w", Need::required), field<&Table::h>("h", Need::required),
      field<&Table::label>("label", Need::optional),
  };
  static const Record<Table> rec{"Table", fields};
  return rec;
}

// A plan needs its size and nothing more: {"width":10,"height":5} has all the required keys, and
// the missing members are left to their defaults.
const Record<Plan>& record_of<Plan>::get() {
  static const Field<Plan> fields[] = {
      field<&Plan::width>("width", Need::required),
      field<&Plan::height>("height", Need::required),
      field<&Plan::self_pick>("self_pick", Need::optional),
      field<&Plan::seats>("seats", Need::optional),
      field<&Plan::tables>("tables", Need::optional),
  };
  static const Record<Plan> rec{"Plan", fields};
  return rec;
}
}  // namespace korvan::json

namespace korvan::server::records {

// Gives compact text in the file layout, whereas to_json() gives a Value in the answer layout;
// pick by where the result goes.
std::string Plan::to_json_text() const { return json::compact(json::to_value(*this, Layout::file)); }

Value Plan::to_json() const { return json::to_value(*this, Layout::answer); }

expected<Plan, server::Error> Plan::from_json(std::string_view text) { return read_text_as<Plan>(text); }

expected<Plan, server::Error> Plan::from_content(const Value& v) { return read_content_as<Plan>(v); }

expected<std::vector<Seat>, server::Error> seats_from_content(const Value& v) {
  return read_content_as<std::vector<Seat>>(v);
}

expected<std::vector<Table>, server::Error> tables_from_content(const Value& v) {
  return read_content_as<std::vector<Table>>(v);
}

}  // namespace korvan::server::records
