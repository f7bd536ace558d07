// The start-error.json reader over any text: a record it reads is written
// back in the array form and reads as the same record.
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvan/desktop/service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = korvan::desktop::start_error_from_text(text);
  if (!e) return 0;
  korvan::json::Value array = korvan::json::Value::array();
  array.push(korvan::json::Value(e->code));
  array.push(korvan::json::Value(static_cast<unsigned>(e->port)));
  array.push(e->suggest ? korvan::json::Value(static_cast<unsigned>(*e->suggest)) : korvan::json::Value(nullptr));
  auto back = korvan::desktop::start_error_from_text(korvan::json::compact(array));
  if (!back || !(*back == *e)) std::abort();
  return 0;
}
