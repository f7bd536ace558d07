// The MCP server's messages: what is answered, what is sent to the admin
// API, the tool texts, the line loop, and the tool list against its golden
// file (which the npm MCP clients also compare against).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "korvan/server/mcp/mcp.hpp"
#include "korvan/testing/golden.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

// Answers every command with `answer` (or fails with `failure`) and keeps
// what it was sent.
struct FakeSender {
  // Has to be valid JSON when set, since sender() dereferences the parsed value unchecked.
  std::optional<std::string> answer = R"({"data":{},"ok":true})";
  std::string failure;
  std::vector<std::string> sent;
  mcp::CommandSender sender() {
    // Captures `this`, so the fake must outlive the sender it hands out.
    return [this](const json::Value& command) -> expected<json::Value, server::Error> {
      // Recorded before the outcome is chosen, so a command whose send fails is in `sent` as well.
      sent.push_back(json::compact(command));
      if (!answer) return unexpected(server::Error::of(server::Error::Kind::admin_api, failure));
      return *json::parse(*answer);
    };
  }
};

// The compact form of a tool's result, ready to be set into a reply: tool_text("{}", false) gives
// {"content":[{"text":"{}","type":"text"}],"isError":false}.
std::string tool_text(std::string_view text, bool error) {
  auto item = json::Value::object();
  item.set("text", std::string(text));
  item.set("type", "text");
  auto content = json::Value::array();
  content.push(std::move(item));
  auto v = json::Value::object();
  v.set("content", std::move(content));
  v.set("isError", error);
  return json::compact(v);
}

struct Row {
  const char* name;
  const char* message;
  const char* answer;               // compact, or nullptr for no answer
  std::optional<std::string> reply = R"({"data":{},"ok":true})";  // what the server answers; none: the send fails
  // Left null, the row demands that nothing was sent at all.
  const char* sent = nullptr;       // the command sent, if one
};

// Two kinds of failure are kept apart here: an unknown method or tool gets a JSON-RPC error, while
// a known tool that fails gets an ordinary result whose isError is true and whose text says why.
TEST(McpHandleRequest, Table) {
  // kick_user without its session number fails while the arguments are converted, so the row that
  // uses this expects no command to be sent.
  const std::string kick_missing =
      R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"session is missing","type":"text"}],"isError":true}})";
  // The text is the same as fake.failure below: the sender's error message becomes the tool text
  // unchanged. Its row also passes an extra argument "x", which must not show up in the command.
  const std::string no_server =
      std::string(R"({"id":3,"jsonrpc":"2.0","result":)") + tool_text("no Korvan server is running on this PC", true) + "}";
  // The server's data reaches the client as indented text. The row's reply has the keys as c, b, a
  // and the text has them as a, b, c; empty lists and objects stay on one line.
  const std::string indented =
      std::string(R"({"id":4,"jsonrpc":"2.0","result":)") + tool_text("{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {}\n}", false) + "}";
  auto result = [](int id, std::string_view text, bool error) {
    return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":" + tool_text(text, error) + "}";
  };
  // The text for a refusal that brings no usable message: the field is absent or is not a string.
  // A reply whose "ok" is the string "true" counts as a refusal too.
  const std::string refused = result(5, "refused", true);
  // An empty message is still a string, so it is passed on as it is and "refused" does not take
  // its place.
  const std::string empty_message = result(5, "", true);
  const std::string empty_list = result(6, "[]", false);
  // A success without "data" reads as null, unlike the empty list above, which stays "[]".
  const std::string absent = result(6, "null", false);
  // Its row also shows a conversion: an empty password in the arguments goes to the server as
  // null.
  const std::string message = result(7, "user is not connected", true);
  // The rows point into the strings above through c_str(), so those have to live until the loop is
  // done. A message without an id, or one that is not an object, gets no answer, and a tools/call
  // without an id is not sent either; "id":null does count as an id and is answered.
  const Row rows[] = {
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
      {"call without id is not carried out", R"({"method":"tools/call","params":{"name":"server_status"}})", nullptr},
      {"array", R"([{"id":1,"method":"ping"}])", nullptr},
      {"number", "5", nullptr},
      {"initialize", R"({"id":9,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"id":9,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"Manage the Korvan voice chat server on this PC: who is on, channels, ranks, invites, announcements, kicks and bans. Chat and voice are end-to-end encrypted, so they cannot be read or sent from here. Use list_users and list_channels first to get session numbers and channel ids.","protocolVersion":"2024-11-05","serverInfo":{"name":"korvan","version":"1.6.0"}}})"},
      {"id null", R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"id text", R"({"id":"a-1","method":"ping"})", R"({"id":"a-1","jsonrpc":"2.0","result":{}})"},
      {"id object", R"({"id":{"k":[1,"x"]},"method":"ping"})", R"({"id":{"k":[1,"x"]},"jsonrpc":"2.0","result":{}})"},
      {"unknown method", R"({"id":1,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":1,"jsonrpc":"2.0"})"},
      {"no method", R"({"id":1})", R"({"error":{"code":-32601,"message":"method not found"},"id":1,"jsonrpc":"2.0"})"},
      {"method not text", R"({"id":1,"method":7})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":1,"jsonrpc":"2.0"})"},
      {"tool in other case", R"({"id":1,"method":"tools/call","params":{"name":"Server_Status"}})",
       R"({"error":{"code":-32602,"message":"unknown tool"},"id":1,"jsonrpc":"2.0"})"},
      {"tool without name", R"({"id":1,"method":"tools/call","params":{"name":3}})",
       R"({"error":{"code":-32602,"message":"unknown tool"},"id":1,"jsonrpc":"2.0"})"},
      {"call without params", R"({"id":1,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"unknown tool"},"id":1,"jsonrpc":"2.0"})"},
      {"conversion failure", R"({"id":2,"method":"tools/call","params":{"name":"kick_user","arguments":{}}})",
       kick_missing.c_str()},
      {"send fails", R"({"id":3,"method":"tools/call","params":{"name":"kick_user","arguments":{"session":5,"x":1}}})",
       no_server.c_str(), std::nullopt, R"({"cmd":"user.kick","session":5})"},
      {"data indented", R"({"id":4,"method":"tools/call","params":{"name":"server_status"}})", indented.c_str(),
       R"({"data":{"c":{},"b":[],"a":1},"ok":true})", R"({"cmd":"status"})"},
      {"ok false without message", R"({"id":5,"method":"tools/call","params":{"name":"list_bans"}})", refused.c_str(),
       R"({"error":"failed","ok":false})", R"({"cmd":"bans.list"})"},
      {"message not text", R"({"id":5,"method":"tools/call","params":{"name":"list_bans"}})", refused.c_str(),
       R"({"error":"failed","message":4,"ok":false})", R"({"cmd":"bans.list"})"},
      {"ok not exactly true", R"({"id":5,"method":"tools/call","params":{"name":"list_bans"}})", refused.c_str(),
       R"({"data":1,"ok":"true"})", R"({"cmd":"bans.list"})"},
      {"empty message", R"({"id":5,"method":"tools/call","params":{"name":"list_bans"}})", empty_message.c_str(),
       R"({"message":"","ok":false})", R"({"cmd":"bans.list"})"},
      {"data empty list", R"({"id":6,"method":"tools/call","params":{"name":"list_bans","arguments":null}})",
       empty_list.c_str(), R"({"data":[],"ok":true})", R"({"cmd":"bans.list"})"},
      {"data absent", R"({"id":6,"method":"tools/call","params":{"name":"list_bans"}})", absent.c_str(),
       R"({"ok":true})", R"({"cmd":"bans.list"})"},
      {"refusal message", R"({"id":7,"method":"tools/call","params":{"name":"set_server_password","arguments":{"password":""}}})",
       message.c_str(), R"({"error":"not_found","message":"user is not connected","ok":false})",
       R"({"cmd":"password.set","password":null})"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fake for each row, so the count of sent commands is that row's alone.
    FakeSender fake;
    fake.answer = row.reply;
    // Set for all rows, but read only where the row's reply is empty.
    fake.failure = "no Korvan server is running on this PC";
    auto got = mcp::handle_request(*json::parse(row.message), fake.sender());
    if (!row.answer) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(json::compact(*got), row.answer);
    }
    if (row.sent) {
      // ASSERT rather than EXPECT, since the next line would index an empty vector.
      ASSERT_EQ(fake.sent.size(), 1u);
      EXPECT_EQ(fake.sent[0], row.sent);
    } else {
      EXPECT_TRUE(fake.sent.empty());
    }
  }
}

// A protocolVersion that is a string comes back as it was sent, even one from the future such as
// 2099-01-01. A missing one, or a number such as 20250618, gets 2025-06-18.
TEST(McpHandleRequest, InitializeEchoesATextVersion) {
  const std::pair<const char*, const char*> rows[] = {
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})", "2099-01-01"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}}})", "2024-11-05"},
      {R"({"id":1,"method":"initialize"})", "2025-06-18"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":20250618}})", "2025-06-18"},
  };
  FakeSender fake;
  for (auto& [message, version] : rows) {
    auto got = mcp::handle_request(*json::parse(message), fake.sender());
    ASSERT_TRUE(got);
    auto& r = *got->find("result");
    EXPECT_EQ(r.find("protocolVersion")->as_string(), version);
    EXPECT_EQ(json::compact(*r.find("capabilities")), R"({"tools":{}})");
    EXPECT_EQ(json::compact(*r.find("serverInfo")), R"({"name":"korvan","version":"1.6.0"})");
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the text to the table test.
    EXPECT_EQ(r.find("instructions")->as_string().rfind("Manage the Korvan voice chat server on this PC: ", 0), 0u);
  }
}

// The list is the tool golden's names, MCP descriptions and schemas, in its order.
TEST(McpToolList, MatchesTheToolGolden) {
  FakeSender fake;
  // The cursor is there to be ignored: the answer still has to be the whole list.
  auto got = mcp::handle_request(*json::parse(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})"), fake.sender());
  ASSERT_TRUE(got);
  auto& tools = *got->find("result")->find("tools");
  auto golden = json::parse(test::read_golden(std::filesystem::path(KORVAN_TEST_DATA) / "golden" / "tools.json"));
  ASSERT_TRUE(golden);
  auto want = json::Value::array();
  for (const auto& t : golden->find("tools")->as_array()) {
    // Takes three fields from each golden entry and gives two of them their protocol names,
    // mcp_description and input_schema becoming description and inputSchema. Other golden fields
    // play no part in the comparison.
    auto entry = json::Value::object();
    entry.set("name", *t.find("name"));
    entry.set("description", *t.find("mcp_description"));
    entry.set("inputSchema", *t.find("input_schema"));
    want.push(std::move(entry));
  }
  // Both sides are written with the same options and compared as text, so the order of the tools
  // counts, and a mismatch shows up as readable JSON.
  EXPECT_EQ(json::to_string(tools, {true, 2}), json::to_string(want, {true, 2}));
  // Parameters in table order for "required", byte order for "properties".
  auto schema_of = [&](std::string_view name) {
    for (const auto& t : tools.as_array())
      if (t.find("name")->as_string() == name) return json::compact(*t.find("inputSchema"));
    // An unknown name gives an empty string, so the check fails with a message instead of
    // following a missing value.
    return std::string();
  };
  // The delimiter x is needed because the descriptions contain a closing bracket followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(schema_of("move_user"),
            R"x({"properties":{"channel":{"description":"Channel id (see list_channels)","type":"integer"},)x"
            R"x("session":{"description":"Session number of a connected person (see list_users)","type":"integer"}},)x"
            R"x("required":["session","channel"],"type":"object"})x");
  // A tool without parameters still has both keys, empty, and does not leave them out.
  EXPECT_EQ(schema_of("list_bans"), R"({"properties":{},"required":[],"type":"object"})");
}

// Traced through the input: the two blank lines give nothing, "{" gives a parse error with a null
// id and the loop goes on, and "[1]" and the notification get no answer. The ping ends in \r\n and
// the tool call has spaces round it, yet both are answered. The byte 0xff then ends the loop, so
// the ping with id 3 gets no reply.
TEST(McpLoop, AnswersLineByLineUntilTheInputIsNotUtf8) {
  FakeSender fake;
  std::istringstream in(
      "\n   \t\n{\n[1]\n{\"method\":\"notifications/initialized\"}\n{\"id\":1,\"method\":\"ping\"}\r\n"
      "  {\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"list_users\"}}  \n"
      "\xff\n{\"id\":3,\"method\":\"ping\"}\n");
  std::ostringstream out;
  mcp::serve(in, out, fake.sender());
  EXPECT_EQ(out.str(),
            "{\"error\":{\"code\":-32700,\"message\":\"parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":" +
                tool_text("{}", false) + "}\n");
  // Of all those lines only the tool call reaches the sender; the ping is answered without it.
  EXPECT_EQ(fake.sent, std::vector<std::string>{R"({"cmd":"users.list"})"});
}

// Uses run() with an empty directory in place of a fake sender. The missing key does not stop the
// loop: the first request is still answered, the tool call gets the reason as its text, and run()
// returns 0 at the end of the input.
TEST(McpLoop, WithoutAKeyEveryToolCallFailsWithItsText) {
  TempDir dir;
  std::istringstream in(
      "{\"id\":1,\"method\":\"tools/list\"}\n"
      "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"server_status\"}}\n");
  std::ostringstream out;
  EXPECT_EQ(mcp::run(dir.path(), in, out), 0);
  auto text = out.str();
  // Each reply is one line, so what follows the first newline is the answer to the second request;
  // the tool list before it is compared in a test above.
  auto second = text.substr(text.find('\n') + 1);
  // The path goes through tool_text() and so is escaped as JSON, which matters where it has
  // backslashes.
  EXPECT_EQ(second, "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":" +
                        tool_text("no server key in " + dir.path().string(), true) + "}\n");
}

}  // namespace
}  // namespace korvan::test
