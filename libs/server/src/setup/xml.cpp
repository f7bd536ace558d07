/*
 * Turns XML text into a flat run of start, end and text nodes, and escapes text for writing.
 * visit_xml walks the text once from left to right and hands the nodes to a callback; parse_xml is
 * the same walk with a callback that moves them into a vector. Starts and ends are not paired, so
 * callers track nesting themselves. Names lose their prefix, and text and attribute values go
 * through unescape, while CDATA stays raw. Malformed input raises no error: an unfinished tag
 * simply ends the walk.
 */
#include "korvan/server/setup/xml.hpp"

#include <charconv>
#include <optional>
#include <cstdint>

#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"

namespace korvan::xlsx {
namespace {

// An unsigned 32-bit number: one optional "+", at least one digit, no overflow.
std::optional<std::uint32_t> number(std::string_view s, int base) {
  // from_chars takes no plus sign, so one is removed here; a second one, or a minus, then fails
  // there.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The pointer check refuses trailing characters: "12a" in base 10 would otherwise pass as 12.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Takes what stands between "&" and ";": "#x41" and "#65" both give "A".
std::optional<char32_t> reference(std::string_view ref) {
  if (ref == "lt") return U'<';
  if (ref == "gt") return U'>';
  if (ref == "amp") return U'&';
  if (ref == "quot") return U'"';
  if (ref == "apos") return U'\'';
  std::optional<std::uint32_t> n;
  if ((ref.starts_with("#x") || ref.starts_with("#X")) && ref.size() > 2) {
    n = number(ref.substr(2), 16);
  } else if (ref.starts_with('#') && ref.size() > 1) {
    n = number(ref.substr(1), 10);
  }
  // Surrogates and values above 0x10FFFF are no characters and have no UTF-8 form.
  if (!n || *n > 0x10FFFF || (*n >= 0xD800 && *n <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(*n);
}

// Cuts after the last colon: "a:b:c" gives "c".
std::string local(std::string_view name) {
  auto colon = name.rfind(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// The position of the first white-space character; the text may hold any
// bytes (a byte that starts no whole character is none).
std::size_t find_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length. A stray continuation byte falls into the 2 case and is left
    // to valid_utf8 to refuse.
    const std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (i + n > s.size() || !valid_utf8(s.substr(i, n))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    if (is_white_space(utf8::next(s, j))) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::string_view skip_space(std::string_view s) {
  // Leading white space only.
  auto trimmed = trim_white_space(s);
  if (trimmed.empty()) return {};
  // The trimmed view points into s, so the pointer difference is the number of leading bytes to
  // drop.
  return s.substr(static_cast<std::size_t>(trimmed.data() - s.data()));
}

// Reads name="value" pairs until one does not fit, and keeps those before it. For a="1" x:b='2'
// the result is (a, 1), (b, 2).
std::vector<std::pair<std::string, std::string>> attributes(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    auto eq = s.find('=');
    if (eq == std::string_view::npos) break;
    std::string name = local(trim_white_space(s.substr(0, eq)));
    auto rest = skip_space(s.substr(eq + 1));
    if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) break;
    // Only the same kind of quote closes the value, so the other kind may stand inside it.
    auto close = rest.find(rest[0], 1);
    if (close == std::string_view::npos) break;
    out.emplace_back(std::move(name), unescape(rest.substr(1, close - 1)));
    s = skip_space(rest.substr(close + 1));
  }
  return out;
}

}  // namespace

// An apostrophe stays as it is, so attribute values built from this need double quotes around
// them.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        // XML 1.0 allows no other control characters below 0x20, so they are dropped.
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') break;
        out += ch;
    }
  }
  return out;
}

// Each reference is resolved once and its result is not read again: "&amp;lt;" gives "&lt;", not
// "<".
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    auto semi = text.find(';', amp + 1);
    if (semi == std::string_view::npos) {
      out.append(text.substr(amp));
      break;
    }
    if (auto c = reference(text.substr(amp + 1, semi - amp - 1))) {
      utf8::append(out, *c);
      i = semi + 1;
    } else {
      // Only the "&" is passed through, and the search resumes right after it, so "&x &lt;" still
      // gives "&x <".
      out += '&';
      i = amp + 1;
    }
  }
  return out;
}

void visit_xml(std::string_view text, const std::function<bool(XmlNode&)>& visit) {
  struct Sink {
    const std::function<bool(XmlNode&)>& visit;
    bool stopped = false;
    void push_back(XmlNode node) {
      // The flag is checked here as well as in the loop, because an empty tag pushes two nodes in
      // one round.
      if (!stopped && !visit(node)) stopped = true;
    }
  } out{visit};
  std::size_t i = 0;
  while (i < text.size() && !out.stopped) {
    auto lt = text.find('<', i);
    // True both for text before the next tag and when no tag is left (npos).
    if (lt != i) {
      auto piece = text.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i);
      if (!piece.empty()) out.push_back(XmlText{unescape(piece)});
      if (lt == std::string_view::npos) break;
    }
    auto rest = text.substr(lt);
    if (rest.starts_with("<![CDATA[")) {
      auto end = rest.find("]]>", 9);
      if (end == std::string_view::npos) {
        out.push_back(XmlText{std::string(rest.substr(9))});
        break;
      }
      out.push_back(XmlText{std::string(rest.substr(9, end - 9))});
      i = lt + end + 3;
      continue;
    }
    if (rest.starts_with("<?") || rest.starts_with("<!")) {
      auto gt = rest.find('>');
      if (gt == std::string_view::npos) break;
      i = lt + gt + 1;
      continue;
    }
    // The tag ends at the first ">" outside quotes.
    std::size_t gt = std::string_view::npos;
    // Holds the quote character now open, or 0. In <a b="x>y"> the first ">" is skipped because of
    // it.
    char quote = 0;
    for (std::size_t k = 1; k < rest.size(); ++k) {
      const char ch = rest[k];
      if (quote) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '>') {
        gt = k;
        break;
      }
    }
    if (gt == std::string_view::npos) break;
    i = lt + gt + 1;
    if (rest.size() > 1 && rest[1] == '/') {
      out.push_back(XmlEnd{local(trim_white_space(rest.substr(2, gt - 2)))});
      continue;
    }
    auto inner = rest.substr(1, gt - 1);
    // Must be read before the slashes are cut off. It makes <a/> yield the same nodes as <a></a>.
    bool empty = inner.ends_with('/');
    while (inner.ends_with('/')) inner.remove_suffix(1);
    auto space = find_space(inner);
    XmlStart start;
    start.name = local(inner.substr(0, space));
    if (space != std::string_view::npos) {
      // Past the white-space character itself.
      std::size_t k = space;
      // White space may take several bytes in UTF-8, so k moves by a whole character.
      utf8::next(inner, k);
      start.attributes = attributes(trim_white_space(inner.substr(k)));
    }
    // Copied now, since start is moved away before the end node needs the name.
    std::string name = start.name;
    out.push_back(std::move(start));
    if (empty) out.push_back(XmlEnd{std::move(name)});
  }
}

std::vector<XmlNode> parse_xml(std::string_view text) {
  std::vector<XmlNode> out;
  visit_xml(text, [&](XmlNode& node) {
    out.push_back(std::move(node));
    return true;
  });
  return out;
}

// The pointer leads into e and is valid only while its attributes stay unchanged. Of duplicates
// the first wins; null means absent.
const std::string* attribute(const XmlStart& e, std::string_view name) {
  for (const auto& [k, v] : e.attributes)
    if (k == name) return &v;
  return nullptr;
}

}  // namespace korvan::xlsx
