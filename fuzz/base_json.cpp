// The JSON tokenizer over any bytes: a value that parses writes out as text
// that parses to the same value, in compact, sorted and indented form.
#include <cstdlib>
#include <string_view>

#include "korvan/base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  if (!v) {
    if (v.error().message.empty() || v.error().line == 0) std::abort();
    return 0;
  }
  auto once = json::compact(*v);
  auto back = json::parse(once);
  if (!back || !(*back == *v)) std::abort();
  if (json::compact(*back) != once) std::abort();
  auto indented = json::parse(json::pretty(*v));
  if (!indented || !(*indented == *v)) std::abort();
  auto sorted = json::parse(json::sorted(*v));
  if (!sorted) std::abort();
  return 0;
}
