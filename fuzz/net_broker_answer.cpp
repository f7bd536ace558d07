// The relay broker's and the list service's answers: any status and body are
// judged without fault; a join answer that passes names the asked relay id,
// and every listing read keeps to its lengths.
#include <cstdlib>
#include <string_view>

#include "korvan/base/utf8.hpp"
#include "korvan/net/server_list.hpp"

using namespace korvan;

namespace {

std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>((data[0] << 8 | data[1]) % 600);
  auto judged = broker::broker_answer(status, ByteSpan(data + 2, size - 2));
  if (!judged) {
    if (judged.error().starts_with("rate:")) {
      const auto n = std::stoull(judged.error().substr(5));
      if (n < 1 || n > 3600) std::abort();
    }
    return 0;
  }
  if (status != 200) std::abort();
  const std::string id = "AAAAAAAAAA";
  if (auto join = broker::read_join_answer(*judged, id)) {
    if (identity::short_fingerprint(join->key.bytes()) != id || !join->relay.address().is_v4() || join->turn.urls.empty())
      std::abort();
  }
  for (const auto& l : broker::read_server_list(*judged)) {
    if (l.id.size() != 10 || chars(l.name) > 40 || chars(l.description) > 200 || chars(l.mode) > 10 ||
        chars(l.version) > 20 || chars(l.lang) > 5 || !valid_utf8(std::string_view(l.name)))
      std::abort();
  }
  return 0;
}
