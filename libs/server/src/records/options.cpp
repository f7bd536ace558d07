/*
 * Reads and writes the stored options for channels, the public listing and the relay limits. Three
 * structs have key tables, while the two maps keyed by channel path have hand-written loops that
 * turn every entry into one member of a JSON object. Values for storage use Layout::file, and
 * Listing::to_json() alone uses Layout::answer.
 */
#include "korvan/server/records/options.hpp"

namespace korvan::json {
using server::records::ChannelOptions;
using server::records::Listing;
using server::records::RelayLimits;

// No key is required, so older or shorter records still load. Without Omit::if_default,
// password_hash and min_role are not dropped at their defaults as roles and chat_off are.
const Record<ChannelOptions>& record_of<ChannelOptions>::get() {
  static const Field<ChannelOptions> fields[] = {
      field<&ChannelOptions::password_hash>("password_hash", Need::optional),
      field<&ChannelOptions::min_role>("min_role", Need::optional),
      field<&ChannelOptions::roles, Omit::if_default>("roles", Need::optional),
      field<&ChannelOptions::chat_off, Omit::if_default>("chat_off", Need::optional),
  };
  static const Record<ChannelOptions> rec{"ChannelOptions", fields};
  return rec;
}

const Record<Listing>& record_of<Listing>::get() {
  static const Field<Listing> fields[] = {
      field<&Listing::mode>("mode", Need::optional),
      field<&Listing::description>("description", Need::optional),
      field<&Listing::contact>("contact", Need::optional),
      field<&Listing::lang>("lang", Need::optional),
      field<&Listing::terms>("terms", Need::optional),
      field<&Listing::terms_version>("terms_version", Need::optional),
      field<&Listing::server_lang>("server_lang", Need::optional),
  };
  static const Record<Listing> rec{"Listing", fields};
  return rec;
}

const Record<RelayLimits>& record_of<RelayLimits>::get() {
  static const Field<RelayLimits> fields[] = {
      field<&RelayLimits::connections_per_minute>("connections_per_minute", Need::optional),
      field<&RelayLimits::entree_guests>("entree_guests", Need::optional),
  };
  static const Record<RelayLimits> rec{"RelayLimits", fields};
  return rec;
}
}  // namespace korvan::json

namespace korvan::json {
Value to_value(const server::records::ChannelOptionsMap& map, Layout layout) {
  Value v = Value::object();
  for (const auto& [path, opts] : map) detail::put(v, path, to_value(opts, layout), layout);
  return v;
}

// A failing entry stops the loop and leaves the entries read so far in out, so use the map after
// success only.
Status read_into(Ctx& c, const Value& v, server::records::ChannelIdMap& out) {
  if (!v.is_object()) return unexpected(c.invalid_type(v, "a map"));
  out.clear();
  for (const auto& m : v.as_object()) {
    std::uint32_t id = 0;
    auto st = read_into(c, m.value, id);
    if (!st) return st;
    // Should a path occur twice, the later one wins: "a" with 1 and then 2 ends up as 2.
    out.insert_or_assign(m.key, id);
  }
  return {};
}

Value to_value(const server::records::ChannelIdMap& map, Layout layout) {
  Value v = Value::object();
  for (const auto& [path, id] : map) detail::put(v, path, Value(id), layout);
  return v;
}
}  // namespace korvan::json

namespace korvan::server::records {

Value ChannelOptions::to_file_value() const { return json::to_value(*this, Layout::file); }

Value Listing::to_file_value() const { return json::to_value(*this, Layout::file); }

Value Listing::to_json() const { return json::to_value(*this, Layout::answer); }

expected<Listing, json::Error> Listing::from_json_str(std::string_view text) { return json::read_text<Listing>(text); }

Value RelayLimits::to_file_value() const { return json::to_value(*this, Layout::file); }

expected<RelayLimits, json::Error> RelayLimits::from_json_str(std::string_view text) {
  return json::read_text<RelayLimits>(text);
}

namespace channel_options {

// Works like the reader for ChannelIdMap, but each member is itself a record. The old content of
// out is dropped once the value is known to be a map; a value of the wrong type leaves it
// untouched.
Status read(Ctx& c, const Value& v, ChannelOptionsMap& out) {
  if (!v.is_object()) return unexpected(c.invalid_type(v, "a map"));
  out.clear();
  for (const auto& m : v.as_object()) {
    // Fresh for each entry, so that keys missing from one channel cannot keep the values of the
    // channel before it.
    ChannelOptions opts;
    auto st = json::read_into(c, m.value, opts);
    if (!st) return st;
    out.insert_or_assign(m.key, std::move(opts));
  }
  return {};
}

expected<ChannelOptionsMap, json::Error> from_json_str(std::string_view text) {
  // The lambda supplies this namespace's read() as the reader for the map, starting from an empty
  // one.
  return json::read_text(text, ChannelOptionsMap{}, [](Ctx& c, const Value& v, ChannelOptionsMap& out) {
    return read(c, v, out);
  });
}

Value to_file_value(const ChannelOptionsMap& map) { return json::to_value(map, Layout::file); }

}  // namespace channel_options

namespace json_pretty {
void field_password_hash(Value& object, const std::optional<std::string>& hash) {
  // A missing hash is written as null, so the key is present either way.
  object.push("password_hash", hash ? Value(*hash) : Value());
}
}  // namespace json_pretty

}  // namespace korvan::server::records
