// The admin command reader over any bytes: what reads from bytes reads the
// same from text and from its parsed value, and a refusal always says why.
#include <cstdlib>
#include <string_view>

#include "korvan/server/admin/command.hpp"

using korvan::admin::Command;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_bytes = Command::from_json_slice({data, size});
  auto from_text = Command::from_json_str(text);
  if (from_bytes.has_value() != from_text.has_value()) std::abort();
  if (!from_bytes) {
    if (from_bytes.error().message.empty() || from_bytes.error().text() != from_text.error().text()) std::abort();
    return 0;
  }
  if (!(*from_bytes == *from_text)) std::abort();
  // Text that reads is one JSON value; as a parsed value it holds each key
  // once and reads to the same command.
  auto parsed = korvan::json::parse(text);
  if (!parsed) std::abort();
  auto from_value = Command::from_json_value(*parsed);
  if (!from_value || !(*from_value == *from_bytes)) std::abort();
  return 0;
}
