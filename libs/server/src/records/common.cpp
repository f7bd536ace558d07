/*
 * Holds the readers shared by several records: enum-like names given as a string, a one-key map or
 * an index, and sets of rights given as lists of names. They work on a parsed Value and report
 * through Ctx, whose form (text or content) decides what is accepted and how errors are placed.
 */
#include "korvan/server/records/common.hpp"

#include "korvan/base/unicode.hpp"

namespace korvan::server::records {

Value strings_to_value(std::span<const std::string> items) {
  Value arr = Value::array();
  for (const auto& s : items) arr.push(Value(s));
  return arr;
}

namespace {

Status match_name(Ctx& c, const Value& at, std::string_view given, std::uint32_t pos,
                  std::span<const std::string_view> names, std::size_t& out) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == given) {
      out = i;
      return {};
    }
  }
  (void)at;
  return unexpected(c.at(pos, json::unknown_variant(given, names)));
}

}  // namespace

// Use out after success only: a map with a known key but a wrong value has already set it when the
// error is returned.
Status read_variant(Ctx& c, const Value& v, std::span<const std::string_view> names, std::size_t& out,
                    bool numbers) {
  const bool text = c.form() == Form::text;
  if (v.is_string()) return match_name(c, v, v.as_string(), v.end, names, out);
  if (v.is_object()) {
    const auto& obj = v.as_object();
    if (obj.empty()) {
      if (text) return unexpected(c.at(v.begin + 2, "expected value"));
      return unexpected(c.invalid_value(v, "map with a single key"));
    }
    // Content is checked for size first, text in reading order. For {"bad":null,"x":1} with "bad"
    // unknown, content complains about the map, text about the unknown variant.
    if (!text && obj.size() != 1) return unexpected(c.invalid_value(v, "map with a single key"));
    auto st = match_name(c, v, obj[0].key, obj[0].key_end, names, out);
    if (!st) return st;
    const Value& unit = obj[0].value;
    // A variant carries no data, so its value must be null; content may also use an empty map.
    bool ok = unit.is_null() || (!text && unit.is_object() && unit.as_object().empty());
    if (!ok) return unexpected(c.invalid_type(unit, "unit"));
    if (obj.size() != 1) return unexpected(c.at(unit.end + 1, "expected value"));
    return {};
  }
  if (!text && numbers && v.kind() == Value::Kind::u64) {
    // With three names the indexes 0 to 2 pass and 3 is refused.
    if (v.as_u64() < names.size()) {
      out = static_cast<std::size_t>(v.as_u64());
      return {};
    }
    return unexpected(c.invalid_value(v, "variant index 0 <= i < " + std::to_string(names.size())));
  }
  if (text) return unexpected(c.at(v.begin + 1, "expected value"));
  return unexpected(c.invalid_type(v, "string or map"));
}

namespace rights {

expected<Rights, server::Error> from_names(std::span<const std::string> names) {
  Rights set;
  for (const auto& raw : names) {
    auto name = trim_white_space(raw);
    // Blank items are skipped, while a single unknown name fails the whole list, so a partial set
    // is never returned.
    if (name.empty()) continue;
    bool found = false;
    for (const auto& e : proto::kRightTable) {
      if (e.name == name) {
        set = set.with(e.right);
        found = true;
        break;
      }
    }
    if (!found) return unexpected(server::Error::of(server::Error::Kind::unknown_right, std::string(name)));
  }
  return set;
}

Status read(Ctx& c, const Value& v, Rights& out) {
  std::vector<std::string> names;
  auto st = json::read_into(c, v, names);
  if (!st) return st;
  auto set = from_names(names);
  // The error points to the end of the whole list, not to the name at fault.
  if (!set) return unexpected(c.at(v.end, set.error().text()));
  out = *set;
  return {};
}

expected<Rights, server::Error> from_content(const Value& v) {
  Ctx c(Form::content);
  Rights out;
  auto st = read(c, v, out);
  if (!st) return unexpected(server::Error::record(st.error()));
  return out;
}

expected<Rights, server::Error> from_json(std::string_view text) {
  auto r = json::read_text(text, Rights{}, [](Ctx& c, const Value& v, Rights& out) { return read(c, v, out); });
  if (!r) return unexpected(server::Error::record(r.error()));
  return *r;
}

Value to_json(Rights set) {
  Value arr = Value::array();
  for (auto name : Rights::names(set)) arr.push(Value(name));
  return arr;
}

}  // namespace rights
}  // namespace korvan::server::records
