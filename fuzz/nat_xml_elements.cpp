// The XML scanner over any text: no crash, every element's inner text lies
// inside the input, and unescaping never grows the text.
#include <cstdlib>
#include <string_view>

#include "korvan/nat/xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan::nat;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto name : {"service", "Fault", "errorCode", "a"}) {
    for (auto inner : xml::elements(text, name)) {
      if (inner.data() < text.data() || inner.data() + inner.size() > text.data() + text.size()) std::abort();
    }
    (void)xml::first_text(text, name);
  }
  if (xml::unescape(text).size() > size) std::abort();
  std::size_t at = 0;
  while (auto tag = xml::next_tag(text, at)) {
    if (tag->end <= at || tag->end > size || tag->start >= tag->end) std::abort();
    at = tag->end;
  }
  return 0;
}
