#pragma once
// Where the AI's connection meets the steward's rules: the tools offered to
// the AI service, the tool runner, confirmations and the spam guard. The
// inert forms (no tools, "Not available.", no confirmation, no reaction)
// hold until the steward supplies its own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/json.hpp"
#include "korvan/server/admin/tools.hpp"
#include "korvan/server/ai/bot/reply.hpp"
#include "korvan/server/ai/host.hpp"
#include "korvan/server/ai/memory.hpp"

namespace korvan::e2e {
class Session;
}

namespace korvan::ai {

struct AiContext;

// One person a report can be about, with what they wrote lately.
struct ReportCandidate {
  std::string name;
  Bytes identity_key;
  std::vector<std::string> lines;
  std::uint32_t session = 0;
  bool spam_flagged = false;  // the spam guard met them in the last 15 minutes
};

// The asker of one answer, as the tool runner sees it.
struct ToolAsker {
  std::uint32_t session = 0;
  Bytes identity_key;
  std::string name;
};

// What a tool call runs with; shared by the calls of one answer.
struct ToolCallContext {
  std::shared_ptr<AiContext> context;
  ToolAsker asker;
  std::vector<ReportCandidate> candidates;
  // Set by a tool whose result must not reach the channel.
  std::shared_ptr<std::atomic<bool>> answer_private = std::make_shared<std::atomic<bool>>(false);
  // The asker's question: a yes in it confirms a heavy call at once.
  std::string question;
};

// A tool only the AI offers, which runs no admin command: a row over the
// admin tools' parameters and schema, when it is offered, what runs it and
// what the system prompt says of it then.
struct AiOnlyTool {
  admin::Tool tool;
  bool (*offered)(const AiContext& context) = nullptr;
  std::string (*run)(const ToolCallContext& call, const json::Value& input, std::uint64_t now_s) = nullptr;
  std::string_view prompt;
};
std::span<const AiOnlyTool> ai_only_tools();
const AiOnlyTool* find_ai_only_tool(std::string_view name);

// The tools of the prompt in the order offered: the admin tools an asker the
// host found (none without one) may have the AI run, then the AI-only tools
// the context offers.
std::vector<json::Value> offered_tools(const AiContext& context, const Person* asker);
// Whether report_user is offered; then the candidates go with the answer.
bool offers_reports(const AiContext& context);
std::vector<ReportCandidate> report_candidates(const e2e::Session& session, const AiMemory& memory,
                                               std::uint64_t now_s);

// Runs one tool call of the AI service on the answer's thread; the text
// goes back to the service as the tool's result.
std::string run_tool(const ToolCallContext& call, const std::string& name, const json::Value& input);

// True when the message was a yes to the sender's parked action and is used
// up; a reply, when there is one, goes privately through `answers`.
bool take_confirmation(const std::shared_ptr<AiContext>& context, const e2e::Session& session, ByteSpan key,
                       std::string_view text, const AnswerQueue& answers);

// The reaction to a message in which the chat memory found spam.
void spam_guard(const std::shared_ptr<AiContext>& context, e2e::Session& session, AiMemory& memory, ByteSpan key,
                std::string_view name, SpamReason reason);

}  // namespace korvan::ai
