/*
 * Converts custom roles to and from JSON through one field table shared by reading and writing.
 * All four fields are optional on reading, so a successful read does not mean that an id or a name
 * was given.
 */
#include "korvan/server/records/roles.hpp"

namespace korvan::json {
const Record<server::records::CustomRole>& record_of<server::records::CustomRole>::get() {
  using server::records::CustomRole;
  static const Field<CustomRole> fields[] = {
      field<&CustomRole::id>("id", Need::optional),
      field<&CustomRole::name>("name", Need::optional),
      field<&CustomRole::color>("color", Need::optional),
      field<&CustomRole::rights>("rights", Need::optional),
  };
  static const Record<CustomRole> rec{"CustomRole", fields};
  return rec;
}
}  // namespace korvan::json

namespace korvan::server::records {

// For a value that is already parsed; from_json_str does the same from text.
expected<CustomRole, server::Error> CustomRole::from_content(const Value& v) {
  return read_content_as<CustomRole>(v);
}

expected<CustomRole, server::Error> CustomRole::from_json_str(std::string_view text) {
  return read_text_as<CustomRole>(text);
}

Value CustomRole::to_json() const { return json::to_value(*this, Layout::answer); }

Value CustomRole::list_to_json(std::span<const CustomRole> roles) { return json::list_value(roles, Layout::answer); }

}  // namespace korvan::server::records
