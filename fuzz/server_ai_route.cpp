// An answer of the AI service as the connection reads it: its route prefix
// and the picture address of its IMAGE: lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvan/base/utf8.hpp"
#include "korvan/server/ai/questions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Answers reach it as JSON strings, so always as valid UTF-8.
  if (!korvan::valid_utf8(text)) return 0;
  const auto route = korvan::bot::route_answer(text, size % 2, size % 3 == 0);
  if (route.picture_address && !route.picture_address->starts_with("https://")) __builtin_trap();
  if (route.text.size() > text.size()) __builtin_trap();
  (void)korvan::bot::strip_mention(text, "@k-ai");
  return 0;
}
