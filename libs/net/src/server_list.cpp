#include "korvan/net/server_list.hpp"

#include "korvan/base/encoding.hpp"

namespace korvan::broker {

namespace {

std::uint64_t count(const json::Value& answer, std::string_view name) {
  const auto* v = answer.find(name);
  if (!v) return 0;
  if (v->kind() == json::Value::Kind::u64) return v->as_u64();
  if (v->kind() == json::Value::Kind::i64 && v->as_i64() >= 0) return static_cast<std::uint64_t>(v->as_i64());
  return 0;
}

std::string text(const json::Value& entry, std::string_view name, std::size_t max) {
  const auto* v = entry.find(name);
  return v ? clean_text(*v, max) : std::string();
}

}  // namespace

std::string clean_text(const json::Value& v, std::size_t max) {
  if (!v.is_string()) return {};
  const std::string& s = v.as_string();
  std::string out;
  std::size_t chars = 0;
  // JSON strings hold valid UTF-8; walk it by characters.
  for (std::size_t i = 0; i < s.size() && chars < max;) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    const std::size_t n = std::min(len, s.size() - i);
    std::uint32_t cp = b;
    if (len == 2 && n == 2) cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (!control) {
      out.append(s, i, n);
      ++chars;
    }
    i += n;
  }
  return out;
}

std::vector<ServerListing> read_server_list(const json::Value& answer) {
  std::vector<ServerListing> out;
  const auto* servers = answer.is_object() ? answer.find("servers") : nullptr;
  if (!servers || !servers->is_array()) return out;
  for (const auto& e : servers->as_array()) {
    if (!e.is_object()) continue;
    ServerListing l;
    // Read one character further than an id has: a longer id is no id, not a cut one.
    l.id = text(e, "id", 11);
    if (l.id.size() != 10) continue;
    l.name = text(e, "name", 40);
    l.description = text(e, "description", 200);
    l.mode = text(e, "mode", 10);
    l.users = count(e, "users");
    l.version = text(e, "version", 20);
    l.lang = text(e, "lang", 5);
    for (auto& c : l.lang)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    l.max = count(e, "max");
    out.push_back(std::move(l));
  }
  return out;
}

expected<std::vector<ServerListing>, Error> server_list_fetch(const std::string& url, const http::Seams& seams) {
  auto answer = http::get(url, kRequestTimeout, seams);
  if (!answer) return unexpected(answer.error().text());
  auto value = broker_answer(answer->status, answer->body);
  if (!value) return unexpected(value.error());
  return read_server_list(*value);
}

}  // namespace korvan::broker

namespace korvan::weblink {

std::string web_link_with(const http::Attestation& web, std::string_view address, identity::KeyView key) {
  std::string out = "a=";
  out += address;
  out += "&k=" + to_base64url(key);
  out += "&h=" + to_base64url(web.hash);
  out += "&t=" + std::to_string(web.not_after);
  out += "&s=" + to_base64url(web.signature);
  return out;
}

std::string web_link(const http::Attestation& web, std::string_view address, identity::KeyView key) {
  return std::string(kBrowserClientUrl) + "#" + web_link_with(web, address, key);
}

std::string webcert_rtc_params(const http::Attestation& rtc, std::uint16_t port) {
  return "&q=" + std::to_string(port) + "&r=" + to_base64url(rtc.hash) + "&rt=" + std::to_string(rtc.not_after) +
         "&rs=" + to_base64url(rtc.signature);
}

}  // namespace korvan::weblink
