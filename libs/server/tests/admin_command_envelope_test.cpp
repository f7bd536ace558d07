// The command envelope: where "cmd" may stand, what the whole input may be,
// which faults carry a position and which are found first.
#include <gtest/gtest.h>

#include <string>

#include "admin_command_cases.hpp"

namespace korvan::admin::testing {
namespace {

// Every method in table order, as the unknown-method text lists them.
const std::string kAllMethods = [] {
  std::string all;
  // The first name opens with a backtick alone and later ones with a comma before it, so names a
  // and b would give `a`, `b` with no separator at either end.
  for (auto name : server::records::command_tag::kNames) all += (all.empty() ? "`" : ", `") + std::string(name) + "`";
  return all;
}();

// The text ends before any position. Rows for text input append " at line ... column ..."
// themselves, and the value form is compared with it as it stands.
std::string unknown(const std::string& name) { return "unknown variant `" + name + "`, expected one of " + kAllMethods; }

// {"cmd":"status","x":[[...]]}: the command's own object is the first level.
std::string nested(int arrays) {
  return R"({"cmd":"status","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

// Faults in the envelope carry a position when read from text or bytes, but a parsed value has
// none to give, so those rows are text_only. Faults in arguments have no position and can be
// checked in all forms, as the missing `height` shows.
TEST(AdminCommandEnvelope, WhereTheMethodStandsAndWhatTheInputMayBe) {
  // One expected command serves four texts, so the place of "cmd" among the keys cannot affect the
  // result. variant() is needed because reads takes the variant and wraps it in a Command again.
  const Command games(C::ChannelCreate{"Games", 2});
  // The column is that of the last byte of the offending token: in {"cmd":5} the 5 is byte 8, and
  // null in its place ends at 11. Unknown keys are skipped in an object, but a method without
  // arguments still refuses extra elements in an array.
  check_rows({
      reads(R"({"cmd":"channel.create","name":"Games","parent":2})", games.variant()),
      reads(R"({"name":"Games","cmd":"channel.create","parent":2})", games.variant()),
      reads(R"({"name":"Games","parent":2,"cmd":"channel.create"})", games.variant()),
      reads(R"(["channel.create","Games",2])", games.variant()),
      reads(" \r\n\t{ \"cmd\" : \"status\" } \n\t\r ", C::Status{}),
      reads(R"({"cmd":"status","anything":[1,{"x":null}],"cmd2":"users.list"})", C::Status{}),
      reads(R"({"cmd":"server.stop","force":true})", C::Stop{}),
      reads(R"(["status"])", C::Status{}),
      // Names are compared after their escapes are decoded.
      reads(R"({"c\u006dd":"st\u0061tus"})", C::Status{}),
      fails(R"({"cmd":"status","\u0063md":"status"})", "duplicate field `cmd` at line 1 column 26", Forms::text_only),
      fails(R"(["status",1])", "invalid length 1, expected 0 elements in sequence"),
      fails(R"(["server.restart",{},null])", "invalid length 2, expected 0 elements in sequence"),
      fails(R"({"cmd":"status","cmd":"status"})", "duplicate field `cmd` at line 1 column 21", Forms::text_only),
      fails(R"({"cmd":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 8",
            Forms::text_only),
      fails(R"({"cmd":null})", "invalid type: null, expected variant identifier at line 1 column 11",
            Forms::text_only),
      fails(R"([true])", "invalid type: boolean `true`, expected variant identifier at line 1 column 5",
            Forms::text_only),
      fails(R"("status")",
            "invalid type: string \"status\", expected internally tagged enum Command at line 1 column 8",
            Forms::text_only),
      fails("  12", "invalid type: integer `12`, expected internally tagged enum Command at line 1 column 4",
            Forms::text_only),
      fails("[]", "missing field `cmd` at line 1 column 2", Forms::text_only),
      fails("{}", "missing field `cmd` at line 1 column 2", Forms::text_only),
      fails("{\n  \"name\": \"Games\"\n}", "missing field `cmd` at line 3 column 1", Forms::text_only),
      fails(R"({"cmd":"Status"})", unknown("Status") + " at line 1 column 15", Forms::text_only),
      fails(R"({"cmd":" status"})", unknown(" status") + " at line 1 column 16", Forms::text_only),
      fails(R"({"cmd":"floor.set","plan":{"width":1}})", "missing field `height`"),
  });
}

// Three kinds of fault compete here. An unknown or repeated method wins over broken text that
// follows it, and broken text wins over a wrong argument, even one that stands earlier.
TEST(AdminCommandEnvelope, MethodFaultsAreFoundWhenReached) {
  // Rows with broken JSON must be text_only: under Forms::all, check_rows would call json::parse
  // on them and stop at its ASSERT_TRUE.
  check_rows({
      // The unknown method is reported before the broken text after it.
      fails(R"({"x":1,"cmd":"nope", "y": [1,)", unknown("nope") + " at line 1 column 19", Forms::text_only),
      fails(R"(["nope", {)", unknown("nope") + " at line 1 column 7", Forms::text_only),
      fails(R"({"cmd":"status","cmd":)", "duplicate field `cmd` at line 1 column 21", Forms::text_only),
      // Arguments are read only once the whole command has been read.
      fails(R"({"cmd":"channel.create","name":5,"parent":[1,}])", "expected value at line 1 column 46",
            Forms::text_only),
      fails(R"({"name":5,"cmd":"channel.create")", "EOF while parsing an object at line 1 column 32",
            Forms::text_only),
      fails(R"({"cmd":"channel.create","name":5})", "invalid type: integer `5`, expected a string"),
  });
}

TEST(AdminCommandEnvelope, SyntaxFaultsCountLinesAndBytes) {
  check_rows({
      fails("", "EOF while parsing a value at line 1 column 0", Forms::text_only),
      fails("   ", "EOF while parsing a value at line 1 column 3", Forms::text_only),
      fails("x", "expected value at line 1 column 1", Forms::text_only),
      // Columns count bytes: "é" is two and "☕" three.
      fails("{\n  \"name\": \"Café ☕\" \"cmd\": \"channel.create\"\n}",
            "expected `,` or `}` at line 2 column 23", Forms::text_only),
      fails("[\n\"channel.create\",\n  \"Café ☕\" 1]", "expected `,` or `]` at line 3 column 15",
            Forms::text_only),
      fails("{\"cmd\":\"status\",\n\"x\":\"☕\xff\"}", "invalid unicode code point at line 2 column 9",
            Forms::text_only),
      fails(R"({"cmd" "status"})", "expected `:` at line 1 column 8", Forms::text_only),
      fails(R"({cmd:"status"})", "key must be a string at line 1 column 2", Forms::text_only),
      fails(R"({"cmd":"status",})", "trailing comma at line 1 column 17", Forms::text_only),
      fails(R"({"cmd":"status", )", "EOF while parsing a value at line 1 column 17", Forms::text_only),
      fails(R"(["status",])", "trailing comma at line 1 column 11", Forms::text_only),
      fails(R"(["status")", "EOF while parsing a list at line 1 column 9", Forms::text_only),
      fails(R"({"cmd":"status","x":tru})", "expected ident at line 1 column 24", Forms::text_only),
      fails(R"({"cmd":"status","x":"\q"})", "invalid escape at line 1 column 23", Forms::text_only),
  });
}

// The argument fault is reported first when both are present. The status rows show the trailing
// fault because that method has no arguments that could fail.
TEST(AdminCommandEnvelope, TrailingTextIsCheckedAfterTheArguments) {
  check_rows({
      fails(R"({"cmd":"status"} {"cmd":"status"})", "trailing characters at line 1 column 18", Forms::text_only),
      fails("[\"status\"]\n\n  x", "trailing characters at line 3 column 3", Forms::text_only),
      fails(R"({"cmd":"channel.create"} x)", "missing field `name`", Forms::text_only),
      fails(R"({"cmd":"channel.create","name":"a","name":"b"} x)", "duplicate field `name`", Forms::text_only),
  });
}

TEST(AdminCommandEnvelope, NestingIsLimitedAcrossTheWholeInput) {
  // The object is one level, so 126 arrays make 127 levels and pass. One more is refused at its
  // opening bracket: 20 bytes come before the arrays, and the 127th bracket is column 147.
  check_rows({
      reads(nested(126), C::Status{}),
      fails(nested(127), "recursion limit exceeded at line 1 column 147", Forms::text_only),
  });
  // A parsed value has no nesting limit.
  json::Value deep = json::Value::array();
  // Each turn wraps the previous value in a new array, which takes the nesting far past the limit
  // that text has.
  for (int i = 0; i < 300; ++i) deep = json::Value(json::Array{std::move(deep)});
  json::Value cmd = json::Value::object();
  cmd.push("x", std::move(deep));
  cmd.push("cmd", "status");
  EXPECT_EQ(outcome(Command::from_json_value(cmd)), "reads as status");
}

TEST(AdminCommandEnvelope, TheValueFormTakesKeysInByteOrder) {
  // Text meets "name" first, the value form meets "id" first.
  const std::string two_faults = R"({"cmd":"channel.rename","name":5,"id":"x"})";
  // These cases call the readers directly, since a Row holds a single error text for all forms and
  // here the forms must differ.
  EXPECT_EQ(outcome(Command::from_json_str(two_faults)), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(outcome(Command::from_json_value(*json::parse(two_faults))),
            "invalid type: string \"x\", expected u32");
  // Nested records too: "height" sorts before "width".
  const std::string plan = R"({"cmd":"floor.set","plan":{"width":-1,"height":"8"}})";
  EXPECT_EQ(outcome(Command::from_json_str(plan)), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(outcome(Command::from_json_value(*json::parse(plan))),
            "invalid type: string \"8\", expected u32");

  using json::Value;
  // From here on, the value form gives the envelope faults in the same words as text does, without
  // the position.
  EXPECT_EQ(outcome(Command::from_json_value(Value("status"))),
            "invalid type: string \"status\", expected internally tagged enum Command");
  EXPECT_EQ(outcome(Command::from_json_value(Value::object())), "missing field `cmd`");
  EXPECT_EQ(outcome(Command::from_json_value(Value::array())), "missing field `cmd`");
  Value bad_tag = Value::object();
  bad_tag.set("cmd", Value(7));
  EXPECT_EQ(outcome(Command::from_json_value(bad_tag)), "invalid type: integer `7`, expected variant identifier");
  Value unknown_tag = Value::object();
  unknown_tag.set("cmd", Value("Status"));
  EXPECT_EQ(outcome(Command::from_json_value(unknown_tag)), unknown("Status"));
  // A key given twice in the parsed text is held once, the last one.
  auto twice = json::parse(R"({"cmd":"channel.create","name":"a","name":"b"})");
  // This is the half that twice leaves out: text refuses the repeated key, but the parsed value
  // has already dropped "a", so the command reads with "b" and the default parent 0.
  auto got = Command::from_json_value(*twice);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == Command(C::ChannelCreate{"b", 0}));
}

TEST(AdminCommandEnvelope, ACommandKnowsItsMethodAndOwnsItsArguments) {
  std::string text = R"({"cmd":"user.kick","session":3,"reason":"spam"})";
  auto got = Command::from_json_str(text);
  // Overwriting the input with spaces before looking at the result would expose a command that
  // still pointed into the text: its reason would no longer be "spam".
  text.assign(text.size(), ' ');
  ASSERT_TRUE(got);
  // The index pins this method's place among the variants, so adding or moving a method before it
  // changes the number.
  EXPECT_EQ(got->index(), 7u);
  EXPECT_EQ(got->method(), "user.kick");
  EXPECT_EQ(got->variant_name(), "UserKick");
  const auto* kick = get_if<C::UserKick>(*got);
  ASSERT_NE(kick, nullptr);
  EXPECT_EQ(kick->reason, "spam");
  EXPECT_EQ(get_if<C::UserBan>(*got), nullptr);

  // Moving from the copy leaves the command in got intact for the comparisons below.
  Command copy = *got;
  EXPECT_TRUE(copy == *got);
  Command moved = std::move(copy);
  EXPECT_TRUE(moved == *got);
  // Equality covers the arguments as well as the method: the same method with another reason
  // differs, and so does another method.
  EXPECT_FALSE(moved == Command(C::UserKick{3, "other"}));
  EXPECT_FALSE(moved == Command(C::Status{}));
}

}  // namespace
}  // namespace korvan::admin::testing
