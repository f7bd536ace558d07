// Invite and direct links, address-file lines and the settings file on any
// text: no crash, every parsed link has an address, lossy UTF-8 is valid,
// and a settings record read from text reads back from its own writing.
#include <cstdlib>
#include <string_view>

#include "korvan/base/utf8.hpp"
#include "korvan/base/utf8_repair.hpp"
#include "korvan/client/address_file.hpp"
#include "korvan/client/links.hpp"
#include "korvan/client/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!valid_utf8(utf8::repair(text))) std::abort();
  if (auto link = client::parse_link(text); link && link->address.empty()) std::abort();
  if (auto r = client::resolve_link(text); r && r->address.starts_with("relay:") && r->address.size() > 5) std::abort();
  for (const auto& e : client::parse_address_lines(text))
    if (e.address.empty() || e.value.empty() || e.address.find(' ') != std::string::npos) std::abort();
  if (auto s = client::Settings::from_text(text)) {
    auto again = client::Settings::from_text(s->to_text());
    if (!again) std::abort();
  }
  return 0;
}
