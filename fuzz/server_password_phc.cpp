// The reader of stored password hashes (server.json, which people edit, and
// channel passwords) over any text: what it takes stays within its bounds.
#include <cstdlib>
#include <string_view>

#include "korvan/server/core/password.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  auto phc = password::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!phc) return 0;
  if (phc->salt.empty() || phc->hash.size() < 10 || phc->hash.size() > 64) std::abort();
  if (phc->version != 0x13 && phc->version != 0x10) std::abort();
  return 0;
}
