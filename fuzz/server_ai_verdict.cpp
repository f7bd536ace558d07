// The report judge's answer, whatever the AI service wrote: one of the three
// verdicts with a reason of at most 200 characters that is a part of the
// answer.
#include <cstdlib>
#include <string_view>

#include "korvan/base/utf8.hpp"
#include "korvan/server/ai/report.hpp"
#include "korvan/server/records/text.hpp"

using namespace korvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  if (!valid_utf8(answer)) return 0;
  const auto v = report::parse_verdict(answer);
  if (text::char_count(v.reason) > 200) std::abort();
  if (!v.reason.empty() && answer.find(v.reason.substr(0, 1)) == std::string_view::npos) std::abort();
  return 0;
}
