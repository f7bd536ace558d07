#pragma once
// The workbook's XML without a general XML library: escaping for what we
// write, and one forgiving reader that turns any text into a flat list of
// start, end and text events. Nothing here fails.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvan::xlsx {

struct XmlStart {
  std::string name;  // local name: what follows the last ":"
  std::vector<std::pair<std::string, std::string>> attributes;  // in order, duplicates kept
  bool operator==(const XmlStart&) const = default;
};
struct XmlEnd {
  std::string name;
  bool operator==(const XmlEnd&) const = default;
};
struct XmlText {
  std::string text;
  bool operator==(const XmlText&) const = default;
};
using XmlNode = std::variant<XmlStart, XmlEnd, XmlText>;

// For element content and attribute values; control characters but tab,
// line feed and carriage return are dropped.
std::string escape(std::string_view text);
// Entity and character references decoded; anything unrecognised stays.
std::string unescape(std::string_view text);
std::vector<XmlNode> parse_xml(std::string_view text);
// The same events one by one, without holding them all; `visit` returns
// false to stop.
void visit_xml(std::string_view text, const std::function<bool(XmlNode&)>& visit);

// The value of the first attribute named `name`, or none.
const std::string* attribute(const XmlStart& e, std::string_view name);

}  // namespace korvan::xlsx
