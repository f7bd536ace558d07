#pragma once
// The one table-driven record reader and writer. A record is described once
// as a table of fields (name, whether it may be absent, how its value is read
// and written); the reader handles the object and array forms, defaults,
// missing, duplicate and unknown keys, and gives the fixed failure texts; the
// writer lays the same fields out as a file or as an answer.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"

namespace korvan::json {

// Where the value being read came from. From text, faults carry a position
// and surplus array elements are "trailing characters"; from an already
// parsed value there is no position and surplus elements are "invalid length".
enum class Form : std::uint8_t { text, content };

class Ctx {
 public:
  explicit Ctx(Form form, std::string_view text = {}) : form_(form), text_(text) {}
  Form form() const { return form_; }
  // How null is named in the texts of this reading ("null" unless a caller's
  // own texts call it otherwise, such as "unit value").
  void name_null(std::string_view name) { null_name_ = name; }
  // describe(v), with null named as this reading names it.
  std::string describe(const Value& v) const;

  // A fault found at `offset` bytes into the text (no position in content form).
  Error at(std::size_t offset, std::string message) const;
  // A fault about the value v: after a scalar, before a container.
  Error about(const Value& v, std::string message) const;
  Error invalid_type(const Value& v, std::string_view expected) const;
  Error invalid_value(const Value& v, std::string_view expected) const;

 private:
  Form form_;
  std::string_view text_;
  std::string_view null_name_ = "null";
};

using Status = expected<void, Error>;

// How a refused value is named: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (serde's wording for 1, 2 or more names).
std::string unknown_variant(std::string_view given, std::span<const std::string_view> names);
std::string invalid_length(std::size_t n, std::string_view expected);
// "N elements in sequence" / "1 element in sequence".
std::string elements_in_sequence(std::size_t n);

// --- scalar readers ----------------------------------------------------------

Status read_u64_range(Ctx& c, const Value& v, std::uint64_t max, std::string_view name, std::uint64_t& out);
Status read_into(Ctx& c, const Value& v, bool& out);
Status read_into(Ctx& c, const Value& v, std::string& out);
Status read_into(Ctx& c, const Value& v, std::int64_t& out);
Status read_into(Ctx& c, const Value& v, float& out);
Status read_into(Ctx& c, const Value& v, double& out);
Status read_into(Ctx& c, const Value& v, Value& out);

template <class U>
  requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
Status read_into(Ctx& c, const Value& v, U& out) {
  constexpr std::string_view name = sizeof(U) == 1   ? "u8"
                                    : sizeof(U) == 2 ? "u16"
                                    : sizeof(U) == 4 ? "u32"
                                                     : "u64";
  std::uint64_t n = 0;
  auto st = read_u64_range(c, v, std::numeric_limits<U>::max(), name, n);
  if (!st) return st;
  out = static_cast<U>(n);
  return {};
}

// --- records -------------------------------------------------------------------

enum class Need : std::uint8_t {
  required,  // absent: "missing field"
  optional,  // absent: keeps the record's default
};

// file: members in declaration order, 32-bit floats as their shortest text.
// answer: members sorted by name, 32-bit floats widened to 64 bits.
enum class Layout : std::uint8_t { file, answer };

// Whether a field whose value equals its type's default is written at all.
enum class Omit : std::uint8_t {
  never,       // always written (an absent optional as null)
  if_default,  // the key is left out
};

template <class T>
struct Field {
  std::string_view key;
  Need need;
  Status (*read)(Ctx&, const Value&, T&);
  // The value written for the key in a layout; none leaves the key out.
  std::optional<Value> (*write)(const T&, Layout);
};

template <class T>
struct Record {
  std::string_view name;  // "Plan" as in "struct Plan"
  std::span<const Field<T>> fields;
  bool tuple = false;          // a tuple struct: only the array form
  bool array_defaults = true;  // a missing trailing element takes the default of an optional field
};

// Record descriptions are found through this trait: specialise record_of<T>
// with `static const Record<T>& get()`.
template <class T>
struct record_of;

template <class T>
concept described = requires { record_of<T>::get(); };

namespace detail {
template <class M>
struct member_traits;
template <class C, class M>
struct member_traits<M C::*> {
  using owner = C;
  using type = M;
};
}  // namespace detail

template <class T>
Status read_record(Ctx& c, const Value& v, const Record<T>& rec, T& out);
template <class T>
Value write_record(const T& x, const Record<T>& rec, Layout layout);

template <class T>
  requires described<T>
Status read_into(Ctx& c, const Value& v, T& out) {
  return read_record(c, v, record_of<T>::get(), out);
}

template <class T>
Status read_into(Ctx& c, const Value& v, std::vector<T>& out);

// A nullable value: null reads as none.
template <class T>
Status read_into(Ctx& c, const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T x{};
  auto st = read_into(c, v, x);
  if (!st) return st;
  out = std::move(x);
  return {};
}

template <class T>
Status read_into(Ctx& c, const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return unexpected(c.invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    T x{};
    auto st = read_into(c, e, x);
    if (!st) return st;
    out.push_back(std::move(x));
  }
  return {};
}

// --- scalar writers -----------------------------------------------------------

inline Value to_value(bool b, Layout) { return Value(b); }
inline Value to_value(const std::string& s, Layout) { return Value(s); }
inline Value to_value(double d, Layout) { return Value(d); }
inline Value to_value(const Value& v, Layout) { return v; }
// A float that must always read back: a value that is not finite becomes 0.
inline Value to_value(float f, Layout layout) {
  if (!std::isfinite(f)) f = 0.0f;
  return layout == Layout::file ? Value::f32(f) : Value(static_cast<double>(f));
}

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Value to_value(I n, Layout) {
  if constexpr (std::is_unsigned_v<I>)
    return Value(static_cast<unsigned long long>(n));
  else
    return Value(static_cast<long long>(n));
}

template <class T>
  requires described<T>
Value to_value(const T& x, Layout layout) {
  return write_record(x, record_of<T>::get(), layout);
}

template <class T>
Value to_value(const std::vector<T>& items, Layout layout);

// A nullable value: none as null.
template <class T>
Value to_value(const std::optional<T>& x, Layout layout) {
  return x ? to_value(*x, layout) : Value();
}
// A nullable float: none or a value that is not finite as null.
inline Value to_value(const std::optional<float>& f, Layout layout) {
  return f && std::isfinite(*f) ? to_value(*f, layout) : Value();
}

template <class T>
Value list_value(std::span<const T> items, Layout layout) {
  Value arr = Value::array();
  arr.as_array().reserve(items.size());
  for (const auto& x : items) arr.push(to_value(x, layout));
  return arr;
}

template <class T>
Value to_value(const std::vector<T>& items, Layout layout) {
  return list_value(std::span<const T>(items), layout);
}

// A field read and written through its member's type.
template <auto Ptr>
Status member_reader(Ctx& c, const Value& v, typename detail::member_traits<decltype(Ptr)>::owner& rec) {
  return read_into(c, v, rec.*Ptr);
}

template <auto Ptr, Omit omit>
std::optional<Value> member_writer(const typename detail::member_traits<decltype(Ptr)>::owner& rec,
                                   Layout layout) {
  using M = typename detail::member_traits<decltype(Ptr)>::type;
  if constexpr (omit == Omit::if_default)
    if (rec.*Ptr == M{}) return std::nullopt;
  return to_value(rec.*Ptr, layout);
}

template <auto Ptr, Omit omit = Omit::never>
constexpr Field<typename detail::member_traits<decltype(Ptr)>::owner> field(std::string_view key, Need need) {
  return {key, need, &member_reader<Ptr>, &member_writer<Ptr, omit>};
}

// A member read by its own reader (one that checks more than the type) and
// written as its type is.
template <auto Ptr, Omit omit = Omit::never, class Owner = typename detail::member_traits<decltype(Ptr)>::owner>
constexpr Field<Owner> field(std::string_view key, Need need, Status (*read)(Ctx&, const Value&, Owner&)) {
  return {key, need, read, &member_writer<Ptr, omit>};
}

namespace detail {
Status record_kind_error(Ctx& c, const Value& v, std::string_view name, bool tuple);
Status duplicate(Ctx& c, const Member& m);
Status missing(Ctx& c, const Value& v, std::string_view key);
Status too_short(Ctx& c, const Value& v, std::size_t i, std::string_view name, std::size_t n, bool tuple);
Status too_long(Ctx& c, const Value& v, std::size_t n);
// Adds a member: appended in a file, at its sorted place in an answer.
void put(Value& object, std::string_view key, Value v, Layout layout);
}  // namespace detail

template <class T>
Value write_record(const T& x, const Record<T>& rec, Layout layout) {
  if (rec.tuple) {
    Value arr = Value::array();
    for (const auto& f : rec.fields) arr.push(f.write(x, layout).value_or(Value()));
    return arr;
  }
  Value out = Value::object();
  for (const auto& f : rec.fields)
    if (auto v = f.write(x, layout)) detail::put(out, f.key, std::move(*v), layout);
  return out;
}

template <class T>
Status read_record(Ctx& c, const Value& v, const Record<T>& rec, T& out) {
  const auto n = rec.fields.size();
  if (v.is_array()) {
    const auto& arr = v.as_array();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& f = rec.fields[i];
      if (i < arr.size()) {
        auto st = f.read(c, arr[i], out);
        if (!st) return st;
      } else if (f.need == Need::required || !rec.array_defaults) {
        return detail::too_short(c, v, i, rec.name, n, rec.tuple);
      }
    }
    if (arr.size() > n) return detail::too_long(c, v, n);
    return {};
  }
  if (!v.is_object() || rec.tuple) return detail::record_kind_error(c, v, rec.name, rec.tuple);
  std::uint64_t seen = 0;  // records have at most 64 fields
  for (const auto& m : v.as_object()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (rec.fields[i].key != m.key) continue;
      if (seen & (std::uint64_t{1} << i)) return detail::duplicate(c, m);
      seen |= std::uint64_t{1} << i;
      auto st = rec.fields[i].read(c, m.value, out);
      if (!st) return st;
      break;
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    if (rec.fields[i].need == Need::required && !(seen & (std::uint64_t{1} << i)))
      return detail::missing(c, v, rec.fields[i].key);
  return {};
}

// Declares that record T has a table: record_of<T>::get(), defined beside the
// record's code. Used at global scope with the full name of T.
#define KORVAN_RECORD(...)                                     \
  template <>                                                  \
  struct korvan::json::record_of<__VA_ARGS__> {               \
    static const ::korvan::json::Record<__VA_ARGS__>& get(); \
  };

// Reads a whole document of text: one value, read as T starting from
// `init`, then nothing but white space. Faults carry " at line L column C".
template <class T, class Reader>
expected<T, Error> read_text(std::string_view text, T init, Reader&& reader) {
  auto pre = parse_prefix(text);
  KORVAN_TRY(std::move(pre));
  Ctx c(Form::text, text);
  auto st = reader(c, pre->value, init);
  KORVAN_TRY(std::move(st));
  if (pre->rest < text.size()) return unexpected(trailing_error(text, pre->rest));
  return init;
}

template <class T>
  requires described<T>
expected<T, Error> read_text(std::string_view text, T init = T{}) {
  return read_text(text, std::move(init), [](Ctx& c, const Value& v, T& out) { return read_into(c, v, out); });
}

// Reads an already parsed value as T starting from `init`; faults carry no position.
template <class T>
  requires described<T>
expected<T, Error> read_content(const Value& v, T init = T{}) {
  Ctx c(Form::content);
  auto st = read_into(c, v, init);
  KORVAN_TRY(std::move(st));
  return init;
}

}  // namespace korvan::json
