// Any text as each record of the update folder: what reads writes out as
// text that reads back to the same record.
#include <cstdlib>
#include <string_view>

#include "korvan/update/folder.hpp"

namespace {

template <class T>
void round_trip(std::string_view text) {
  using namespace korvan::update;
  auto r = parse_record<T>(text);
  if (!r) return;
  auto back = parse_record<T>(record_text(*r));
  if (!back || !(*back == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<korvan::update::Settings>(text);
  round_trip<korvan::update::Request>(text);
  round_trip<korvan::update::Status>(text);
  round_trip<korvan::update::InCall>(text);
  return 0;
}
