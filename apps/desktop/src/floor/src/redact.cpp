#include <arpa/inet.h>

#include <cctype>

#include "korvan/desktop/log.hpp"

namespace korvan::desktop {

namespace {

bool is_ipv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool is_ipv6(const std::string& s) {
  in6_addr a;
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool is_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= 65535;
}

// An IP address, "a.b.c.d:port" or "[v6]:port".
bool is_address(std::string_view s) {
  if (s.empty()) return false;
  const std::string str(s);
  if (is_ipv4(str) || is_ipv6(str)) return true;
  if (s.front() == '[') {
    const auto close = s.find("]:");
    return close != std::string_view::npos && is_ipv6(std::string(s.substr(1, close - 1))) &&
           is_port(s.substr(close + 2));
  }
  const auto colon = s.rfind(':');
  return colon != std::string_view::npos && is_ipv4(std::string(s.substr(0, colon))) && is_port(s.substr(colon + 1));
}

bool kept_in_core(char c) { return c == ':' || std::isalnum(static_cast<unsigned char>(c)); }

std::string replace_all(std::string_view word, std::string_view core) {
  std::string out;
  std::size_t i = 0;
  while (i < word.size()) {
    if (word.substr(i, core.size()) == core) {
      out += "<address>";
      i += core.size();
    } else {
      out += word[i++];
    }
  }
  return out;
}

}  // namespace

std::string redact_addresses(std::string_view word) {
  std::size_t b = 0, e = word.size();
  while (b < e && !kept_in_core(word[b])) ++b;
  while (e > b && !kept_in_core(word[e - 1])) --e;
  const std::string_view core = word.substr(b, e - b);
  if (core.empty()) return std::string(word);
  // "[v6]:port" loses its "[" to the stripping; tested with it first.
  if (b > 0 && word[b - 1] == '[') {
    const std::string_view bracketed = word.substr(b - 1, e - b + 1);
    if (is_address(bracketed)) return replace_all(word, bracketed);
  }
  if (is_address(core)) return replace_all(word, core);
  return std::string(word);
}

std::string redact_text(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto blank = text.find(' ', start);
    out += redact_addresses(text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    out += ' ';
    start = blank + 1;
  }
  return out;
}

}  // namespace korvan::desktop
