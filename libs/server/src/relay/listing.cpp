#include "korvan/server/relay/listing.hpp"

#include <algorithm>
#include <cctype>

#include "korvan/base/unicode.hpp"
#include "korvan/server/core/text.hpp"

namespace korvan::listing {
namespace {

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto rest = s.substr(i);
    auto first = take_chars(rest, 1);
    if (first.empty()) break;
    if (trim_white_space(first).empty()) return true;
    i += first.size();
  }
  return false;
}

bool valid_contact(std::string_view raw) {
  auto c = trim_white_space(raw);
  if (c.empty() || c.size() > 120 || has_white_space(c)) return false;
  auto at = c.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  auto domain = c.substr(at + 1);
  return !domain.empty() && domain.front() != '.' && domain.find('.') != std::string_view::npos;
}

bool valid_date(std::string_view d) {
  if (d.size() != 10) return false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? d[i] != '-' : !std::isdigit(static_cast<unsigned char>(d[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> validate(const server::records::Listing& l, std::string_view name) {
  if (l.mode.empty() || l.mode == "off") return std::nullopt;
  if (l.mode != "open" && l.mode != "private") return "mode";
  if (trim_white_space(name).empty() || text::char_count(name) > 40 || has_line_break(name)) return "name";
  if (text::char_count(l.description) > 200 || has_line_break(l.description)) return "description";
  if (!valid_contact(l.contact)) return "contact";
  if (!l.terms) return "terms";
  if (!l.terms_version.empty() && !valid_date(l.terms_version)) return "terms_version";
  static constexpr std::string_view kLangs[] = {"multi", "en", "nl", "de", "fr", "es", "pt"};
  if (!l.server_lang.empty() && std::find(std::begin(kLangs), std::end(kLangs), l.server_lang) == std::end(kLangs))
    return "server_lang";
  return std::nullopt;
}

bool ApprovalGate::turned_approved(std::string_view mode, std::string_view status, bool change_pending,
                                   bool terms_expired) {
  bool now = mode == "open" && status == "approved" && !change_pending && !terms_expired;
  bool turned = now && !approved_;
  approved_ = now;
  return turned;
}

}  // namespace korvan::listing
