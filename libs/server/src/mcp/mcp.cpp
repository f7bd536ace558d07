// JSON-RPC 2.0 messages of the MCP server, handled one at a time.
#include "korvan/server/mcp/mcp.hpp"

#include <istream>
#include <ostream>
#include <string>

#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/records/mcp.hpp"
#include "korvan/base/version.hpp"

namespace korvan::mcp {
namespace {

namespace records = server::records;

constexpr std::string_view kInstructions =
    "Manage the Korvan voice chat server on this PC: who is on, channels, ranks, invites, announcements, kicks and "
    "bans. Chat and voice are end-to-end encrypted, so they cannot be read or sent from here. Use list_users and "
    "list_channels first to get session numbers and channel ids.";
constexpr std::string_view kServerName = "korvan";
constexpr std::string_view kServerVersion = kBuildVersion;

// Null both for a missing key and for a value that is not an object, so callers need no type check
// first. The pointer leads into `v` and is good only while `v` lives unchanged.
const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

// A member of another type, such as a number, counts as missing.
const std::string* text_member(const json::Value& v, std::string_view key) {
  auto* m = member(v, key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

json::Value tool_list() {
  records::ToolList out;
  for (auto& t : admin::tools())
    out.tools.push_back({std::string(t.description), input_schema(t.params), std::string(t.name)});
  return records::answer_json(out);
}

// Carries a tool's failure as a normal result with the error flag set, so the client gets the text
// as tool output and not as a protocol error.
json::Value tool_result(std::string text, bool error) {
  return records::answer_json(records::ToolResult{{records::ToolText{std::move(text)}}, error});
}

// Sends the command and lets go of it afterwards.
expected<json::Value, server::Error> run_tool(const CommandSender& send, json::Value command) {
  auto answer = send(command);
  command = nullptr;
  return answer;
}

// A null value means that no such tool exists, and handle_request turns it into error -32602.
// Every other outcome, refusals included, is a tool result.
json::Value call_tool(const json::Value* params, const CommandSender& send) {
  // Static because `p` may refer to it; it stands in for missing params and for missing arguments
  // alike.
  static const json::Value kNoParams = json::Value::object();
  const json::Value& p = params ? *params : kNoParams;
  auto* name = text_member(p, "name");
  auto* tool = admin::find_tool(name ? std::string_view(*name) : std::string_view());
  if (!tool) return {};
  auto* given = member(p, "arguments");
  auto command = admin::tool_command(*tool, given ? *given : kNoParams);
  // Arguments that do not fit the tool end here, before anything is sent.
  if (!command) return tool_result(std::move(command.error().detail), true);
  auto answer = run_tool(send, std::move(*command));
  if (!answer) return tool_result(answer.error().text(), true);
  auto* ok = member(*answer, "ok");
  // Only a boolean true is success. An answer without "ok", or with "ok": 1, is reported as
  // refused, with its message if it has one.
  if (ok && ok->is_bool() && ok->as_bool()) {
    auto* data = member(*answer, "data");
    return tool_result(data ? json::to_string(*data, {true, 2}) : std::string("null"), false);
  }
  auto* message = text_member(*answer, "message");
  return tool_result(message ? *message : std::string("refused"), true);
}

}  // namespace

json::Value input_schema(std::span<const admin::ToolParam> params) {
  records::InputSchema out;
  for (auto& p : params) {
    out.properties.set(std::string(p.name),
                       records::answer_json(records::ParamSchema{std::string(p.description), std::string(p.type),
                                                                 {p.choices.begin(), p.choices.end()}}));
    if (p.required) out.required.emplace_back(p.name);
  }
  return records::answer_json(out);
}

// A null pointer becomes a JSON null id.
json::Value result_response(const json::Value* id, json::Value result) {
  return records::answer_json(records::RpcResult{id ? *id : json::Value(), "2.0", std::move(result)});
}

json::Value error_response(const json::Value* id, std::int64_t code, std::string_view message) {
  return records::answer_json(records::RpcError{{code, std::string(message)}, id ? *id : json::Value(), "2.0"});
}

// A message without an id is a notification: it gets no answer, and a tools/call sent that way is
// not run. Something that is not an object, such as an array, has no id either. An id that is
// present but null still counts as a request.
std::optional<json::Value> handle_request(const json::Value& message, const CommandSender& send) {
  auto* id = member(message, "id");
  if (!id) return std::nullopt;
  auto* method = text_member(message, "method");
  auto* params = member(message, "params");
  if (!method) return error_response(id, -32601, "method not found");
  if (*method == "ping") return result_response(id, json::Value::object());
  if (*method == "initialize") {
    // The version the client asked for is echoed as it stands; kProtocolVersion is used only when
    // it named none.
    auto* asked = params ? text_member(*params, "protocolVersion") : nullptr;
    auto capabilities = json::Value::object();
    capabilities.set("tools", json::Value::object());
    auto result = records::answer_json(records::InitializeResult{
        std::move(capabilities), std::string(kInstructions), asked ? *asked : std::string(kProtocolVersion),
        {std::string(kServerName), std::string(kServerVersion)}});
    return result_response(id, std::move(result));
  }
  if (*method == "tools/list") return result_response(id, tool_list());
  if (*method == "tools/call") {
    auto result = call_tool(params, send);
    if (result.is_null()) return error_response(id, -32602, "unknown tool");
    return result_response(id, std::move(result));
  }
  return error_response(id, -32601, "method not found");
}

// One message per line, answered before the next is read. The loop ends with the input or at a
// line that is not valid UTF-8, while blank lines are skipped and broken JSON gets an error
// answer.
void serve(std::istream& in, std::ostream& out, const CommandSender& send) {
  std::string line;
  while (std::getline(in, line)) {
    // getline removes only the line feed, so a line ended by CR LF still has its carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!valid_utf8(line)) break;
    auto text = trim_white_space(line);
    if (text.empty()) continue;
    std::optional<json::Value> answer;
    if (auto value = json::parse(text))
      answer = handle_request(*value, send);
    else
      answer = error_response(nullptr, -32700, "parse error");
    if (answer) {
      out << json::to_string(*answer, {true, 0}) << '\n';
      // The client may wait for this answer before it writes again, so it must not stay in the
      // buffer.
      out.flush();
      // Resets the stream's error state, so a failed write does not block the answers that follow.
      out.clear();
    }
  }
}

// A key that cannot be read does not end the run: its error goes to the sender in the key's place.
// ping, initialize and tools/list never use the sender and are answered all the same.
int run(const std::filesystem::path& this_pc_dir, std::istream& in, std::ostream& out) {
  expected<std::string, server::Error> key = unexpected(server::Error());
  if (auto read = admin_key::read(this_pc_dir))
    key = std::move(*read);
  else
    key = unexpected(read.error());
  serve(in, out, api::send_with_key(std::move(key)));
  return 0;
}

}  // namespace korvan::mcp
