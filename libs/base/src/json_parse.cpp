// The one JSON tokenizer: builds a Value with byte offsets, refusing
// everything that is not strict JSON with the system's fixed texts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvan/base/json.hpp"

namespace korvan::json {

std::pair<std::uint32_t, std::uint32_t> position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, static_cast<std::uint32_t>(offset - line_start)};
}

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error trailing_error(std::string_view text, std::size_t at) {
  // One past the offending byte, so that the column counts it: for "1 x" the x is at offset 2 and
  // is reported at column 3.
  auto [l, c] = position_of(text, at + 1);
  return Error{"trailing characters", l, c, Error::Kind::syntax};
}

namespace {

// A JSON number's text as a double, or result_out_of_range for a value too
// large or too small for one. libc++ 14 (the WebAssembly build) has no
// floating-point from_chars; strtod in the "C" locale rounds the same way.
std::errc read_double(std::string_view text, double& out) {
#if defined(__EMSCRIPTEN__)
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::errc::invalid_argument;
  // ERANGE may also be set for tiny values that a double can still hold; those are kept.
  if (errno == ERANGE && (std::isinf(d) || d == 0.0)) return std::errc::result_out_of_range;
  out = d;
  return std::errc();
#else
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  (void)p;
  return ec;
#endif
}


// A recursive-descent parser over one text. Each parse method starts at i_ and leaves it just past
// what it read. On a fault it fills err_ and returns false, which every caller passes straight up,
// so the first fault is the one reported.
class Parser {
 public:
  explicit Parser(std::string_view text, std::size_t offset = 0) : s_(text), i_(std::min(offset, text.size())) {}

  // `depth` is the number of arrays and objects already open around this value.
  expected<Value, Error> value(int depth = 0) {
    Value v;
    if (!parse_value(v, depth)) return unexpected(std::move(err_));
    return v;
  }

  std::size_t skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    return i_;
  }
  std::size_t index() const { return i_; }

 private:
  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  // A fault at the byte about to be read (its column counts it).
  bool fail_peek(const char* msg) {
    // At the end of the text there is no byte to count, so the column stays at the last one: "[1"
    // fails at column 2.
    auto [l, c] = position_of(s_, std::min(s_.size(), i_ + 1));
    err_ = Error{msg, l, c, Error::Kind::syntax};
    return false;
  }
  // A fault at the last byte read.
  bool fail_here(const char* msg) {
    // Callers step over the bad byte first, then call this. In "nuxl" i_ is 3 after the x, which
    // gives column 3.
    auto [l, c] = position_of(s_, i_);
    err_ = Error{msg, l, c, Error::Kind::syntax};
    return false;
  }

  bool parse_value(Value& out, int depth) {
    skip_ws();
    if (eof()) return fail_peek("EOF while parsing a value");
    auto begin = static_cast<std::uint32_t>(i_);
    bool ok = false;
    switch (peek()) {
      case 'n':
        ok = ident("null");
        if (ok) out = Value();
        break;
      case 't':
        ok = ident("true");
        if (ok) out = Value(true);
        break;
      case 'f':
        ok = ident("false");
        if (ok) out = Value(false);
        break;
      case '"': {
        ++i_;
        std::string str;
        ok = parse_string(str);
        if (ok) out = Value(std::move(str));
        break;
      }
      case '[':
        // Checked before recursing, so kMaxDepth also bounds the use of the stack. Scalars are
        // allowed at the deepest level.
        if (depth + 1 > kMaxDepth) return fail_peek("recursion limit exceeded");
        ok = parse_array(out, depth + 1);
        break;
      case '{':
        if (depth + 1 > kMaxDepth) return fail_peek("recursion limit exceeded");
        ok = parse_object(out, depth + 1);
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          ok = parse_number(out);
        } else {
          return fail_peek("expected value");
        }
    }
    if (!ok) return false;
    // Set last, because the assignments to `out` above replace the whole Value, offsets included.
    // Leading white space is not part of the range.
    out.begin = begin;
    out.end = static_cast<std::uint32_t>(i_);
    return true;
  }

  bool ident(std::string_view word) {
    // The switch in parse_value() has already matched the first letter. What follows the word is
    // not looked at here: "nullx" gives null and leaves the x for the caller to refuse.
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (eof()) return fail_peek("EOF while parsing a value");
      if (peek() != word[k]) {
        ++i_;
        return fail_here("expected ident");
      }
      ++i_;
    }
    return true;
  }

  bool parse_array(Value& out, int depth) {
    ++i_;  // [
    Array items;
    skip_ws();
    if (eof()) return fail_peek("EOF while parsing a list");
    if (peek() == ']') {
      ++i_;
      out = Value(std::move(items));
      return true;
    }
    for (;;) {
      Value item;
      if (!parse_value(item, depth)) return false;
      items.push_back(std::move(item));
      skip_ws();
      if (eof()) return fail_peek("EOF while parsing a list");
      if (peek() == ']') {
        ++i_;
        break;
      }
      if (peek() != ',') return fail_peek("expected `,` or `]`");
      ++i_;
      skip_ws();
      // Only a closing bracket is caught here. If the text ends after the comma, parse_value()
      // reports it on the next round.
      if (!eof() && peek() == ']') return fail_peek("trailing comma");
    }
    out = Value(std::move(items));
    return true;
  }

  bool parse_object(Value& out, int depth) {
    ++i_;  // {
    Object members;
    skip_ws();
    if (eof()) return fail_peek("EOF while parsing an object");
    if (peek() == '}') {
      ++i_;
      out = Value(std::move(members));
      return true;
    }
    for (;;) {
      // peek() does not check for the end, so both ways into this line, the start and the step
      // after a comma, test eof() first.
      if (peek() != '"') return fail_peek("key must be a string");
      ++i_;
      Member m;
      if (!parse_string(m.key)) return false;
      // Just past the closing quote; the record reader places its duplicate-field error here.
      m.key_end = static_cast<std::uint32_t>(i_);
      skip_ws();
      if (eof()) return fail_peek("EOF while parsing an object");
      if (peek() != ':') return fail_peek("expected `:`");
      ++i_;
      if (!parse_value(m.value, depth)) return false;
      // Repeated keys are not looked for here; members are added in the order of the text.
      members.push_back(std::move(m));
      skip_ws();
      if (eof()) return fail_peek("EOF while parsing an object");
      if (peek() == '}') {
        ++i_;
        break;
      }
      if (peek() != ',') return fail_peek("expected `,` or `}`");
      ++i_;
      skip_ws();
      if (eof()) return fail_peek("EOF while parsing a value");
      if (peek() == '}') return fail_peek("trailing comma");
    }
    out = Value(std::move(members));
    return true;
  }

  int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u".
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail_peek("EOF while parsing a string");
      int d = hex_digit(peek());
      // Stepped over before it is judged, so that the error's column counts the bad digit.
      ++i_;
      if (d < 0) return fail_here("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  // Writes one code point in one to four bytes: U+20AC becomes E2 82 AC. It does not check for
  // surrogates; parse_string() refuses or joins them beforehand.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length of one well-formed UTF-8 sequence at i_, or 0.
  std::size_t utf8_len() const {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    std::size_t left = s_.size() - i_;
    unsigned char c = b(0);
    // Tests the length before reading, so a sequence cut off by the end of the text counts as
    // malformed.
    auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes; none of them
    // may start a sequence, so they end at the final return 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      // Below A0 the code point would fit in two bytes, an overlong form.
      if (c == 0xE0 && b(1) < 0xA0) return 0;
      // From A0 on these would be surrogates, U+D800 to U+DFFF.
      if (c == 0xED && b(1) >= 0xA0) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      // Below 90 the code point would fit in three bytes.
      if (c == 0xF0 && b(1) < 0x90) return 0;
      // From 90 on the code point would lie above U+10FFFF.
      if (c == 0xF4 && b(1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // Reads keys and string values alike. It starts after the opening quote and ends after the
  // closing one.
  bool parse_string(std::string& out) {
    for (;;) {
      // Copy the plain run in one go.
      std::size_t run = i_;
      while (run < s_.size()) {
        auto c = static_cast<unsigned char>(s_[run]);
        // These bytes need a closer look: the closing quote, an escape, a control character, or
        // the start of a multi-byte sequence to be checked.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      if (eof()) return fail_peek("EOF while parsing a string");
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) {
        ++i_;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c >= 0x80) {
        std::size_t n = utf8_len();
        if (n == 0) {
          ++i_;
          return fail_here("invalid unicode code point");
        }
        out.append(s_.data() + i_, n);
        i_ += n;
        continue;
      }
      // Backslash.
      ++i_;
      if (eof()) return fail_peek("EOF while parsing a string");
      char e = peek();
      ++i_;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t n1 = 0;
          if (!hex4(n1)) return false;
          // A low surrogate may only come second in a pair.
          if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          if (n1 >= 0xD800 && n1 <= 0xDBFF) {
            if (eof()) return fail_peek("EOF while parsing a string");
            if (peek() != '\\') {
              ++i_;
              return fail_here("unexpected end of hex escape");
            }
            ++i_;
            if (eof()) return fail_peek("EOF while parsing a string");
            if (peek() != 'u') {
              ++i_;
              return fail_here("unexpected end of hex escape");
            }
            ++i_;
            std::uint32_t n2 = 0;
            if (!hex4(n2)) return false;
            if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
            put_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
          } else {
            put_utf8(out, n1);
          }
          break;
        }
        default:
          return fail_here("invalid escape");
      }
    }
  }

  bool digit() const { return !eof() && peek() >= '0' && peek() <= '9'; }

  // Checks the grammar by hand first, because the library conversions accept forms that JSON does
  // not. Integers that fit keep their exact value; the rest become doubles.
  bool parse_number(Value& out) {
    std::size_t start = i_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      ++i_;
      if (eof()) return fail_peek("EOF while parsing a value");
    }
    if (!digit()) {
      ++i_;
      return fail_here("invalid number");
    }
    std::size_t int_start = i_;
    if (peek() == '0') {
      ++i_;
      // A leading zero must stand alone: 0 and 0.5 are numbers, 01 is not.
      if (digit()) {
        ++i_;
        return fail_here("invalid number");
      }
    } else {
      while (digit()) ++i_;
    }
    std::size_t int_end = i_;
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      ++i_;
      if (eof()) return fail_peek("EOF while parsing a value");
      if (!digit()) {
        ++i_;
        return fail_here("invalid number");
      }
      while (digit()) ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof()) return fail_peek("EOF while parsing a value");
      if (!digit()) {
        ++i_;
        return fail_here("invalid number");
      }
      while (digit()) ++i_;
    }
    if (!is_float) {
      std::uint64_t mag = 0;
      auto [p, ec] = std::from_chars(s_.data() + int_start, s_.data() + int_end, mag);
      (void)p;
      if (ec == std::errc()) {
        if (!neg) {
          // Non-negative integers are always stored as unsigned, so readers of signed values must
          // accept that kind too.
          out = Value(mag);
          return true;
        }
        if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
          // The magnitude 2^63 has no positive int64_t to negate, so -9223372036854775808 is
          // chosen directly.
          out = Value(mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag));
          return true;
        }
      }
      // -0 and integers beyond 64 bits are floating point.
    }
    double d = 0;
    // The text starts at the sign, so -0 becomes -0.0 and keeps it.
    const std::errc ec = read_double(s_.substr(start, i_ - start), d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      std::string_view num = s_.substr(start, i_ - start);
      auto epos = num.find_first_of("eE");
      // One error code covers both ends of the range, so the sign of the exponent decides: 1e-400
      // becomes 0.0 and 1e400 is refused.
      bool tiny = epos != std::string_view::npos && epos + 1 < num.size() && num[epos + 1] == '-';
      if (!tiny) return fail_here("number out of range");
      d = neg ? -0.0 : 0.0;
    } else if (ec != std::errc() || !std::isfinite(d)) {
      return fail_here("number out of range");
    }
    out = Value(d);
    return true;
  }

  // Only a view; the caller's text must outlive the parser.
  std::string_view s_;
  std::size_t i_ = 0;
  Error err_;
};

}  // namespace

// Reads one value and leaves what follows it unjudged. The second member of the result is the
// offset of the next byte that is not white space: 8 for {"a":1} x, or the text's size if nothing
// is left.
expected<Prefix, Error> parse_prefix(std::string_view text) {
  Parser p(text);
  auto v = p.value();
  KORVAN_TRY(std::move(v));
  Prefix out{std::move(*v), p.skip_ws()};
  return out;
}

// The parser sees the whole text, so offsets and error positions count from its beginning, not
// from `offset`. `depth` makes the nesting limit include containers the caller has already
// entered.
expected<Prefix, Error> parse_at(std::string_view text, std::size_t offset, int depth) {
  Parser p(text, offset);
  auto v = p.value(depth);
  KORVAN_TRY(std::move(v));
  Prefix out{std::move(*v), p.skip_ws()};
  return out;
}

expected<Value, Error> parse(std::string_view text) {
  auto pre = parse_prefix(text);
  KORVAN_TRY(std::move(pre));
  if (pre->rest < text.size()) return unexpected(trailing_error(text, pre->rest));
  return std::move(pre->value);
}

}  // namespace korvan::json
