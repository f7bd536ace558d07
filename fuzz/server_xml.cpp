// The XML event reader over any text (any bytes too: it must never read
// past the end); escaped text unescapes to itself without control characters.
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvan/server/setup/xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto events = xlsx::parse_xml(text);
  std::size_t n = 0;
  xlsx::visit_xml(text, [&](xlsx::XmlNode&) { return ++n < events.size(); });
  if (!events.empty() && n != events.size()) std::abort();
  std::string kept;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r') kept += c;
  if (xlsx::unescape(xlsx::escape(text)) != kept) std::abort();
  return 0;
}
