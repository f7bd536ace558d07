// Redaction of what goes into a problem report: secrets, personal data and
// addresses become fixed markers while the text stays readable.
#include <algorithm>
#include <asio/ip/address_v6.hpp>

#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/net/problem.hpp"

namespace korvan::problem {
namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_letter(c) || ascii_digit(c); }
// The characters that may stand in a key before "=" or ":"; redact_scan and redact treat other
// text there as no key.
bool key_char(char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

// True for an empty string, so callers that need at least one character test for that themselves.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool is_key(std::string_view s) { return !s.empty() && all_of(s, key_char); }

// Wants four parts of one to three digits, none above 255. An empty part, as after a trailing dot,
// fails. The length and digit tests come first, so std::stoi sees at most "999" and cannot throw.
bool is_ipv4(std::string_view t) {
  int parts = 0;
  std::size_t at = 0;
  while (true) {
    std::size_t end = t.find('.', at);
    auto part = t.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (part.empty() || part.size() > 3 || !all_of(part, ascii_digit)) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return parts == 4;
}

bool is_ipv6(std::string_view t) {
  if (t.empty() || t.find('%') != std::string_view::npos) return false;
  std::error_code ec;
  (void)asio::ip::make_address_v6(std::string(t), ec);
  return !ec;
}

// These characters end a token in redact. "=", ":" and the square brackets are left out because
// redact_scan needs them inside the token.
bool separator(char32_t c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case ';': case '<': case '>': return true;
    default: return is_white_space(c);
  }
}

}  // namespace

// Strips brackets and a port before testing: "[::1]:443" loses its "[" and all from "]:" on, which
// leaves "::1".
bool is_ip_literal(std::string_view text) {
  std::string_view t = text;
  while (t.starts_with('[')) t.remove_prefix(1);
  if (auto at = t.find("]:"); at != std::string_view::npos) t = t.substr(0, at);
  while (t.ends_with(']')) t.remove_suffix(1);
  // Tried before a port is cut off, since the last group of "::1" would otherwise pass for port 1.
  if (is_ipv6(t)) return true;
  if (auto colon = t.rfind(':'); colon != std::string_view::npos) {
    auto port = t.substr(colon + 1);
    if (!port.empty() && all_of(port, ascii_digit)) t = t.substr(0, colon);
  }
  if (t.size() <= 15 && is_ipv4(t)) return true;
  // The text may have lost a port by now: "::1:99999" is no address as a whole, but "::1" is.
  return t.find("::") != std::string_view::npos && is_ipv6(t);
}

// Splits the key into lower-case words at separators and before capitals, then looks for a telling
// word. "apiKey" becomes "api" and "key". List entries must match a whole word, so "ship" does not
// match through "ip".
bool is_secret_key(std::string_view key) {
  static constexpr std::string_view kWords[] = {
      "pw",   "ip",   "pwd",  "key",  "sig",   "ips",   "url",    "uri",    "pass",   "keys",    "code",     "seed",
      "addr", "host", "mail", "link", "token", "email", "passwd", "secret", "invite", "address", "contact",
      "password", "hostname", "signature"};
  std::vector<std::string> words(1);
  for (char c : key) {
    if (c == ' ' || c == '-' || c == '.' || c == '_') {
      words.emplace_back();
      continue;
    }
    if (c >= 'A' && c <= 'Z') {
      if (!words.back().empty()) words.emplace_back();
      c = static_cast<char>(c - 'A' + 'a');
    }
    words.back() += c;
  }
  for (auto& w : words) {
    if (w.empty()) continue;
    for (auto k : kWords)
      if (w == k) return true;
    // Catches joined words that the list lacks, such as "pubkey"; the test below does the same for
    // "mytoken".
    if (w.size() >= 3 && w.ends_with("key")) return true;
    if (w.find("password") != std::string::npos || w.find("secret") != std::string::npos ||
        w.find("token") != std::string::npos)
      return true;
  }
  return false;
}

// A yes/no under a secret's key tells nothing of the secret, as in JSON.
bool is_yes_or_no(std::string_view value) { return value == "true" || value == "false"; }

// Redacts one token that holds no separators. The first shape that matches decides, and key=value
// comes first because its value may itself be a URL or an address.
std::string redact_scan(std::string_view token) {
  if (token.empty()) return {};

  // key=value
  if (auto eq = token.find('='); eq != std::string_view::npos && eq > 0 && is_key(token.substr(0, eq))) {
    auto key = token.substr(0, eq);
    if (is_secret_key(key) && !is_yes_or_no(token.substr(eq + 1))) return std::string(key) + "=***";
    return std::string(key) + "=" + redact_scan(token.substr(eq + 1));
  }

  // scheme://authority...
  if (auto sep = token.find("://"); sep != std::string_view::npos && sep > 0 && all_of(token.substr(0, sep), ascii_alnum)) {
    auto scheme = token.substr(0, sep);
    auto after = token.substr(sep + 3);
    // Without "/", "?" or "#" this is npos, and the substr below then takes the whole rest as the
    // authority.
    auto end = after.find_first_of("/?#");
    auto authority = after.substr(0, end);
    bool replaced = is_ip_literal(authority) || authority.find('@') != std::string_view::npos;
    bool more = end != std::string_view::npos;
    std::string out = std::string(scheme) + "://" + (replaced ? std::string("[host]") : std::string(authority));
    if (more || replaced) out += "/[...]";
    return out;
  }

  if (token.find('@') != std::string_view::npos && token.find('.') != std::string_view::npos) return "[email]";

  // Addresses, with what stands around them.
  std::string_view core = token;
  // Sentence punctuation and closing brackets are set aside and put back later, so an address at
  // the end of a sentence is still recognised.
  std::size_t suffix_at = core.size();
  while (suffix_at > 0 && std::string_view("!.:?]").find(core[suffix_at - 1]) != std::string_view::npos) --suffix_at;
  auto suffix = core.substr(suffix_at);
  core = core.substr(0, suffix_at);
  std::size_t prefix_len = 0;
  while (prefix_len < core.size() && core[prefix_len] == '[') ++prefix_len;
  auto prefix = core.substr(0, prefix_len);
  core = core.substr(prefix_len);

  // For "[::1]:443." the suffix is ".", the prefix "[" and the core "::1]:443". The result is
  // "[ip]:443.": a single "[" is dropped because the marker brings its own.
  if (is_ip_literal(core)) {
    std::string_view port;
    bool has_port = false;
    if (auto at = core.find("]:"); at != std::string_view::npos) {
      port = core.substr(at + 2);
      has_port = true;
    } else if (auto colon = core.rfind(':'); colon != std::string_view::npos) {
      auto before = core.substr(0, colon);
      // An IPv6 address without brackets gets no port here, since its last group cannot be told
      // from one.
      if (before.size() <= 15 && is_ipv4(before)) {
        port = core.substr(colon + 1);
        has_port = true;
      }
    }
    if (port.empty() || !all_of(port, ascii_digit)) has_port = false;
    std::string out = prefix == "[" ? std::string() : std::string(prefix);
    out += "[ip]";
    if (has_port) out += ":" + std::string(port);
    return out + std::string(suffix);
  }

  // A host name is replaced when it has a port and a last label of two or more letters.
  // "db.local:5432" becomes "[host]", port included, while "12.30:15" stays.
  if (auto colon = core.rfind(':'); colon != std::string_view::npos) {
    auto name = core.substr(0, colon);
    auto port = core.substr(colon + 1);
    auto dot = name.rfind('.');
    if (!port.empty() && port.size() <= 5 && all_of(port, ascii_digit) && dot != std::string_view::npos &&
        name.substr(dot + 1).size() >= 2 && all_of(name.substr(dot + 1), ascii_letter) &&
        all_of(name, [](char c) { return ascii_alnum(c) || c == '-' || c == '.'; }))
      return std::string(prefix) + "[host]" + std::string(suffix);
  }
  return std::string(token);
}

std::string redact(std::string_view text) {
  // Split into tokens and the separators between them.
  struct Piece {
    std::string_view text;
    bool token;
  };
  std::vector<Piece> pieces;
  // Invalid UTF-8 is walked byte by byte. A byte of 0x80 or above counts as U+FFFD, which does not
  // separate, and the piece keeps the original bytes.
  bool valid = valid_utf8(text);
  std::size_t i = 0, start = 0;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c;
    if (valid) {
      c = utf8::next(text, i);
    } else {
      c = static_cast<unsigned char>(text[i]) < 0x80 ? static_cast<char32_t>(text[i]) : U'\uFFFD';
      ++i;
    }
    if (separator(c)) {
      // Adjacent separators make an empty token here; the loop below passes over it without
      // touching its flags.
      pieces.push_back({text.substr(start, at - start), true});
      pieces.push_back({text.substr(at, i - at), false});
      start = i;
    }
  }
  pieces.push_back({text.substr(start), true});

  // A sensitive key followed by ":" masks the token after the colon, as
  // key=value does: "password: x" and "token":"x".
  std::string out;
  // In "token":"x" the word token sets want_colon, the lone ":" turns that into mask_next, and x
  // becomes "***". In "password: x" the colon belongs to the token, which sets mask_next at once.
  bool mask_next = false, want_colon = false;
  for (auto& p : pieces) {
    if (!p.token || p.text.empty()) {
      out += p.text;
      continue;
    }
    if (mask_next) {
      out += is_yes_or_no(p.text) ? std::string(p.text) : std::string("***");
      mask_next = false;
      continue;
    }
    if (want_colon && p.text == ":") {
      out += ":";
      want_colon = false;
      mask_next = true;
      continue;
    }
    want_colon = false;
    out += redact_scan(p.text);
    if (p.text.size() > 1 && p.text.ends_with(':')) {
      auto key = p.text.substr(0, p.text.size() - 1);
      mask_next = is_key(key) && is_secret_key(key);
    } else {
      want_colon = is_key(p.text) && is_secret_key(p.text);
    }
  }
  return out;
}

namespace {

// An insight's or a failure's "code" names a case of the system, such as
// "link_changes"; an invite code (lower-case Base32) never holds "_".
bool is_system_name(std::string_view text) {
  if (text.find('_') == std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

}  // namespace

// Redacts in place, going by the key first. Under a secret key, numbers and non-empty strings
// become "***" whatever they hold, while booleans, null and an empty string stay.
void redact_json(json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::string: value = json::Value(redact(value.as_string())); return;
    case json::Value::Kind::array:
      for (auto& v : value.as_array()) redact_json(v);
      return;
    case json::Value::Kind::object:
      for (auto& m : value.as_object()) {
        auto& v = m.value;
        // Must come before is_secret_key, which counts "code" as a secret word and would have the
        // name masked.
        if (m.key == "code" && v.is_string() && is_system_name(v.as_string())) continue;
        if (!is_secret_key(m.key)) {
          redact_json(v);
          continue;
        }
        if (v.is_number() || (v.is_string() && !v.as_string().empty())) {
          v = json::Value("***");
        } else if (v.is_array()) {
          for (auto& e : v.as_array()) {
            if (e.is_number() || e.is_string())
              e = json::Value("***");
            else
              redact_json(e);
          }
        } else if (v.is_object()) {
          // An object under a secret key is judged by its own keys.
          redact_json(v);
        }
      }
      return;
    default: return;
  }
}

std::string clean_note(std::string_view note) {
  // Truncation comes last: cutting first could leave "127.0.0" of an address, which no longer
  // matches as one and would stay in the note.
  return truncate_chars(redact(trim_white_space(note)), kMaxNote);
}

}  // namespace korvan::problem
