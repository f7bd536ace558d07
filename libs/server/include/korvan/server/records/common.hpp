#pragma once
// Shared pieces of the server's JSON records: the two layouts a record is
// written in, and the readers for enum texts and right-name lists.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvan/base/json.hpp"
#include "korvan/base/json_read.hpp"
#include "korvan/proto/rights.hpp"
#include "korvan/server/records/error.hpp"

namespace korvan::server {
// The channel every server has, where whatever loses its channel lands.
inline constexpr std::uint32_t kLobby = 1;
}  // namespace korvan::server

namespace korvan::server::records {

using json::Ctx;
using json::Form;
using json::Need;
using json::Status;
using json::Value;

using json::Layout;
using json::Omit;

// A list of texts as a JSON array.
Value strings_to_value(std::span<const std::string> items);

// Reads an enum given as one of `names` (returns its index). Text form: a
// string, or an object whose single member names the variant with null.
// Content form also takes an empty object as that value; with `numbers`,
// the variant index as an integer too.
Status read_variant(Ctx& c, const Value& v, std::span<const std::string_view> names, std::size_t& out,
                    bool numbers = false);

namespace rights {

using proto::Rights;

// Folds names into a set: each trimmed of white space, blanks skipped; the
// first text that names no right is returned as the failure.
expected<Rights, server::Error> from_names(std::span<const std::string> names);
// A JSON array of right names; "unknown right: NAME" for a name that is none.
Status read(Ctx& c, const Value& v, Rights& out);
expected<Rights, server::Error> from_content(const Value& v);
expected<Rights, server::Error> from_json(std::string_view text);
// The names of the set in the order of the right table.
Value to_json(Rights set);

}  // namespace rights
}  // namespace korvan::server::records

namespace korvan::json {
inline Status read_into(Ctx& c, const Value& v, proto::Rights& out) {
  return server::records::rights::read(c, v, out);
}
inline Value to_value(proto::Rights set, Layout) { return server::records::rights::to_json(set); }
}  // namespace korvan::json

namespace korvan::server::records {

// A record, or a list of records, read from its text or from content already
// parsed; a fault is the server's record error.
template <class T>
expected<T, server::Error> read_text_as(std::string_view text) {
  auto r = json::read_text(text, T{}, [](Ctx& c, const Value& v, T& out) { return json::read_into(c, v, out); });
  if (!r) return unexpected(server::Error::record(r.error()));
  return std::move(*r);
}
template <class T>
expected<T, server::Error> read_content_as(const Value& v) {
  Ctx c(Form::content);
  T out;
  auto st = json::read_into(c, v, out);
  if (!st) return unexpected(server::Error::record(st.error()));
  return out;
}

}  // namespace korvan::server::records
