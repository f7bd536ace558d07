// Value helpers and the writers: compact, indented and byte-sorted forms, and
// the shortest float texts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "korvan/base/json.hpp"

namespace korvan::json {

// Widening a float to double is exact, so write_value can narrow it back without loss. The single_
// flag makes it use write_f32, which prints 0.1f as 0.1 and not as the longer digits of the
// widened double.
Value Value::f32(float f) {
  Value v(static_cast<double>(f));
  v.single_ = true;
  return v;
}

// Integers beyond 2^53 may round on the way to double. A value that is not a number gives 0, the
// same as a real zero, so a caller that cares must look at kind() first.
double Value::number() const {
  switch (kind()) {
    case Kind::u64: return static_cast<double>(as_u64());
    case Kind::i64: return static_cast<double>(as_i64());
    case Kind::f64: return as_f64();
    default: return 0;
  }
}

// Replaces the value under a key or inserts it in key order. The binary search needs members
// already sorted by key; the keyed push doesn't keep that order. A value that is not an object
// loses what it held and becomes an empty object first. The returned reference points into the
// object, so a later insertion may invalidate it.
Value& Value::set(std::string key, Value v) {
  if (!is_object()) v_ = Object{};
  auto& obj = as_object();
  auto it = std::lower_bound(obj.begin(), obj.end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  if (it != obj.end() && it->key == key) {
    it->value = std::move(v);
    return it->value;
  }
  it = obj.insert(it, Member{std::move(key), std::move(v), 0});
  return it->value;
}

// Appends in the order given, without looking for an equal name. Duplicates are settled later:
// find and sort_keys both let the last one win.
Value& Value::push(std::string key, Value v) {
  if (!is_object()) v_ = Object{};
  auto& obj = as_object();
  obj.push_back(Member{std::move(key), std::move(v), 0});
  return obj.back().value;
}

Value& Value::push(Value v) {
  if (!is_array()) v_ = Array{};
  auto& arr = as_array();
  arr.push_back(std::move(v));
  return arr.back();
}

// Walks from the back because push may leave members unsorted, which rules out a binary search,
// and because the last of equal names must win. Null means either no such name or not an object.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& obj = as_object();
  for (auto it = obj.rbegin(); it != obj.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

void Value::sort_keys() {
  if (is_array()) {
    for (auto& e : as_array()) e.sort_keys();
  } else if (is_object()) {
    auto& obj = as_object();
    for (auto& m : obj) m.value.sort_keys();
    // Must be stable: equal names keep their given order, so the loop below can overwrite the
    // earlier with the later. For b, a=1, a=2 the sort gives a=1, a=2, b and the loop leaves a=2,
    // b.
    std::stable_sort(obj.begin(), obj.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    // Of equal names keep the last one given.
    Object out;
    out.reserve(obj.size());
    for (auto& m : obj) {
      if (!out.empty() && out.back().key == m.key)
        out.back() = std::move(m);
      else
        out.push_back(std::move(m));
    }
    obj = std::move(out);
  }
}

// The single_ flag takes no part here, so a value from f32 equals one made from the same number as
// a double, even where the two print differently.
bool Value::operator==(const Value& o) const { return v_ == o.v_; }

// --- floats ---------------------------------------------------------------

namespace {

// Lays out shortest digits the way the server has always written floats:
// plain decimals up to `max_int_digits` integer digits, ".0" for integral
// values, and an exponent beyond that or below 1e-5.
void layout(std::string& out, const char* sci, std::size_t n, int max_int_digits) {
  // sci: [-]d[.ddd]e[+-]xx
  std::string_view s(sci, n);
  if (!s.empty() && s[0] == '-') {
    // The sign goes straight to the output, so the digit arithmetic below sees only the magnitude.
    out.push_back('-');
    s.remove_prefix(1);
  }
  auto epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  if (epos != std::string_view::npos) {
    auto es = s.substr(epos + 1);
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp10);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int length = static_cast<int>(digits.size());
  // For 1.25e+02 the digits are 125, length is 3 and exp10 is 2, so k = 0 and kk = 3, which prints
  // 125.0.
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;           // position of the decimal point
  if (k >= 0 && kk <= max_int_digits) {
    // Integral values: 1.5e+03 has digits 15, k = 2 and kk = 4, so two zeros are added to give
    // 1500.0.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    // The point falls inside the digits: 1.25e+01 has kk = 2 and splits 125 into 12.5.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk), std::string::npos);
  } else if (kk > -5 && kk <= 0) {
    // Here -kk zeros follow the point: 1.25e-03 has kk = -2 and gives 0.00125. The smallest
    // exponent that still lands here is -5, where kk = -4.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    // A single digit gets no point in exponent form: 1e-06 becomes 1e-6, the exponent losing its
    // padding.
    out += digits;
    out.push_back('e');
    out += std::to_string(kk - 1);
  } else {
    // With a limit of 16, 1.5e+20 has kk = 21 and becomes 1.5e20, without a plus sign.
    out.push_back(digits[0]);
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

// The shortest digits that read back as the same value, in scientific form
// ("1.25e+02"). libc++ 14 (the WebAssembly build) has no floating-point
// to_chars; there the precision grows until the correctly rounded text reads
// back the same: to_chars's digits, but for rare values just above a power of
// two, where it may need one digit more.
template <class F>
std::size_t shortest_scientific(char* buf, std::size_t size, F v) {
#if defined(__EMSCRIPTEN__)
  for (int precision = 0; precision < 17; ++precision) {
    const int n = std::snprintf(buf, size, "%.*e", precision, static_cast<double>(v));
    F back;
    // Reads back in F's own precision. A float compared as a double would need many more digits:
    // 0.1f already matches at precision 0, as 1e-01.
    if constexpr (std::is_same_v<F, float>) back = std::strtof(buf, nullptr);
    else back = std::strtod(buf, nullptr);
    if (back == v) return static_cast<std::size_t>(n);
  }
  return static_cast<std::size_t>(std::snprintf(buf, size, "%.16e", static_cast<double>(v)));
#else
  // Without a precision argument to_chars gives the shortest text that round-trips for the type of
  // v, so a float must arrive here as a float and not widened.
  auto r = std::to_chars(buf, buf + size, v, std::chars_format::scientific);
  return static_cast<std::size_t>(r.ptr - buf);
#endif
}

}  // namespace

void write_f64(std::string& out, double d) {
  // JSON has no NaN or infinity, so both become null and don't read back as numbers.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    // Both zeros compare equal to 0, so only signbit can tell them apart and keep the sign.
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Sixteen integer digits at most: 1e15 prints in full with .0 at the end, 1e16 stays 1e16.
  layout(out, buf, shortest_scientific(buf, sizeof buf, d), 16);
}

void write_f32(std::string& out, float f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  if (f == 0) {
    out += std::signbit(f) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // The limit for floats is lower: 1e12 prints in full, 1e13 as 1e13.
  layout(out, buf, shortest_scientific(buf, sizeof buf, f), 13);
}

std::string format_f64(double d) {
  std::string s;
  write_f64(s, d);
  return s;
}

std::string format_f32(float f) {
  std::string s;
  write_f32(s, f);
  return s;
}

// --- text -----------------------------------------------------------------

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the text not yet copied. All before it is already in out, so stretches without
  // escapes are appended in one piece.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned cast, bytes of multi-byte UTF-8 characters could be negative and be
    // taken for control characters.
    auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        // This continues the for loop, not the switch: the byte stays in the pending run. UTF-8
        // bytes from 0x80 up pass through unchanged.
        if (c >= 0x20) continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace {

void newline(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

// Recurses once per nesting depth, with level counting the depth for indentation. An indent of 0
// selects the compact form, and opt is handed down unchanged, so key sorting applies to nested
// objects too.
void write_value(std::string& out, const Value& v, const WriteOptions& opt, int level) {
  switch (v.kind()) {
    case Value::Kind::null: out += "null"; break;
    case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::u64: {
      // The longest 64-bit integer takes 20 characters, sign included, so to_chars can't run out
      // of room.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_u64());
      out.append(buf, r.ptr);
      break;
    }
    case Value::Kind::i64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_i64());
      out.append(buf, r.ptr);
      break;
    }
    case Value::Kind::f64:
      if (v.is_single())
        write_f32(out, static_cast<float>(v.as_f64()));
      else
        write_f64(out, v.as_f64());
      break;
    case Value::Kind::string: write_string(out, v.as_string()); break;
    case Value::Kind::array: {
      const auto& arr = v.as_array();
      out.push_back('[');
      // Leaves before any newline is written, so an empty array stays [] in the indented form as
      // well.
      if (arr.empty()) {
        out.push_back(']');
        break;
      }
      bool first = true;
      for (const auto& e : arr) {
        if (!first) out.push_back(',');
        first = false;
        if (opt.indent) newline(out, opt.indent, level + 1);
        write_value(out, e, opt, level + 1);
      }
      if (opt.indent) newline(out, opt.indent, level);
      out.push_back(']');
      break;
    }
    case Value::Kind::object: {
      const auto& obj = v.as_object();
      out.push_back('{');
      if (obj.empty()) {
        out.push_back('}');
        break;
      }
      // Sorting pointers leaves the const value as it is and copies no members. Without sort_keys
      // the members go out in stored order, duplicates included.
      std::vector<const Member*> order;
      order.reserve(obj.size());
      for (const auto& m : obj) order.push_back(&m);
      if (opt.sort_keys) {
        std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
        // Of equal names only the last one given is written.
        std::vector<const Member*> unique;
        for (auto* m : order) {
          if (!unique.empty() && unique.back()->key == m->key)
            unique.back() = m;
          else
            unique.push_back(m);
        }
        order = std::move(unique);
      }
      bool first = true;
      for (const auto* m : order) {
        if (!first) out.push_back(',');
        first = false;
        if (opt.indent) newline(out, opt.indent, level + 1);
        write_string(out, m->key);
        out += opt.indent ? ": " : ":";
        write_value(out, m->value, opt, level + 1);
      }
      if (opt.indent) newline(out, opt.indent, level);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

void write(std::string& out, const Value& v, WriteOptions opt) { write_value(out, v, opt, 0); }

std::string to_string(const Value& v, WriteOptions opt) {
  std::string out;
  write(out, v, opt);
  return out;
}

}  // namespace korvan::json
