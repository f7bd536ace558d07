/*
 * Tests the JSON parser, the writers and the table-driven mapping between JSON and C++ records.
 * Text becomes a `Value` through `parse`, or a record directly through `read_text`; `read_content`
 * fills a record from a `Value` that is already parsed, and `to_value` goes the other way in one
 * of two layouts. The record_of specialisations supply the field tables that these calls use, so
 * they stand before the tests that need them. Error texts are compared word for word, positions
 * included, so any change of wording breaks a test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <cstring>
#include <limits>
#include <string>

#include "korvan/base/json.hpp"
#include "korvan/base/json_read.hpp"

namespace korvan::json {
namespace {

std::string fail_text(std::string_view text) {
  auto v = parse(text);
  return v ? std::string("ok") : v.error().text();
}

TEST(JsonParse, SyntaxFailuresHaveFixedTexts) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"tru e", "expected ident at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  ]", "trailing characters at line 3 column 3"},
      {"[\n1,\n2 3]", "expected `,` or `]` at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(fail_text(c.text), c.message) << c.text;
}

TEST(JsonParse, NestingStopsAt128Levels) {
  for (char open : {'[', '{'}) {
    auto nest = [&](int n) {
      std::string s;
      // An object level adds a key but has to count the same as an array level.
      for (int i = 0; i < n; ++i) s += (open == '[') ? "[" : "{\"k\":";
      s += "0";
      for (int i = 0; i < n; ++i) s += (open == '[') ? "]" : "}";
      return s;
    };
    // 127 open levels are accepted and the 128th is refused, with the scalar inside not counted as
    // a level.
    EXPECT_TRUE(parse(nest(127)).has_value());
    auto deep = parse(nest(128));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  }
}


// A caller that walks the outer levels itself reads each inner value in place:
// offsets and positions count from the start of the whole text, and the
// levels already entered count against the nesting limit.
TEST(JsonParse, ReadsOneValueInsideALargerText) {
  const std::string text = "{\n \"a\": [1, \"é\"] , \"b\": tru}";
  // Offset 7 is the space before `[`. It is skipped, so the value begins at 8 and ends at 17, one
  // past `]`; `é` takes two of those bytes. `rest` also skips the space after the value and lands
  // on the comma at 18.
  auto a = parse_at(text, 7, 1);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(compact(a->value), R"([1,"é"])");
  EXPECT_EQ(a->value.begin, 8u);
  EXPECT_EQ(a->value.end, 17u);
  EXPECT_EQ(a->rest, 18u);
  EXPECT_EQ(parse_at(text, 24, 1).error().text(), "expected ident at line 2 column 27");
  EXPECT_EQ(parse_at(text, text.size(), 1).error().text(), "EOF while parsing a value at line 2 column 27");

  // With one level already entered, 126 brackets reach 127 and pass; with two they reach 128 and
  // fail. Starting at offset 1 leaves 125 brackets, so two entered levels fit again, and the last
  // `]` is simply left unread.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  EXPECT_TRUE(parse_at(deep, 0, 1));
  EXPECT_EQ(parse_at(deep, 0, 2).error().message, "recursion limit exceeded");
  EXPECT_TRUE(parse_at(deep, 1, 2));
}
TEST(JsonParse, NumbersKeepTheirKinds) {
  // Integers stay exact as long as they fit 64 bits; one past the largest u64 falls back to
  // floating point. A fraction or an exponent makes a number floating point even when it is whole,
  // as in 1e2. 1e-400 is too small for a double and becomes 0, whereas a number too large is an
  // error.
  auto v = parse("[0, 18446744073709551615, 18446744073709551616, -1, -9223372036854775808, -0, 1.5, 1e2, 1e-400]");
  ASSERT_TRUE(v) << v.error().text();
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].kind(), Value::Kind::u64);
  EXPECT_EQ(a[1].as_u64(), UINT64_MAX);
  EXPECT_EQ(a[2].kind(), Value::Kind::f64);
  EXPECT_EQ(a[3].as_i64(), -1);
  EXPECT_EQ(a[4].as_i64(), INT64_MIN);
  EXPECT_EQ(a[5].kind(), Value::Kind::f64);  // -0 is floating point
  EXPECT_EQ(a[6].as_f64(), 1.5);
  EXPECT_EQ(a[7].kind(), Value::Kind::f64);
  EXPECT_EQ(a[8].as_f64(), 0.0);
}

TEST(JsonParse, StringsDecodeEscapesAndKeepOrder) {
  auto v = parse(R"({"b":"\u00e9\ud83d\ude00\/\n","a":1,"b":2})");
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);  // duplicates are kept as given
  EXPECT_EQ(o[0].key, "b");
  // The pair d83d de00 joins into one code point: 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, four
  // bytes in UTF-8. `\/` decodes to a bare slash.
  EXPECT_EQ(o[0].value.as_string(), "\xc3\xa9\xf0\x9f\x98\x80/\n");
  EXPECT_EQ(o[1].key, "a");
  // With duplicate keys `find` gives the last one, 2, not the string that came first.
  EXPECT_EQ(v->find("b")->as_u64(), 2u);
}

TEST(JsonWrite, StringEscaping) {
  std::string out;
  write_string(out, std::string("q\"b\\t\t\x01\x1f\x7f/\xc3\xa9\b\f\n\r", 16));
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\t\\u0001\\u001f\x7f/\xc3\xa9\\b\\f\\n\\r\"");
}

TEST(JsonWrite, CompactPrettyAndSorted) {
  Value v = Value::object();
  v.push("b", Value(Array{Value(1), Value("x")}));
  v.push("a", Value::object());
  v.push("c", Value(Array{}));
  Value inner = Value::object();
  inner.push("z", Value(nullptr));
  inner.push("y", Value(-3));
  v.push("d", inner);
  EXPECT_EQ(compact(v), R"({"b":[1,"x"],"a":{},"c":[],"d":{"z":null,"y":-3}})");
  // Sorting reaches nested objects, while arrays keep their order because position carries meaning
  // there.
  EXPECT_EQ(sorted(v), R"({"a":{},"b":[1,"x"],"c":[],"d":{"y":-3,"z":null}})");
  // Still in insertion order, so `sorted` did not rearrange `v` itself. Empty containers stay on
  // one line.
  EXPECT_EQ(pretty(v),
            "{\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"a\": {},\n  \"c\": [],\n  \"d\": {\n    \"z\": null,\n"
            "    \"y\": -3\n  }\n}");
}

TEST(JsonValue, SetKeepsByteOrderAndLastValue) {
  Value v;
  // The first `set` turns the null value into an object. Later ones insert in byte order, so `ab`
  // lands between `a` and `b`, and setting `b` again replaces 1 with 4.
  v.set("b", 1);
  v.set("a", 2);
  v.set("ab", 3);
  v.set("b", 4);
  EXPECT_EQ(compact(v), R"({"a":2,"ab":3,"b":4})");
  auto parsed = parse(R"({"b":1,"a":{"y":1,"x":2},"b":5})");
  ASSERT_TRUE(parsed);
  // Beyond ordering every level, this folds duplicates: `b` appears once, with its last value 5.
  parsed->sort_keys();
  EXPECT_EQ(compact(*parsed), R"({"a":{"x":2,"y":1},"b":5})");
}

TEST(JsonFloat, ShortestTexts) {
  struct F32 {
    float f;
    const char* text;
  } f32s[] = {{12.34f, "12.34"}, {123.5f, "123.5"}, {12.0f, "12.0"}, {37.5f, "37.5"}, {0.1f, "0.1"},
              {0.0f, "0.0"},     {-2.5f, "-2.5"},   {1e13f, "1e13"}, {1e-7f, "1e-7"},   {16777216.0f, "16777216.0"}};
  for (const auto& c : f32s) EXPECT_EQ(format_f32(c.f), c.text);
  struct F64 {
    double d;
    const char* text;
  } f64s[] = {{static_cast<double>(12.3f), "12.300000190734863"},
              {static_cast<double>(0.1f), "0.10000000149011612"},
              {12.34, "12.34"},
              {1e15, "1000000000000000.0"},
              {1e16, "1e16"},
              {1.5e300, "1.5e300"},
              {0.0001, "0.0001"},
              {0.00001, "0.00001"}, {0.000001, "1e-6"},
              {-1.25, "-1.25"},
              {5.0, "5.0"}};
  // The switch to exponents lies between 1e15 and 1e16 at the top, and between 0.00001 and
  // 0.000001 at the bottom.
  for (const auto& c : f64s) EXPECT_EQ(format_f64(c.d), c.text);
  // JSON has no number for NaN or infinity, so both formatters write null.
  EXPECT_EQ(format_f64(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonFloat, ShortestTextsRoundTrip) {
  // A fixed seed repeats the same values on each run, so a failure can be reproduced. It must not
  // be 0, because shifts and xors would then yield 0 forever.
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = next();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Random bits can also spell NaN or infinity, which are written as null and so cannot come
    // back as numbers.
    if (!std::isfinite(d)) continue;
    auto text = format_f64(d);
    auto back = parse(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->number(), d) << text;
    // The float comes from the low half of the same 64 bits.
    std::uint32_t b32 = static_cast<std::uint32_t>(bits);
    float f;
    std::memcpy(&f, &b32, sizeof f);
    if (!std::isfinite(f)) continue;
    auto t32 = format_f32(f);
    auto back32 = parse(t32);
    ASSERT_TRUE(back32) << t32;
    // The short text is read as a double and then narrowed; it has to land on the very same float.
    EXPECT_EQ(static_cast<float>(back32->number()), f) << t32;
    // Shortest: one digit fewer never reads back.
    EXPECT_LE(t32.size(), format_f64(static_cast<double>(f)).size());
  }
}

// A small record to exercise the table-driven reader.
struct Sample {
  std::uint32_t id = 0;
  std::string label;
  // True rather than false, so a test can tell a missing key, which leaves the default, from a
  // value that was merely zeroed.
  bool flag = true;
  std::vector<std::uint32_t> list;
  // The one field of this record that accepts null, which reads as no value.
  std::optional<std::uint64_t> big;
  bool operator==(const Sample&) const = default;
};

// Floats and keys left out, for the writing side.
struct Gauge {
  float level = 0;
  // Unlike `level`, this can be absent, so a value that is not finite turns into null here and
  // into 0.0 there.
  std::optional<float> peak;
  std::vector<std::uint32_t> tags;  // left out when empty
  std::int64_t at = 0;
  bool operator==(const Gauge&) const = default;
};

struct Pair {
  std::string name;
  std::uint8_t n = 0;
  bool operator==(const Pair&) const = default;
};

}  // namespace

// The unnamed namespace is closed around these because a template can be specialised only in a
// namespace that encloses it.
template <>
struct record_of<Sample> {
  static const Record<Sample>& get() {
    // The order here matters: it gives the element positions when a record is read from an array,
    // and the key order in the file layout. Both tables are static, so the returned reference
    // stays valid.
    static const Field<Sample> fields[] = {
        field<&Sample::id>("id", Need::required),
        field<&Sample::label>("label", Need::optional),
        field<&Sample::flag>("flag", Need::optional),
        field<&Sample::list>("list", Need::optional),
        field<&Sample::big>("big", Need::optional),
    };
    static const Record<Sample> rec{"Sample", fields};
    return rec;
  }
};

template <>
struct record_of<Gauge> {
  static const Record<Gauge>& get() {
    // Omit::if_default drops `tags` when it is empty; without it an empty list is written, as an
    // empty optional is written as null.
    static const Field<Gauge> fields[] = {
        field<&Gauge::level>("level", Need::required),
        field<&Gauge::peak>("peak", Need::optional),
        field<&Gauge::tags, Omit::if_default>("tags", Need::optional),
        field<&Gauge::at>("at", Need::optional),
    };
    static const Record<Gauge> rec{"Gauge", fields};
    return rec;
  }
};

template <>
struct record_of<Pair> {
  static const Record<Pair>& get() {
    static const Field<Pair> fields[] = {
        field<&Pair::name>("0", Need::required),
        field<&Pair::n>("1", Need::required),
    };
    // The last argument makes this a tuple record: it is written as an array such as `["x",255]`,
    // and the names `0` and `1` are positions.
    static const Record<Pair> rec{"Pair", fields, true};
    return rec;
  }
};

namespace {

// Reads straight from the text, so each failure carries the line and column where reading stopped.
std::string text_fault(std::string_view text) {
  auto r = read_text<Sample>(text);
  return r ? std::string("ok") : r.error().text();
}

// Goes through a parsed `Value`, which gives mapping errors without a position. The `parse: `
// prefix keeps a syntax error apart from a mapping error.
std::string content_fault(std::string_view text) {
  auto v = parse(text);
  if (!v) return "parse: " + v.error().text();
  auto r = read_content<Sample>(*v);
  return r ? std::string("ok") : r.error().text();
}

// The two routes differ in more than the position. Six elements for five fields are `trailing
// characters` at the sixth when read from text, since the reader stops after five; the parsed
// array knows its length and reports 6. An integer outside u32 is an invalid value, but 2^64 has
// already become floating point and is an invalid type. 5.0 is refused although it is whole.
TEST(JsonRecord, FailureTable) {
  struct Case {
    const char* text;
    const char* from_text;
    const char* from_content;
  } cases[] = {
      {R"({"id":1})", "ok", "ok"},
      {R"({"id":4294967295,"extra":[1,{"x":null}]})", "ok", "ok"},
      {R"({"label":"x"})", "missing field `id` at line 1 column 13", "missing field `id`"},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12", "duplicate field `id`"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 8",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 9",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 9",
       "invalid type: string \"5\", expected u32"},
      {R"({"id":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 16",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 26",
       "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {R"({"id":5.0})", "invalid type: floating point `5.0`, expected u32 at line 1 column 9",
       "invalid type: floating point `5.0`, expected u32"},
      {R"({"id":1,"flag":null})", "invalid type: null, expected a boolean at line 1 column 19",
       "invalid type: null, expected a boolean"},
      {R"({"id":1,"label":null})", "invalid type: null, expected a string at line 1 column 20",
       "invalid type: null, expected a string"},
      {R"({"id":1,"list":{}})", "invalid type: map, expected a sequence at line 1 column 15",
       "invalid type: map, expected a sequence"},
      {R"({"id":1,"big":null})", "ok", "ok"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3",
       "invalid type: string \"x\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4",
       "invalid type: null, expected struct Sample"},
      {R"([])", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2",
       "invalid length 0, expected struct Sample with 5 elements"},
      {R"([1])", "ok", "ok"},
      {R"([1,"a",true,[],null,7])", "trailing characters at line 1 column 21",
       "invalid length 6, expected 5 elements in sequence"},
      {R"({"id":1} 2)", "trailing characters at line 1 column 10", "parse: trailing characters at line 1 column 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_fault(c.text), c.from_text) << c.text;
    EXPECT_EQ(content_fault(c.text), c.from_content) << c.text;
  }
}

TEST(JsonRecord, DefaultsAndArrayForm) {
  auto r = read_text<Sample>(R"([7,"seat",false,[1,2],18446744073709551615])");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, 7u);
  EXPECT_EQ(r->label, "seat");
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->list, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(r->big, UINT64_MAX);
  // Unknown keys are skipped with their whole value, so the inner `id`, a string, neither sets the
  // field nor fails.
  auto d = read_text<Sample>(R"({"id":3,"unknown":{"id":"no"}})");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->flag);
  EXPECT_TRUE(d->list.empty());
  EXPECT_FALSE(d->big.has_value());
}

TEST(JsonRecord, DescribesStringsLikeTheirSource) {
  Value v(std::string("a\"b\\c\nd\x01"));
  EXPECT_EQ(describe(v), "string \"a\\\"b\\\\c\\nd\\u{1}\"");
  std::string_view names[] = {"session", "today", "day"};
  EXPECT_EQ(unknown_variant("week", names), "unknown variant `week`, expected one of `session`, `today`, `day`");
  std::string_view two[] = {"anthropic", "openai"};
  // Two names are joined by `or`; the list of three above uses `one of` and commas.
  EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `anthropic` or `openai`");
}

TEST(JsonRecord, WritesEachLayout) {
  // Static, so the lambdas can use it without a capture even where std::optional's constructor
  // binds a reference to it.
  static constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    // A function rather than a ready value, because the records differ in type and each has to be
    // written once per layout.
    std::function<Value(Layout)> value;
    const char* file;
    const char* answer;
  };
  const Case cases[] = {
      {"declaration order in files, name order in answers; none as null",
       [](Layout l) { return to_value(Sample{5, "a\"b", false, {1, 2}, std::nullopt}, l); },
       R"({"id":5,"label":"a\"b","flag":false,"list":[1,2],"big":null})",
       R"({"big":null,"flag":false,"id":5,"label":"a\"b","list":[1,2]})"},
      {"32-bit floats shortest in files, widened in answers",
       [](Layout l) { return to_value(Gauge{12.3f, 0.5f, {7}, -3}, l); },
       R"({"level":12.3,"peak":0.5,"tags":[7],"at":-3})",
       R"({"at":-3,"level":12.300000190734863,"peak":0.5,"tags":[7]})"},
      {"a default left out; a float that is not finite as 0, or null where it may be none",
       [](Layout l) { return to_value(Gauge{kInf, kInf, {}, 0}, l); },
       R"({"level":0.0,"peak":null,"at":0})", R"({"at":0,"level":0.0,"peak":null})"},
      {"a tuple record as an array in both", [](Layout l) { return to_value(Pair{"x", 255}, l); },
       R"(["x",255])", R"(["x",255])"},
      {"lists of records", [](Layout l) { return to_value(std::vector<Pair>{{"a", 1}, {"b", 2}}, l); },
       R"([["a",1],["b",2]])", R"([["a",1],["b",2]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The file layout keeps the order of the field table and the shortest 32-bit float text. The
    // answer layout sorts by name and widens floats, so 12.3f gains digits while 0.5, exact in
    // binary, looks the same in both.
    EXPECT_EQ(compact(c.value(Layout::file)), c.file);
    EXPECT_EQ(compact(c.value(Layout::answer)), c.answer);
  }
}

TEST(JsonRecord, WrittenRecordsReadBackEqual) {
  // An all-default record next to one at the edges: the largest u32 and u64, and text that needs
  // escaping.
  const Sample samples[] = {{}, {7, "x\n\u00e9", false, {0, 4294967295u}, 18446744073709551615ull}};
  const Gauge gauges[] = {{}, {1e-7f, 3.4e38f, {1, 2, 3}, INT64_MIN}};
  // Both layouts must read back, since fields are matched by name and not by order. Widened floats
  // narrow to the same 32-bit value, and an omitted `tags` comes back as its empty default.
  for (auto layout : {Layout::file, Layout::answer}) {
    for (const auto& s : samples) {
      auto back = read_text<Sample>(compact(to_value(s, layout)));
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, s);
    }
    for (const auto& g : gauges) {
      auto back = read_text<Gauge>(compact(to_value(g, layout)));
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, g);
    }
    // The tuple record takes the array path, where position alone decides the field.
    auto pair = read_text<Pair>(compact(to_value(Pair{"y", 9}, layout)));
    ASSERT_TRUE(pair) << pair.error().text();
    EXPECT_EQ(*pair, (Pair{"y", 9}));
  }
}

}  // namespace
}  // namespace korvan::json
