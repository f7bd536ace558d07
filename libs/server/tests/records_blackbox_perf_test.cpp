#include <gtest/gtest.h>

#include <string>

#include "korvan/server/records/blackbox.hpp"
#include "korvan/server/records/perf.hpp"

namespace korvan::server::records {
namespace {

Entry sample_entry() {
  Entry e;
  e.n = 3;
  e.at_ms = 1700000000123;
  e.who = "Boss \"B\" \\ \t\x01 é/";
  e.action = "channel.create";
  e.detail.set("b", 1);
  e.detail.set("a", Value("x\x02y"));
  e.detail.set("list", Value(json::Array{Value(-4), Value(nullptr), Value(true)}));
  e.prev = std::string(64, '0');
  e.hash = std::string(64, 'a');
  e.sig = std::string(128, 'b');
  return e;
}

const std::string kLine =
    "{\"n\":3,\"at_ms\":1700000000123,\"who\":\"Boss \\\"B\\\" \\\\ \\t\\u0001 \xc3\xa9/\",\"action\":"
    "\"channel.create\",\"detail\":{\"a\":\"x\\u0002y\",\"b\":1,\"list\":[-4,null,true]},\"prev\":\"" +
    std::string(64, '0') + "\",\"hash\":\"" + std::string(64, 'a') + "\",\"sig\":\"" + std::string(128, 'b') + "\"}";

TEST(RecordsBlackBox, LineIsExactAndRoundTrips) {
  Entry e = sample_entry();
  EXPECT_EQ(e.write_json(), kLine);
  auto back = Entry::from_json_slice(kLine);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);
  EXPECT_EQ(back->write_json(), kLine);

  Entry empty;
  EXPECT_NE(empty.write_json().find("\"detail\":null"), std::string::npos);
  empty.detail = Value::object();
  EXPECT_NE(empty.write_json().find("\"detail\":{}"), std::string::npos);
}

TEST(RecordsBlackBox, ReadDetailSortsAndKeepsLastMember) {
  auto line = kLine;
  line.replace(line.find("{\"a\""), std::string("{\"a\":\"x\\u0002y\",\"b\":1,\"list\":[-4,null,true]}").size(),
               "{\"z\":{\"d\":1,\"c\":2},\"b\":1,\"b\":7}");
  auto e = Entry::from_json_slice(line);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(json::compact(e->detail), R"({"b":7,"z":{"c":2,"d":1}})");
}

TEST(RecordsBlackBox, ReadFailures) {
  auto without = [](std::string key) {
    auto line = kLine;
    auto at = line.find(",\"" + key + "\":");
    auto end = line.find(",\"", at + 1);
    if (end == std::string::npos) end = line.size() - 1;
    line.erase(at, end - at);
    return line;
  };
  auto with_n = [](std::string value) {
    auto line = kLine;
    line.replace(line.find("\"n\":3"), 5, "\"n\":" + value);
    return line;
  };
  struct Case {
    std::string line;
    std::string error_prefix;  // empty: reads
  } cases[] = {
      {without("sig"), "missing field `sig`"},
      {"{\"n\":1," + kLine.substr(1), "duplicate field `n`"},
      {with_n("-1"), "invalid value: integer `-1`, expected u64"},
      {with_n("1.5"), "invalid type: floating point `1.5`, expected u64"},
      {with_n("\"3\""), "invalid type: string \"3\", expected u64"},
      {with_n("18446744073709551615"), ""},
      {with_n("18446744073709551616"), "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {kLine + " {}", "trailing characters"},
      {kLine.substr(0, kLine.size() - 1) + ",\"extra\":[1,[2],{\"n\":\"x\"}]}", ""},
      {"[1,2,\"w\",\"a\",null,\"p\",\"h\"]", "invalid length 7, expected struct Entry with 8 elements"},
      {"[1,2,\"w\",\"a\",null,\"p\",\"h\",\"s\"]", ""},
      {"[1,2,\"w\",\"a\",null,\"p\",\"h\",\"s\",9]", "trailing characters"},
      {"\"line\"", "invalid type: string \"line\", expected struct Entry"},
      {"  \t" + kLine + "\r\n ", ""},
  };
  for (const auto& c : cases) {
    auto r = Entry::from_json_slice(c.line);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r) << c.line << " -> " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error().text().substr(0, c.error_prefix.size()), c.error_prefix) << r.error().text();
      EXPECT_NE(r.error().text().find(" at line 1 column "), std::string::npos) << r.error().text();
    }
  }
}

TEST(RecordsBlackBox, ListAnswerSortsMembers) {
  Entry e = sample_entry();
  auto text = json::compact(Entry::list_to_json(std::span<const Entry>(&e, 1)));
  std::vector<std::string> order = {"action", "at_ms", "detail", "hash", "n", "prev", "sig", "who"};
  std::size_t last = 0;
  for (const auto& k : order) {
    auto at = text.find("\"" + k + "\":");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
}

PerfSample sample_with_people() {
  PerfSample s;
  s.at_ms = 1000;
  s.kbps_in = 12;
  s.kbps_out = 34;
  s.people.push_back({"A \"quoted\"", "0123456789abcdefXYZ", 2, 10, 3, 4, true, false});
  s.people.push_back({"Bot", "ffff", 2, 0, 0, 0, false, true});
  s.people.push_back({"Ünï", "äöüäöüäöüäöüäöüäöü", 1, 1, 2, 3, false, false});
  return s;
}

TEST(RecordsPerf, RowFromSampleAndLineRoundTrip) {
  PerfSample s = sample_with_people();
  Row r = Row::from_sample(s);
  ASSERT_EQ(r.p.size(), 2u);  // the AI participant is left out
  EXPECT_EQ(r.p[0].fingerprint, "0123456789abcdef");
  EXPECT_EQ(r.p[1].fingerprint, "äöüäöüäöüäöüäöüä");  // 16 characters, not bytes
  EXPECT_FALSE(r.c.has_value());
  auto line = r.write_json();
  EXPECT_EQ(line,
            "{\"t\":1000,\"i\":12,\"o\":34,\"p\":[[\"A \\\"quoted\\\"\",\"0123456789abcdef\",10,3,4,1],"
            "[\"\xc3\x9cn\xc3\xaf\",\"" + r.p[1].fingerprint + "\",1,2,3,0]]}");
  auto back = Row::from_json_slice(line);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(back->write_json(), line);

  s.cpu_pct = 12.34f;
  s.mem_mb = 77;
  s.people.clear();
  s.people.push_back({"Bot", "f", 0, 0, 0, 0, false, true});
  Row with = Row::from_sample(s);
  EXPECT_TRUE(with.p.empty());
  EXPECT_EQ(with.write_json(), R"({"t":1000,"i":12,"o":34,"c":12.3,"m":77,"p":[]})");
  auto back2 = Row::from_json_slice(with.write_json());
  ASSERT_TRUE(back2);
  EXPECT_EQ(*back2, with);
}

TEST(RecordsPerf, CpuRoundsHalfAwayFromZeroInSinglePrecision) {
  EXPECT_EQ(round_tenth(12.34f), 12.3f);
  EXPECT_EQ(round_tenth(12.35f), 12.4f);  // 12.35f * 10 is exactly 123.5f
  EXPECT_EQ(json::format_f32(round_tenth(12.0f)), "12.0");
  EXPECT_EQ(json::format_f32(round_tenth(37.5f)), "37.5");
  Row r;
  r.c = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(r.write_json(), R"({"t":0,"i":0,"o":0,"c":null,"p":[]})");
}

TEST(RecordsPerf, LineReadRules) {
  struct Case {
    const char* line;
    const char* error_prefix;
  } cases[] = {
      {R"({"t":1,"i":2,"o":3,"c":null,"m":null,"p":[]})", ""},
      {R"({"t":1,"i":2,"o":3,"c":5,"p":[]})", ""},
      {R"({"i":2,"o":3,"p":[]})", "missing field `t`"},
      {R"({"t":1,"i":2,"o":3})", "missing field `p`"},
      {R"({"t":1,"t":1,"i":2,"o":3,"p":[]})", "duplicate field `t`"},
      {R"({"t":1,"i":2,"o":3,"m":-1,"p":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"t":1,"i":2,"o":3,"p":[["a","b",1,2,3]]})", "invalid length 5, expected tuple struct Seen with 6 elements"},
      {R"({"t":1,"i":2,"o":3,"p":[["a","b",1,2,3,256]]})", "invalid value: integer `256`, expected u8"},
      {R"({"t":1,"i":2,"o":3,"p":[["a","b",1,2,3,1,0]]})", "trailing characters"},
      {R"({"t":1,"i":2,"o":3,"p":[["a","b",1.5,2,3,1]]})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"t":1,"i":2,"o":3,"p":[{"0":"a"}]})", "invalid type: map, expected tuple struct Seen"},
      {R"({"t":1,"i":2,"o":3,"p":[],"x":{}} {})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = Row::from_json_slice(c.line);
    std::string prefix = c.error_prefix;
    if (prefix.empty()) {
      EXPECT_TRUE(r) << c.line << " -> " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error().text().substr(0, prefix.size()), prefix) << r.error().text();
    }
  }
  auto seen = Seen::from_json_slice(R"([["n","f",1,2,3,0]])");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->at(0).jitter_ms, 3u);
}

TEST(RecordsPerf, ReplayAnswer) {
  PerfSample s = sample_with_people();
  s.cpu_pct = 12.3f;
  auto text = json::compact(PerfSample::list_to_json(std::span<const PerfSample>(&s, 1)));
  EXPECT_EQ(text.substr(0, 56), R"([{"at_ms":1000,"cpu_pct":12.300000190734863,"kbps_in":12)");
  EXPECT_NE(text.find(R"("mem_mb":null)"), std::string::npos);
  EXPECT_NE(text.find(R"({"bot":true,"channel":2,"fingerprint":"ffff")"), std::string::npos);
  EXPECT_EQ(text.find(R"("bot":false)"), std::string::npos);
  EXPECT_NE(text.find(R"({"channel":2,"fingerprint":"0123456789abcdefXYZ","jitter_ms":4,"loss_permille":3,)"
                      R"("name":"A \"quoted\"","ping_ms":10,"relay":true})"),
            std::string::npos);
}

}  // namespace
}  // namespace korvan::server::records
