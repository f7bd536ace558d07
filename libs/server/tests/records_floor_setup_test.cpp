/*
 * Checks how Plan and Setup are written to and read from JSON, including the exact wording of read
 * errors. Both types have two written forms, a text with keys in a fixed order and a value whose
 * keys come out sorted by name. They also have two readers: one takes text and adds a line and
 * column to its errors, the other takes a parsed value and has no position to give. The Plan cases
 * go through both readers by way of small helpers that reduce a result to a string, while the
 * Setup tests share one filled sample.
 */
#include <gtest/gtest.h>

#include "korvan/server/records/floor.hpp"
#include "korvan/server/records/setup.hpp"

namespace korvan::server::records {
namespace {

// Reads text both from text and, when it parses, from the parsed value.
template <class Reader>
std::string outcome(Reader reader, std::string_view text) {
  // Success collapses to "ok", so a caller learns only that the input was accepted. Tests that
  // care about the values read have to call the reader themselves.
  auto r = reader(text);
  return r ? std::string("ok") : r.error().text();
}

std::string plan_text(std::string_view t) { return outcome([](std::string_view s) { return Plan::from_json(s); }, t); }
// The parse result is dereferenced unchecked, so t must be well-formed JSON. Text with something
// after the closing brace can go through plan_text only.
std::string plan_content(std::string_view t) {
  return outcome([](std::string_view s) { return Plan::from_content(*json::parse(s)); }, t);
}

// The two written forms differ in key order: to_json_text starts with width and height and ends
// with tables, while the compact value is sorted, from height to width.
TEST(RecordsFloor, WritesEveryKeyInOrder) {
  Plan p;
  p.width = 20;
  p.height = 12;
  p.seats.push_back({1, "A1", 2, 3});
  p.tables.push_back({1, 1, 4, 2, "Team"});
  const std::string text =
      R"({"width":20,"height":12,"self_pick":true,"seats":[{"id":1,"label":"A1","x":2,"y":3}],)"
      R"("tables":[{"x":1,"y":1,"w":4,"h":2,"label":"Team"}]})";
  EXPECT_EQ(p.to_json_text(), text);
  auto back = Plan::from_json(text);
  ASSERT_TRUE(back) << back.error().text();
  // Equal values show that nothing was lost in reading; writing the value again then shows that
  // the text form is stable.
  EXPECT_EQ(*back, p);
  EXPECT_EQ(back->to_json_text(), text);
  EXPECT_EQ(json::compact(p.to_json()),
            R"({"height":12,"seats":[{"id":1,"label":"A1","x":2,"y":3}],"self_pick":true,)"
            R"("tables":[{"h":2,"label":"Team","w":4,"x":1,"y":1}],"width":20})");
  // Width and height are the only required keys. A missing self_pick reads as true and missing
  // lists read as empty, yet the writer puts out all five keys.
  auto small = Plan::from_json(R"({"width":10,"height":8})");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->to_json_text(), R"({"width":10,"height":8,"self_pick":true,"seats":[],"tables":[]})");
  // A seat or table without a label gets an empty one. The unknown key "color" is skipped without
  // an error, so it is gone once the plan is written again.
  auto seat = Plan::from_json(R"({"width":1,"height":1,"seats":[{"id":1,"x":0,"y":0}],"tables":[{"x":0,"y":0,"w":1,"h":1,"color":"red"}]})");
  ASSERT_TRUE(seat);
  EXPECT_EQ(seat->to_json_text(),
            R"({"width":1,"height":1,"self_pick":true,"seats":[{"id":1,"label":"","x":0,"y":0}],)"
            R"("tables":[{"x":0,"y":0,"w":1,"h":1,"label":""}]})");
}

// Both readers give the same message except for arrays that are too long. For a seat with five
// elements the text reader stops at the fifth with "trailing characters", while the value reader
// already knows the length and names it.
TEST(RecordsFloor, ReadFailures) {
  struct Case {
    const char* text;
    const char* from_text;  // without the position suffix
    // Compared whole, because an error from a parsed value carries no position.
    const char* from_content;
  } cases[] = {
      {R"({"height":8})", "missing field `width`", "missing field `width`"},
      {R"({"width":8})", "missing field `height`", "missing field `height`"},
      {R"({"width":1,"height":1,"seats":[[1]]})", "invalid length 2, expected struct Seat with 4 elements",
       "invalid length 2, expected struct Seat with 4 elements"},
      {R"({"width":1,"height":1,"seats":[[]]})", "invalid length 0, expected struct Seat with 4 elements",
       "invalid length 0, expected struct Seat with 4 elements"},
      {R"({"width":1,"height":1,"seats":[[1,"a",2]]})", "invalid length 3, expected struct Seat with 4 elements",
       "invalid length 3, expected struct Seat with 4 elements"},
      {R"({"width":1,"height":1,"seats":[[1,"a",2,3,4]]})", "trailing characters",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"width":1,"height":1,"tables":[{"x":0,"y":0,"w":1}]})", "missing field `h`", "missing field `h`"},
      {R"({"width":1,"height":1,"tables":[[0,0]]})", "invalid length 2, expected struct Table with 5 elements",
       "invalid length 2, expected struct Table with 5 elements"},
      {R"({"width":1,"height":1,"self_pick":"yes"})", "invalid type: string \"yes\", expected a boolean",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"width":1,"height":1,"self_pick":null})", "invalid type: null, expected a boolean",
       "invalid type: null, expected a boolean"},
      {R"({"width":1,"height":1,"seats":null})", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence"},
      {R"({"width":1,"height":1,"seats":[{"id":1,"x":4294967296,"y":0}]})",
       "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected u32"},
      {R"({"width":-1,"height":1})", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32"},
      {R"({"width":10.5,"height":1})", "invalid type: floating point `10.5`, expected u32",
       "invalid type: floating point `10.5`, expected u32"},
      {R"({"width":"10","height":1})", "invalid type: string \"10\", expected u32",
       "invalid type: string \"10\", expected u32"},
      {R"({"width":1,"width":1,"height":1})", "duplicate field `width`", "duplicate field `width`"},
      {R"([])", "invalid length 0, expected struct Plan with 5 elements",
       "invalid length 0, expected struct Plan with 5 elements"},
      {R"([10])", "invalid length 1, expected struct Plan with 5 elements",
       "invalid length 1, expected struct Plan with 5 elements"},
      {R"([10,8,true,[],[],1])", "trailing characters", "invalid length 6, expected 5 elements in sequence"},
      {R"("plan")", "invalid type: string \"plan\", expected struct Plan",
       "invalid type: string \"plan\", expected struct Plan"},
      {R"({"width":1,"height":1,"seats":[5]})", "invalid type: integer `5`, expected struct Seat",
       "invalid type: integer `5`, expected struct Seat"},
  };
  for (const auto& c : cases) {
    auto t = plan_text(c.text);
    // If the suffix were absent, find would return npos and substr would keep the whole message,
    // so this check alone would still pass. The next one makes sure the position is there.
    EXPECT_EQ(t.substr(0, t.find(" at line ")), c.from_text) << c.text;
    EXPECT_NE(t.find(" at line 1 column "), std::string::npos) << t;
    EXPECT_EQ(plan_content(c.text), c.from_content) << c.text;
  }
  // 4294967295 is the largest u32 and must still fit, one more is refused. A height of 0 is
  // accepted, and an unknown key is skipped along with its nested value.
  EXPECT_EQ(plan_text(R"({"width":4294967295,"height":0,"x":[{"y":null}]})"), "ok");
  // A plan may also be an array in field order. Two elements are enough, since the other three
  // have defaults, while [10] fails for lack of a height.
  EXPECT_EQ(plan_content(R"([10,8])"), "ok");
  // Columns count from one: the object fills columns 1 to 22, the space is 23 and the stray x is
  // 24.
  EXPECT_EQ(plan_text(R"({"width":1,"height":1} x)"), "trailing characters at line 1 column 24");
  // The lists can be read on their own as well, with the same messages as inside a plan.
  EXPECT_EQ(seats_from_content(Value("x")).error().text(), "invalid type: string \"x\", expected a sequence");
  // The four numbers are x, y, w and h, so h is 4; only the trailing label may be left out of a
  // table array.
  EXPECT_EQ(tables_from_content(*json::parse(R"([[1,2,3,4]])"))->at(0).h, 4u);
}

// Fills all four lists. The channels cover both sides of the optional parts: one has an id and row
// 0, the other has no id and row 4. The expected texts below depend on these exact values.
Setup full_setup() {
  Setup s;
  s.channels = std::vector<ChannelRow>{{7, "Game", "", "Player", {"Crew"}, 0}, {std::nullopt, "Other", "x", "", {}, 4}};
  // Kick is added before speak, yet the answer lists speak first, so the written order does not
  // follow the order of adding.
  s.roles = std::vector<RoleRow>{{"custom", 3, "Crew", "#abc", proto::Rights{}.with(proto::Right::kick).with(proto::Right::speak), 0}};
  s.members = std::vector<MemberRow>{{"fp", "Ann", "Player", {"Crew"}, 0}};
  s.medals = std::vector<MedalRow>{{1, "fp", "Ann", "Winner", "star", "LAN", "2024-05-01", "Bob", 12}};
  return s;
}

TEST(RecordsSetup, BothKeyOrdersRoundTrip) {
  records::Setup s = full_setup();
  const std::string answer =
      R"({"channels":[{"id":7,"min_role":"Player","only_for":["Crew"],"password":"","path":"Game"},)"
      R"({"id":null,"min_role":"","only_for":[],"password":"x","path":"Other","row":4}],)"
      R"("medals":[{"date":"2024-05-01","event":"LAN","fingerprint":"fp","given_by":"Bob","icon":"star","id":1,)"
      R"("name":"Ann","row":12,"title":"Winner"}],)"
      R"("members":[{"custom_roles":["Crew"],"fingerprint":"fp","name":"Ann","rank":"Player"}],)"
      R"("roles":[{"color":"#abc","id":3,"kind":"custom","name":"Crew","rights":["speak","kick"]}]})";
  // A row of 0 is left out: the first channel has no "row" key, the second has "row":4. A missing
  // id is written as null instead.
  EXPECT_EQ(json::compact(s.to_json()), answer);
  auto from_answer = records::Setup::from_json_text(answer);
  ASSERT_TRUE(from_answer) << from_answer.error().text();
  EXPECT_EQ(*from_answer, s);

  const std::string file = s.to_json_text();
  // 61 is the exact length of the expected opening, so both must change together. It pins the
  // two-space indent and id before path, where the sorted form has min_role in between.
  EXPECT_EQ(file.substr(0, 61), "{\n  \"channels\": [\n    {\n      \"id\": 7,\n      \"path\": \"Game\",\n");
  // The quote before roles matters: it keeps the search from stopping at "custom_roles" inside a
  // member.
  EXPECT_LT(file.find("\"roles\""), file.find("\"members\""));
  EXPECT_LT(file.find("\"members\""), file.find("\"medals\""));
  auto from_file = records::Setup::from_json_text(file);
  ASSERT_TRUE(from_file) << from_file.error().text();
  EXPECT_EQ(*from_file, s);
  // Reading the file form must lead back to both forms unchanged, whichever one the setup came
  // from.
  EXPECT_EQ(from_file->to_json_text(), file);
  EXPECT_EQ(json::compact(from_file->to_json()), answer);
}

TEST(RecordsSetup, PartsAndRows) {
  auto empty = records::Setup::from_json_text("{}");
  ASSERT_TRUE(empty);
  // A list that was not given stays unset and is not written, which differs from an empty list,
  // written as [].
  EXPECT_EQ(json::compact(empty->to_json()), "{}");
  // Null counts as not given, so channels vanishes from the output while the empty roles list
  // stays.
  auto some = records::Setup::from_json_text(R"({"channels":null,"roles":[],"x":{"y":[1]}})");
  ASSERT_TRUE(some);
  EXPECT_FALSE(some->channels.has_value());
  EXPECT_EQ(json::compact(some->to_json()), R"({"roles":[]})");
  // No field of a channel row is required. The defaults are written out, apart from row, which is
  // 0 and so omitted.
  auto row = records::Setup::from_json_text(R"({"channels":[{}]})");
  ASSERT_TRUE(row);
  EXPECT_EQ(json::compact(row->to_json()), R"({"channels":[{"id":null,"min_role":"","only_for":[],"password":"","path":""}]})");
  // Row arrays may stop early, unlike seat arrays: here id and path are set and the remaining
  // fields keep their defaults.
  auto arr = records::Setup::from_json_text(R"({"channels":[[7,"Game"]]})");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->channels->at(0).id, 7u);
  EXPECT_EQ(arr->channels->at(0).path, "Game");
  // Names of rights are trimmed and blank ones skipped, so " kick " counts and "" does not. The
  // key "colour" is unknown, which leaves color empty.
  auto roles = records::Setup::from_json_text(R"({"roles":[{"rights":["speak"," kick ",""],"colour":"red"}]})");
  ASSERT_TRUE(roles);
  EXPECT_EQ(roles->roles->at(0).color, "");
  EXPECT_EQ(roles->roles->at(0).rights, proto::Rights{}.with(proto::Right::speak).with(proto::Right::kick));
  // As an array, a setup takes its lists by position, channels first; the ones past the end stay
  // unset.
  auto content = records::Setup::from_content(*json::parse(R"([[{"path":"A"}]])"));
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->channels.has_value());
  EXPECT_FALSE(content->roles.has_value());

  struct Case {
    const char* text;
    const char* message;  // from text, without position
  } cases[] = {
      {R"({"channels":[[1,"a","b","c",[],0,9]]})", "trailing characters"},
      {R"({"channels":[{"id":"7"}]})", "invalid type: string \"7\", expected u32"},
      {R"({"channels":[{"id":4294967296}]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"channels":[{"id":-1}]})", "invalid value: integer `-1`, expected u32"},
      {R"({"channels":[{"row":-1}]})", "invalid value: integer `-1`, expected usize"},
      {R"({"channels":[{"row":null}]})", "invalid type: null, expected usize"},
      {R"({"channels":[{"password":null}]})", "invalid type: null, expected a string"},
      {R"({"roles":[{"rights":["fly"]}]})", "unknown right: fly"},
      {R"({"roles":[],"roles":[]})", "duplicate field `roles`"},
      {R"({"channels":{}})", "invalid type: map, expected a sequence"},
      {R"({"channels":["x"]})", "invalid type: string \"x\", expected struct ChannelRow"},
      {R"("setup")", "invalid type: string \"setup\", expected struct Setup"},
      {R"([[],[],[],[],[]])", "trailing characters"},
      {R"({"medals":[{"id":1.5}]})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"members":[{"custom_roles":[1]}]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = records::Setup::from_json_text(c.text);
    // Stops the test if the read succeeded, because the lines below need an error to look at.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text().substr(0, r.error().text().find(" at line ")), c.message) << c.text;
    EXPECT_NE(r.error().text().find(" at line 1 column "), std::string::npos) << r.error().text();
  }
  EXPECT_TRUE(records::Setup::from_json_text(R"({"channels":[{"id":4294967295}]})"));
  // The same five lists give "trailing characters" when read from text; only the value reader can
  // name the length.
  EXPECT_EQ(records::Setup::from_content(*json::parse(R"([[],[],[],[],[]])")).error().text(),
            "invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(records::Setup::from_content(Value("s")).error().text(),
            "invalid type: string \"s\", expected struct Setup");
  // A channel row has six fields, so the seventh element is one too many.
  EXPECT_EQ(channel_rows_from_content(*json::parse(R"([[1,"a","b","c",[],0,9]])")).error().text(),
            "invalid length 7, expected 6 elements in sequence");
  // The 128 arrays sit inside an object, which makes 129 levels. They belong to an unknown key, so
  // this also shows that the depth limit holds for values that are merely skipped.
  std::string deep(128, '[');
  deep += std::string(128, ']');
  auto nested = records::Setup::from_json_text("{\"x\":" + deep + "}");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text().substr(0, 24), "recursion limit exceeded");
}

}  // namespace
}  // namespace korvan::server::records
