/*
 * Describes the JSON-RPC and MCP messages the server answers with, one key table per message type.
 * They nest: an RpcError holds an RpcFault, a ToolList holds ToolEntry items with their input
 * schema, and an InitializeResult holds the ServerInfo. Nothing is converted here; the JSON layer
 * looks up these tables by type.
 */
#include "korvan/server/records/mcp.hpp"

namespace korvan::json {
using namespace server::records;

// The key list becomes an array initialiser, so it must not be empty, and the type's own name
// becomes the record name.
#define KORVAN_MCP_RECORD(T, ...)                   \
  const Record<T>& record_of<T>::get() {            \
    static const Field<T> fields[] = {__VA_ARGS__}; \
    static const Record<T> rec{#T, fields};         \
    return rec;                                     \
  }

// Success and failure are separate types because a JSON-RPC reply carries either result or error,
// never both. The strings are fixed by the protocols and differ from the members in places:
// is_error is sent as isError, input_schema as inputSchema, and choices as enum, which C++
// reserves as a keyword. choices is also the one field left out at its default, so a parameter
// without fixed choices has no enum key.
KORVAN_MCP_RECORD(RpcResult, field<&RpcResult::id>("id", Need::required),
                  field<&RpcResult::jsonrpc>("jsonrpc", Need::required),
                  field<&RpcResult::result>("result", Need::required))
KORVAN_MCP_RECORD(RpcFault, field<&RpcFault::code>("code", Need::required),
                  field<&RpcFault::message>("message", Need::required))
KORVAN_MCP_RECORD(RpcError, field<&RpcError::error>("error", Need::required),
                  field<&RpcError::id>("id", Need::required), field<&RpcError::jsonrpc>("jsonrpc", Need::required))
KORVAN_MCP_RECORD(ToolText, field<&ToolText::text>("text", Need::required),
                  field<&ToolText::type>("type", Need::required))
KORVAN_MCP_RECORD(ToolResult, field<&ToolResult::content>("content", Need::required),
                  field<&ToolResult::is_error>("isError", Need::required))
KORVAN_MCP_RECORD(ToolEntry, field<&ToolEntry::description>("description", Need::required),
                  field<&ToolEntry::input_schema>("inputSchema", Need::required),
                  field<&ToolEntry::name>("name", Need::required))
KORVAN_MCP_RECORD(ToolList, field<&ToolList::tools>("tools", Need::required))
KORVAN_MCP_RECORD(ParamSchema, field<&ParamSchema::description>("description", Need::required),
                  field<&ParamSchema::type>("type", Need::required),
                  field<&ParamSchema::choices, Omit::if_default>("enum", Need::optional))
KORVAN_MCP_RECORD(InputSchema, field<&InputSchema::properties>("properties", Need::required),
                  field<&InputSchema::required>("required", Need::required),
                  field<&InputSchema::type>("type", Need::required))
KORVAN_MCP_RECORD(ServerInfo, field<&ServerInfo::name>("name", Need::required),
                  field<&ServerInfo::version>("version", Need::required))
KORVAN_MCP_RECORD(InitializeResult, field<&InitializeResult::capabilities>("capabilities", Need::required),
                  field<&InitializeResult::instructions>("instructions", Need::required),
                  field<&InitializeResult::protocol_version>("protocolVersion", Need::required),
                  field<&InitializeResult::server_info>("serverInfo", Need::required))

#undef KORVAN_MCP_RECORD
}  // namespace korvan::json
