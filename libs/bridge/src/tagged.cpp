/*
 * Turns a call's tag into its position in rules.tags, which read_tagged then uses as the index
 * into the alternatives, so both lists must keep one order. The two helpers serve read_tagged's
 * check for surplus elements: one cuts the array to the declared fields, the other words the
 * error.
 */
#include "tagged.hpp"

#include <string>

namespace korvan::bridge {

using json::Value;

expected<std::size_t, json::Error> read_tag(json::Ctx& c, const Value& v, const TaggedRules& rules, Value& rest) {
  const Value* tag = nullptr;
  if (v.is_object()) {
    tag = v.find("cmd");
  } else if (v.is_array()) {
    const auto& arr = v.as_array();
    if (!arr.empty()) {
      tag = &arr[0];
      rest = Value(json::Array(arr.begin() + 1, arr.end()));
    }
  } else {
    return unexpected(c.invalid_type(v, rules.expecting));
  }
  if (!tag) return unexpected(json::Error{"missing field `cmd`"});
  if (tag->is_string()) {
    const auto& name = tag->as_string();
    for (std::size_t i = 0; i < rules.tags.size(); ++i)
      if (rules.tags[i] == name) return i;
    return unexpected(json::Error{json::unknown_variant(name, rules.tags)});
  }
  // A negative or fractional number is not of kind u64 and falls through to the type error below.
  if (rules.numeric_tags && tag->kind() == Value::Kind::u64) {
    if (tag->as_u64() < rules.tags.size()) return static_cast<std::size_t>(tag->as_u64());
    return unexpected(
        c.invalid_value(*tag, "variant index 0 <= i < " + std::to_string(rules.tags.size())));
  }
  return unexpected(c.invalid_type(*tag, "variant identifier"));
}

// n must not exceed the array's size; read_tagged calls this when there are more elements than
// fields.
Value first_elements(const Value& array, std::size_t n) {
  const auto& arr = array.as_array();
  return Value(json::Array(arr.begin(), arr.begin() + static_cast<std::ptrdiff_t>(n)));
}

json::Error fewer_elements(std::size_t n) { return json::Error{json::invalid_length(n, "fewer elements in array")}; }

}  // namespace korvan::bridge
