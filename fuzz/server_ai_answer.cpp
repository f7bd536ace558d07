// The AI service's answers in both forms: any body is read without fault,
// every tool call reaches the runner once, and a final answer is trimmed
// and never empty.
#include <cstdlib>
#include <string_view>

#include "korvan/base/json.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/server/ai/provider.hpp"

using namespace korvan;

namespace {

void check(const provider::Step& step, std::size_t runs) {
  if (step.done) {
    if (!step.append.empty()) std::abort();
    if (*step.done && (step.done->value().empty() || trim_white_space(step.done->value()) != step.done->value()))
      std::abort();
  } else if (step.append.empty() && runs == 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  auto answer = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  std::size_t runs = 0;
  const provider::ToolRunner runner = [&](const std::string&, const json::Value&) {
    ++runs;
    return std::string("done");
  };
  check(provider::read_messages_answer(*answer, runner), runs);
  runs = 0;
  check(provider::read_chat_answer(*answer, runner), runs);
  return 0;
}
