// The relay broker's answers: peers lists and credentials from any text.
// Every peer read is an IPv4 address that writes back to a text reading the same.
#include <cstdlib>
#include <string_view>

#include "korvan/server/relay/relay.hpp"

using namespace korvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto peers = relay::PeersAnswer::from_json(*v);
  for (const auto& p : peers.peers) {
    if (!p.address().is_v4()) std::abort();
    auto again = json::Value::object();
    auto list = json::Value::array();
    list.push(json::Value(relay::address_text(p)));
    again.set("peers", std::move(list));
    auto back = relay::PeersAnswer::from_json(again);
    if (back.peers.size() != 1 || back.peers[0] != p) std::abort();
  }
  if (auto none = relay::read_relay_answer(*v, false); !none || *none) std::abort();
  if (auto creds = relay::read_relay_answer(*v, true)) {
    if (!*creds || (*creds)->urls.empty()) std::abort();
  }
  return 0;
}
