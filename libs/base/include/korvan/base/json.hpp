#pragma once
// Strict JSON: one tokenizer, a value that keeps integers and floats apart and
// object members in their order of arrival, and the writers of the server's
// records. The error texts are part of the system and must not be reworded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvan/base/expected.hpp"

namespace korvan::json {

// Arrays and objects nest at most this deep; the next level is refused.
inline constexpr int kMaxDepth = 127;

struct Error {
  // syntax: the text is not JSON; content: the JSON does not fit the record.
  enum class Kind : std::uint8_t { content, syntax };

  std::string message;
  // Position of the fault in the text (line from 1, byte column in that line);
  // 0 when the fault was found in an already parsed value.
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  Kind kind = Kind::content;

  // The message with " at line L column C" when the fault has a position.
  std::string text() const;
};

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

  Value() = default;
  Value(std::nullptr_t);
  Value(bool b);
  Value(int n);
  Value(long n);
  Value(long long n);
  Value(unsigned n);
  Value(unsigned long n);
  Value(unsigned long long n);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  // A 32-bit float kept as such, written as the shortest text that reads back
  // as the same 32-bit value (file forms). Answers widen instead: Value(double(f)).
  static Value f32(float f);
  static Value array();
  static Value object();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_number() const { return kind() == Kind::u64 || kind() == Kind::i64 || kind() == Kind::f64; }
  bool is_single() const { return single_; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  // Any number as a double (integers converted).
  double number() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object building. set() keeps members sorted by the bytes of their names
  // and replaces a member of the same name (values built in memory); push()
  // appends in order (records written in declaration order).
  Value& set(std::string key, Value v);
  Value& push(std::string key, Value v);
  // Array building.
  Value& push(Value v);
  // The last member of that name, or null.
  const Value* find(std::string_view key) const;

  // Sorts every object's members by name at every level; of a name given
  // twice the last value stays.
  void sort_keys();

  bool operator==(const Value& o) const;

  // Byte offsets in the parsed text: where the value starts and ends (one
  // past its last byte). 0 for values built in memory.
  std::uint32_t begin = 0;
  std::uint32_t end = 0;

 private:
  void set_int(long long n);

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
  bool single_ = false;
};

struct Member {
  std::string key;
  Value value;
  std::uint32_t key_end = 0;  // offset one past the key's closing quote

  bool operator==(const Member& o) const { return key == o.key && value == o.value; }
};

// Defined here, where Member is complete.
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(std::in_place_index<1>, b) {}
inline void Value::set_int(long long n) {
  if (n < 0)
    v_.emplace<3>(static_cast<std::int64_t>(n));
  else
    v_.emplace<2>(static_cast<std::uint64_t>(n));
}
inline Value::Value(int n) { set_int(n); }
inline Value::Value(long n) { set_int(n); }
inline Value::Value(long long n) { set_int(n); }
inline Value::Value(unsigned n) : v_(std::in_place_index<2>, n) {}
inline Value::Value(unsigned long n) : v_(std::in_place_index<2>, n) {}
inline Value::Value(unsigned long long n) : v_(std::in_place_index<2>, n) {}
inline Value::Value(double d) : v_(std::in_place_index<4>, d) {}
inline Value::Value(std::string s) : v_(std::in_place_index<5>, std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::in_place_index<5>, s) {}
inline Value::Value(const char* s) : v_(std::in_place_index<5>, s) {}
inline Value::Value(Array a) : v_(std::in_place_index<6>, std::move(a)) {}
inline Value::Value(Object o) : v_(std::in_place_index<7>, std::move(o)) {}
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// Parsing. parse() reads one value and refuses anything but white space after
// it. parse_prefix() reads one value and reports where the rest starts, so a
// caller can check a record before it complains about trailing text.
struct Prefix {
  Value value;
  std::size_t rest = 0;  // offset of the first non-white-space byte after the value
};
expected<Value, Error> parse(std::string_view text);
expected<Prefix, Error> parse_prefix(std::string_view text);
// Reads the one value that starts at `offset` of `text` (after white space) as
// if it stood `depth` levels deep, for a caller that walks the outer levels
// itself: offsets and positions count from the start of `text`, and the
// nesting limit counts the levels the caller has already entered.
expected<Prefix, Error> parse_at(std::string_view text, std::size_t offset, int depth);
// The "trailing characters" failure for text that has more after offset `at`.
Error trailing_error(std::string_view text, std::size_t at);
// Line and column of a byte offset: column counts bytes from the line start
// up to and including the byte before `offset`.
std::pair<std::uint32_t, std::uint32_t> position_of(std::string_view text, std::size_t offset);

// Writers.
struct WriteOptions {
  bool sort_keys = false;  // byte-sorted members at every level
  int indent = 0;          // 0: compact; otherwise spaces per level, ": " after keys
};
void write(std::string& out, const Value& v, WriteOptions opt = {});
std::string to_string(const Value& v, WriteOptions opt = {});
inline std::string compact(const Value& v) { return to_string(v); }
inline std::string sorted(const Value& v) { return to_string(v, {true, 0}); }
inline std::string pretty(const Value& v) { return to_string(v, {false, 2}); }

// A JSON string literal with the server's escaping: quote, backslash, the
// five short escapes, other controls as \u00xx; everything else as UTF-8.
void write_string(std::string& out, std::string_view s);
// Shortest decimal text that reads back as the same value; integral values
// keep ".0" (12.0), large and small ones use an exponent (1e21, 1e-7).
void write_f64(std::string& out, double d);
void write_f32(std::string& out, float f);
std::string format_f64(double d);
std::string format_f32(float f);

}  // namespace korvan::json
