#pragma once
// The JSON-RPC messages the MCP server answers with, and the parts of its
// tool list and tool results. Keys follow MCP's own spelling.
#include <cstdint>
#include <string>
#include <vector>

#include "korvan/server/records/common.hpp"

namespace korvan::server::records {

struct RpcResult {
  Value id;  // null for a request without one
  std::string jsonrpc = "2.0";
  Value result;
  bool operator==(const RpcResult&) const = default;
};

struct RpcFault {
  std::int64_t code = 0;
  std::string message;
  bool operator==(const RpcFault&) const = default;
};

struct RpcError {
  RpcFault error;
  Value id;
  std::string jsonrpc = "2.0";
  bool operator==(const RpcError&) const = default;
};

struct ToolText {
  std::string text;
  std::string type = "text";
  bool operator==(const ToolText&) const = default;
};

struct ToolResult {
  std::vector<ToolText> content;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};

struct ToolEntry {
  std::string description;
  Value input_schema;
  std::string name;
  bool operator==(const ToolEntry&) const = default;
};

struct ToolList {
  std::vector<ToolEntry> tools;
  bool operator==(const ToolList&) const = default;
};

struct ParamSchema {
  std::string description;
  std::string type;
  std::vector<std::string> choices;  // the only values taken; empty: any
  bool operator==(const ParamSchema&) const = default;
};

struct InputSchema {
  Value properties = Value::object();  // parameter name to its ParamSchema
  std::vector<std::string> required;
  std::string type = "object";
  bool operator==(const InputSchema&) const = default;
};

struct ServerInfo {
  std::string name;
  std::string version;
  bool operator==(const ServerInfo&) const = default;
};

struct InitializeResult {
  Value capabilities;
  std::string instructions;
  std::string protocol_version;
  ServerInfo server_info;
  bool operator==(const InitializeResult&) const = default;
};

// The answer form of any of them.
template <class T>
  requires json::described<T>
Value answer_json(const T& x) {
  return json::to_value(x, Layout::answer);
}

}  // namespace korvan::server::records

KORVAN_RECORD(korvan::server::records::RpcResult)
KORVAN_RECORD(korvan::server::records::RpcFault)
KORVAN_RECORD(korvan::server::records::RpcError)
KORVAN_RECORD(korvan::server::records::ToolText)
KORVAN_RECORD(korvan::server::records::ToolResult)
KORVAN_RECORD(korvan::server::records::ToolEntry)
KORVAN_RECORD(korvan::server::records::ToolList)
KORVAN_RECORD(korvan::server::records::ParamSchema)
KORVAN_RECORD(korvan::server::records::InputSchema)
KORVAN_RECORD(korvan::server::records::ServerInfo)
KORVAN_RECORD(korvan::server::records::InitializeResult)
