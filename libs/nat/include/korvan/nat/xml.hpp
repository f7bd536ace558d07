#pragma once
// A tolerant scanner for the XML that routers send: elements found by local
// name, whatever their prefix, never failing on bad input.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::nat::xml {

struct Tag {
  enum class Kind { open, close, self_closing };
  std::string_view local_name;
  std::size_t start = 0;  // position of "<"
  std::size_t end = 0;    // position after ">"
  Kind kind = Kind::open;
};

std::optional<Tag> next_tag(std::string_view text, std::size_t from);
// Inner texts of the elements named `name` (ASCII case ignored), outermost
// only, in document order.
std::vector<std::string_view> elements(std::string_view text, std::string_view name);
// The first one, trimmed and unescaped.
std::optional<std::string> first_text(std::string_view text, std::string_view name);
std::string unescape(std::string_view text);
std::string escape(std::string_view text);

}  // namespace korvan::nat::xml
