#pragma once
// The one reader of the page's tagged calls and commands: an object whose
// key "cmd" names the alternative (or an array whose first element does),
// the other keys or elements being the alternative's fields, read through
// that alternative's record table.
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "korvan/base/expected.hpp"
#include "korvan/base/json_read.hpp"

namespace korvan::bridge {

// What sets the tagged types' texts apart.
struct TaggedRules {
  std::string_view expecting;  // "internally tagged enum Request"
  std::span<const std::string_view> tags;
  bool numeric_tags = false;    // a non-negative integer tag picks by position
  bool null_is_unit = false;    // null is named "unit value"
  bool fewer_elements = false;  // surplus elements: "expected fewer elements in array"
};

template <class V>
struct Alternative {
  json::Status (*read)(json::Ctx&, const json::Value&, V&);
  std::size_t fields;
};

// The alternative's position. For the array form `rest` receives the
// elements behind the tag.
expected<std::size_t, json::Error> read_tag(json::Ctx& c, const json::Value& v, const TaggedRules& rules,
                                            json::Value& rest);
json::Value first_elements(const json::Value& array, std::size_t n);
json::Error fewer_elements(std::size_t n);

template <class V>
expected<V, json::Error> read_tagged(const json::Value& v, const TaggedRules& rules,
                                     std::span<const Alternative<V>> alternatives) {
  json::Ctx c(json::Form::content);
  if (rules.null_is_unit) c.name_null("unit value");
  json::Value rest;
  auto tag = read_tag(c, v, rules, rest);
  if (!tag) return unexpected(std::move(tag.error()));
  const auto& alt = alternatives[*tag];
  // The object itself holds the fields: "cmd" names none of them.
  const json::Value& fields = v.is_array() ? rest : v;
  V out;
  if (rules.fewer_elements && fields.is_array() && fields.as_array().size() > alt.fields) {
    // The elements that are there are read first, as they would be in order.
    auto st = alt.read(c, first_elements(fields, alt.fields), out);
    if (!st) return unexpected(std::move(st.error()));
    return unexpected(fewer_elements(fields.as_array().size()));
  }
  auto st = alt.read(c, fields, out);
  if (!st) return unexpected(std::move(st.error()));
  return out;
}

template <class A>
A record_type(const json::Record<A>&);

template <const auto& Rec, class V>
json::Status read_alternative(json::Ctx& c, const json::Value& v, V& out) {
  using A = decltype(record_type(Rec));
  A a{};
  auto st = json::read_record(c, v, Rec, a);
  if (!st) return st;
  out.template emplace<A>(std::move(a));
  return {};
}

template <const auto& Rec, class V>
constexpr Alternative<V> alternative() {
  return {&read_alternative<Rec, V>, Rec.fields.size()};
}

// A field of a reading table; these tables never write.
template <auto Ptr>
constexpr json::Field<typename json::detail::member_traits<decltype(Ptr)>::owner> rd(std::string_view key,
                                                                                    json::Need need) {
  return {key, need, &json::member_reader<Ptr>, nullptr};
}
template <class Owner>
constexpr json::Field<Owner> rd(std::string_view key, json::Need need,
                                json::Status (*read)(json::Ctx&, const json::Value&, Owner&)) {
  return {key, need, read, nullptr};
}

// The table of an alternative without fields.
template <class A>
inline constexpr json::Record<A> kUnit{"", {}};

// An alternative of whichever tagged type the table it stands in reads.
template <const auto& Rec>
struct AnyAlternative {
  template <class V>
  constexpr operator Alternative<V>() const {
    return alternative<Rec, V>();
  }
};

// What a page's table of calls is written in: a reader says
// `using namespace bridge::request_rows;` and lists its alternatives as
// alt<record>() or unit<type>().
namespace request_rows {

using bridge::rd;
using json::Need;
using json::Value;
inline constexpr Need req_ = Need::required;
inline constexpr Need opt = Need::optional;

template <const auto& Rec>
constexpr AnyAlternative<Rec> alt() {
  return {};
}
template <class A>
constexpr AnyAlternative<kUnit<A>> unit() {
  return {};
}

}  // namespace request_rows

// A page's call: an object whose "cmd" is one of tags.
template <class V>
expected<V, json::Error> read_request(const json::Value& v, std::span<const std::string_view> tags,
                                      std::span<const Alternative<V>> alternatives) {
  const TaggedRules rules{.expecting = "internally tagged enum Request", .tags = tags};
  return read_tagged<V>(v, rules, alternatives);
}

}  // namespace korvan::bridge
