#pragma once
// Misbehaviour reports to the AI: how often one person may report, the
// judgement of what the reported person wrote, and the hand-over of what the
// AI cannot decide to the moderators.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/server/ai/hooks.hpp"
#include "korvan/server/records/ai.hpp"

namespace korvan::ai {
struct AiContext;
class AiHost;
}  // namespace korvan::ai

namespace korvan::report {

enum class ReportAllowance { Allowed, TooMany, Paused };

// Per reporter, shared by all of one AI's channels.
class ReporterLimits {
 public:
  static constexpr std::uint64_t kWindow = 600;
  static constexpr std::uint64_t kUnsupportedWindow = 86400;
  static constexpr std::uint64_t kPause = 3600;
  ReportAllowance note_report(const Bytes& reporter, std::uint64_t now);
  void note_unsupported(const Bytes& reporter, std::uint64_t now);
  std::size_t size();

 private:
  struct Entry {
    std::deque<std::uint64_t> accepted;
    std::deque<std::uint64_t> unsupported;
    std::uint64_t paused_until = 0;
  };
  // Entries with nothing left to count and no pause running are dropped.
  void forget_idle(std::uint64_t now);
  std::mutex m_;
  std::map<Bytes, Entry> by_key_;
};

struct Verdict {
  enum class Kind { Clear, Unclear, None } kind = Kind::Unclear;
  std::string reason;
  bool operator==(const Verdict&) const = default;
};
Verdict parse_verdict(std::string_view answer);
bool mentions_voice(std::string_view about, std::string_view what);
std::string judge_prompt(const server::records::AiSettings& settings);
std::vector<std::string> message_lines(const std::vector<std::string>& messages);

struct Handover {
  const ai::AiHost* host = nullptr;
  std::string actor;
  std::string reported;
  std::string reporter;
  std::string what;
};
// Records "ai.report" with outcome "moderators" and tells the moderators.
void pass_on(ai::AiContext& context, const Handover& h, std::string_view reason);

// With their lines of the last 15 minutes, oldest first.
using Candidate = ai::ReportCandidate;
struct Reporter {
  std::uint32_t session = 0;
  Bytes identity_key;
  std::string name;
};
// A system text and a question; the service's answer or why there is none.
using Ask = std::function<expected<std::string, server::Error>(std::string_view system, std::string_view question)>;

std::string check_report(ai::AiContext& context, const Reporter& asker, const std::vector<Candidate>& people,
                         const json::Value& args, std::uint64_t now, const Ask& ask);

}  // namespace korvan::report
