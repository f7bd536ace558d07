/*
 * Finds elements in XML text by stepping from tag to tag, without building a tree or checking that
 * the document is well formed. The element search uses the tag scanner twice, for the opening tag
 * and again for its matching close, and hands back views into the caller's text, which must
 * outlive them. Text lookup builds on that search and returns an owned, decoded string. Names
 * match without regard to case or namespace prefix.
 */
#include "korvan/nat/xml.hpp"

#include "korvan/base/utf8.hpp"

#include "text.hpp"

namespace korvan::nat::xml {

// Offsets in the result count from the start of t, so a caller resumes by passing the tag's end as
// from. Comments, CDATA and declarations are stepped over; one that is unterminated ends the scan
// with nullopt, as an unclosed tag does.
std::optional<Tag> next_tag(std::string_view t, std::size_t from) {
  for (;;) {
    auto lt = t.find('<', from);
    if (lt == std::string_view::npos) return std::nullopt;
    auto skip_to = [&](std::string_view mark) -> std::optional<std::size_t> {
      auto e = t.find(mark, lt);
      if (e == std::string_view::npos) return std::nullopt;
      return e + mark.size();
    };
    auto rest = t.substr(lt);
    if (rest.starts_with("<!--")) {
      auto e = t.find("-->", lt + 4);
      if (e == std::string_view::npos) return std::nullopt;
      from = e + 3;
      continue;
    }
    // Must come before the "<!" test below, which would stop at the first ">" inside the CDATA
    // text.
    if (rest.starts_with("<![CDATA[")) {
      auto e = t.find("]]>", lt + 9);
      if (e == std::string_view::npos) return std::nullopt;
      from = e + 3;
      continue;
    }
    if (rest.starts_with("<?") || rest.starts_with("<!")) {
      auto e = skip_to(">");
      if (!e) return std::nullopt;
      from = *e;
      continue;
    }
    // The tag ends at the first ">" outside quotes.
    char quote = 0;
    std::size_t gt = std::string_view::npos;
    for (std::size_t i = lt + 1; i < t.size(); ++i) {
      char c = t[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        gt = i;
        break;
      }
    }
    if (gt == std::string_view::npos) return std::nullopt;
    auto inside = t.substr(lt + 1, gt - lt - 1);
    Tag tag;
    tag.start = lt;
    tag.end = gt + 1;
    if (inside.starts_with('/')) {
      tag.kind = Tag::Kind::close;
      inside.remove_prefix(1);
    } else if (inside.ends_with('/')) {
      tag.kind = Tag::Kind::self_closing;
    }
    // The slash in the stop set also cuts off a self-closing mark: "b/" gives "b".
    auto name = inside.substr(0, inside.find_first_of("\t\n\f\r /"));
    auto colon = name.rfind(':');
    tag.local_name = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (tag.local_name.empty()) {
      from = tag.end;
      continue;
    }
    return tag;
  }
}

std::vector<std::string_view> elements(std::string_view t, std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (auto tag = next_tag(t, at)) {
    at = tag->end;
    if (!text::iequals(tag->local_name, name) || tag->kind == Tag::Kind::close) continue;
    if (tag->kind == Tag::Kind::self_closing) {
      // An empty view, so that a self-closing element still counts as found.
      out.push_back(t.substr(tag->end, 0));
      continue;
    }
    // Find the matching close, counting nested opens of the same name.
    int depth = 1;
    std::size_t scan = tag->end;
    std::optional<Tag> match;
    while (auto inner = next_tag(t, scan)) {
      scan = inner->end;
      if (!text::iequals(inner->local_name, name)) continue;
      if (inner->kind == Tag::Kind::open) ++depth;
      if (inner->kind == Tag::Kind::close && --depth == 0) {
        match = inner;
        break;
      }
    }
    // Without a close the element's extent is unknown, so the search stops and keeps what it found
    // before.
    if (!match) break;
    out.push_back(t.substr(tag->end, match->start - tag->end));
    // Resuming after the close keeps nested elements of the same name out of the result; they stay
    // inside the outer view.
    at = match->end;
  }
  return out;
}

std::optional<std::string> first_text(std::string_view t, std::string_view name) {
  auto all = elements(t, name);
  if (all.empty()) return std::nullopt;
  // Trimmed before decoding, so white space written as a character reference survives.
  return unescape(text::trim(all.front()));
}

namespace {

std::optional<char32_t> entity(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  std::optional<std::uint64_t> n;
  if (name.starts_with("#x") || name.starts_with("#X")) {
    auto digits = name.substr(2);
    // A leading plus is refused here, so "&#+65;" stays as text.
    if (!digits.empty() && digits[0] != '+') n = text::hexadecimal(digits, 0x10FFFF);
  } else if (name.starts_with('#')) {
    auto digits = name.substr(1);
    if (!digits.empty() && digits[0] != '+') n = text::decimal(digits, 0x10FFFF);
  }
  // Surrogates, D800 to DFFF, are not characters and have no valid UTF-8 form.
  if (!n || (*n >= 0xD800 && *n <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(*n);
}

}  // namespace

// Decodes in one pass and does not look at its own output again: "&amp;lt;" becomes "&lt;", not
// "<". A reference it does not know is copied unchanged.
std::string unescape(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    if (t.substr(i).starts_with("<![CDATA[")) {
      auto e = t.find("]]>", i + 9);
      if (e == std::string_view::npos) {
        out += t.substr(i);
        break;
      }
      out += t.substr(i + 9, e - i - 9);
      i = e + 3;
      continue;
    }
    if (t[i] == '&') {
      auto window = t.substr(i + 1, 11);
      auto semi = window.find(';');
      if (semi != std::string_view::npos) {
        if (auto c = entity(window.substr(0, semi))) {
          utf8::append(out, *c);
          // semi counts from the character after "&", so 2 more covers both "&" and ";": for
          // "&lt;" it is 2 and i moves by 4.
          i += semi + 2;
          continue;
        }
      }
    }
    out += t[i++];
  }
  return out;
}

std::string escape(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace korvan::nat::xml
