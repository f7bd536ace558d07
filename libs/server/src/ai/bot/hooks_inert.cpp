// The hooks before the steward has its own rules: the AI offers no tools,
// runs none, takes no confirmation and leaves spam alone.
#include "korvan/server/ai/hooks.hpp"

namespace korvan::ai {

std::vector<json::Value> offered_tools(const AiContext&, const Person&) { return {}; }
bool offers_reports(const AiContext&) { return false; }
json::Value report_tool() { return json::Value(); }
std::vector<ReportCandidate> report_candidates(const e2e::Session&, const AiMemory&, std::uint64_t) { return {}; }
std::string run_tool(const ToolCallContext&, const std::string&, const json::Value&) { return "Not available."; }
bool take_confirmation(const std::shared_ptr<AiContext>&, const e2e::Session&, ByteSpan, std::string_view,
                       const AnswerQueue&) {
  return false;
}
void spam_guard(const std::shared_ptr<AiContext>&, e2e::Session&, AiMemory&, ByteSpan, std::string_view, SpamReason) {}

}  // namespace korvan::ai
