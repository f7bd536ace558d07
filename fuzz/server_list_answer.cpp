// The list service's answers: any status and body are judged without fault,
// and what succeeds reads as a listing answer.
#include <cstdlib>
#include <string_view>

#include "korvan/server/relay/list_service.hpp"
#include "korvan/server/core/relay_status.hpp"

using namespace korvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>((data[0] << 8 | data[1]) % 600);
  auto judged = listing::judge_answer(status, ByteSpan(data + 2, size - 2));
  if (judged) {
    if (status != 200) std::abort();
    auto a = server::ListAnswer::from_json(*judged);
    server::ListingStatus s;
    s.status = a.status;
    (void)s.to_json();
  }
  return 0;
}
