#pragma once
// Shared pieces of the server's JSON records: the two layouts a record is
// written in, and the readers for enum texts and right-name lists.
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvan/base/json.hpp"
#include "korvan/base/json_read.hpp"
#include "korvan/proto/rights.hpp"
#include "korvan/server/core/error.hpp"

namespace korvan::server::records {

using json::Ctx;
using json::Form;
using json::Need;
using json::Status;
using json::Value;

// file: members in declaration order, 32-bit floats as their shortest text.
// answer: members sorted by name, 32-bit floats widened to 64 bits.
enum class Layout : std::uint8_t { file, answer };

class ObjectBuilder {
 public:
  explicit ObjectBuilder(Layout layout) : layout_(layout), v_(Value::object()) {}

  ObjectBuilder& add(std::string_view key, Value x) {
    if (layout_ == Layout::file)
      v_.push(std::string(key), std::move(x));
    else
      v_.set(std::string(key), std::move(x));
    return *this;
  }
  // A float field that must always read back: a non-finite value becomes 0.
  ObjectBuilder& add_f32(std::string_view key, float f) { return add(key, f32(finite_or_zero(f))); }
  // A nullable float: none or a non-finite value becomes null.
  ObjectBuilder& add_f32(std::string_view key, std::optional<float> f) {
    if (!f || !std::isfinite(*f)) return add(key, Value());
    return add(key, f32(*f));
  }
  template <class T>
  ObjectBuilder& add_opt(std::string_view key, const std::optional<T>& x) {
    return add(key, x ? Value(*x) : Value());
  }

  Value f32(float f) const { return layout_ == Layout::file ? Value::f32(f) : Value(static_cast<double>(f)); }
  static float finite_or_zero(float f) { return std::isfinite(f) ? f : 0.0f; }
  Layout layout() const { return layout_; }
  Value take() { return std::move(v_); }

 private:
  Layout layout_;
  Value v_;
};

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
}  // namespace korvan::json
