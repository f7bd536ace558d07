// Failure texts and scalar readers of the record reader.
#include <cmath>

#include "korvan/base/json_read.hpp"

namespace korvan::json {

// Content has no text to point into, so its errors carry the message alone.
Error Ctx::at(std::size_t offset, std::string message) const {
  if (form_ == Form::content) return Error{std::move(message)};
  auto [l, col] = position_of(text_, offset);
  return Error{std::move(message), l, col};
}

Error Ctx::about(const Value& v, std::string message) const {
  // A refused scalar has been read whole; a container is refused at its start.
  bool container = v.is_array() || v.is_object();
  // For {"a":"x"}, a fault with the string is placed just past its closing quote, while one with
  // the object is placed at its opening brace.
  return at(container ? v.begin : v.end, std::move(message));
}

std::string Ctx::describe(const Value& v) const {
  return v.is_null() ? std::string(null_name_) : json::describe(v);
}

// For a value of the wrong kind, such as a string where a number belongs. invalid_value() is for
// the right kind with a value that is not allowed.
Error Ctx::invalid_type(const Value& v, std::string_view expected) const {
  return about(v, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Error Ctx::invalid_value(const Value& v, std::string_view expected) const {
  return about(v, "invalid value: " + describe(v) + ", expected " + std::string(expected));
}

namespace {

void debug_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 16) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::u64: return "integer `" + std::to_string(v.as_u64()) + "`";
    case Value::Kind::i64: return "integer `" + std::to_string(v.as_i64()) + "`";
    case Value::Kind::f64: {
      std::string s = "floating point `";
      write_f64(s, v.as_f64());
      s += "`";
      return s;
    }
    case Value::Kind::string: {
      std::string s = "string ";
      debug_string(s, v.as_string());
      return s;
    }
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return {};
}

// The wording depends on the number of names: "expected `a`", "expected `a` or `b`", and from
// three on "expected one of `a`, `b`, `c`". The given text is inserted without escaping.
std::string unknown_variant(std::string_view given, std::span<const std::string_view> names) {
  std::string s = "unknown variant `";
  s += given;
  s += "`, expected ";
  if (names.empty()) return s + "nothing";
  if (names.size() == 1) return s + "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return s + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  s += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += "`";
    s += names[i];
    s += "`";
  }
  return s;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

// `max` is inclusive and `name` is the type as the message shows it. With 255 and "u8", 300 fails
// with "invalid value: integer `300`, expected u8". On failure `out` is left as it was.
Status read_u64_range(Ctx& c, const Value& v, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  switch (v.kind()) {
    case Value::Kind::u64:
      if (v.as_u64() > max) return unexpected(c.invalid_value(v, name));
      out = v.as_u64();
      return {};
    case Value::Kind::i64:
      // The parser uses this kind only for negative integers, which no unsigned range holds, so
      // the number itself is not compared.
      return unexpected(c.invalid_value(v, name));
    default:
      return unexpected(c.invalid_type(v, name));
  }
}

Status read_into(Ctx& c, const Value& v, bool& out) {
  if (!v.is_bool()) return unexpected(c.invalid_type(v, "a boolean"));
  out = v.as_bool();
  return {};
}

Status read_into(Ctx& c, const Value& v, std::string& out) {
  if (!v.is_string()) return unexpected(c.invalid_type(v, "a string"));
  out = v.as_string();
  return {};
}

Status read_into(Ctx& c, const Value& v, std::int64_t& out) {
  switch (v.kind()) {
    case Value::Kind::i64: out = v.as_i64(); return {};
    case Value::Kind::u64:
      // The parser stores 5 as unsigned, so that kind is normal here; only values above INT64_MAX
      // do not fit.
      if (v.as_u64() > static_cast<std::uint64_t>(INT64_MAX)) return unexpected(c.invalid_value(v, "i64"));
      out = static_cast<std::int64_t>(v.as_u64());
      return {};
    default: return unexpected(c.invalid_type(v, "i64"));
  }
}

Status read_into(Ctx& c, const Value& v, float& out) {
  if (!v.is_number()) return unexpected(c.invalid_type(v, "f32"));
  // Goes through double and is rounded to the nearest float, so 0.1 does not come out as the same
  // double.
  out = static_cast<float>(v.number());
  return {};
}

Status read_into(Ctx& c, const Value& v, double& out) {
  if (!v.is_number()) return unexpected(c.invalid_type(v, "f64"));
  out = v.number();
  return {};
}

// Takes a value of any kind and cannot fail, so a field of type Value keeps whatever was there.
Status read_into(Ctx&, const Value& v, Value& out) {
  out = v;
  return {};
}

namespace detail {

Status record_kind_error(Ctx& c, const Value& v, std::string_view name, bool tuple) {
  return unexpected(c.invalid_type(v, std::string(tuple ? "tuple struct " : "struct ") + std::string(name)));
}

Status duplicate(Ctx& c, const Member& m) {
  // Placed at the end of the repeated key, not at its value.
  return unexpected(c.at(m.key_end, "duplicate field `" + m.key + "`"));
}

Status missing(Ctx& c, const Value& v, std::string_view key) {
  // Placed at the end of the object, since only there is it certain that the key does not come.
  return unexpected(c.at(v.end, "missing field `" + std::string(key) + "`"));
}

// `i` is the number of elements found and `n` the number needed, as in "invalid length 1, expected
// struct P with 2 elements".
Status too_short(Ctx& c, const Value& v, std::size_t i, std::string_view name, std::size_t n, bool tuple) {
  std::string exp = tuple ? "tuple struct " : "struct ";
  exp += name;
  exp += " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  return unexpected(c.at(v.end, invalid_length(i, exp)));
}

// The array must hold more than `n` elements, as arr[n], the first surplus one, is read.
Status too_long(Ctx& c, const Value& v, std::size_t n) {
  const auto& arr = v.as_array();
  // With n = 2, the 3 in [1,2,3] starts at offset 5, and adding 1 makes the column count it.
  // Content instead reports "invalid length 3, expected 2 elements in sequence".
  if (c.form() == Form::text) return unexpected(c.at(arr[n].begin + 1, "trailing characters"));
  return unexpected(c.at(v.end, invalid_length(arr.size(), elements_in_sequence(n))));
}

void put(Value& object, std::string_view key, Value v, Layout layout) {
  if (layout == Layout::file)
    object.push(std::string(key), std::move(v));
  else
    object.set(std::string(key), std::move(v));
}

}  // namespace detail
}  // namespace korvan::json
