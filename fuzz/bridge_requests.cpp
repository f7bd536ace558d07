// Any page text through the three readers of the page's calls: each either
// reads it or refuses it with a text, and never crashes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvan/bridge/backend_request.hpp"
#include "korvan/bridge/bossroom_request.hpp"
#include "korvan/bridge/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = korvan::bridge::parse_page(text);
  auto main_call = korvan::backend::read_request(v);
  if (!main_call && main_call.error().message.empty()) std::abort();
  auto boss_call = korvan::bossroom::bossroom_request_from_json(v);
  if (!boss_call && boss_call.error().message.empty()) std::abort();
  auto command = korvan::bridge::command_from_json(v);
  if (!command && command.error().message.empty()) std::abort();
  return 0;
}
