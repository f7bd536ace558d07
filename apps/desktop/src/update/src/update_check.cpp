/*
 * Sends the two questions over one blocking GET, site_get, and turns the JSON answers into plain
 * records. Failures don't leave as exceptions of their own but as short words in the error field,
 * which separate no connection from an answer that makes no sense. Text from the answer is checked
 * or filtered before it goes into a record. The worker functions at the end run a question with
 * the default seams and post its result.
 */
#include "korvan/desktop/update_check.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "korvan/update/download.hpp"
#include "korvan/update/release.hpp"

namespace korvan::desktop {

namespace {

// Keeps the line feed and printable code points (none of U+007F to U+009F),
// at most kCheckNotesChars of them. The text is the JSON parser's, so UTF-8.
std::string clean_notes(std::string_view in) {
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < in.size() && kept < kCheckNotesChars) {
    const auto lead = static_cast<unsigned char>(in[i]);
    // The lead byte gives the length of the sequence, so the limit counts code points and never
    // cuts one in half.
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const std::string_view one = in.substr(i, len);
    i += len;
    std::uint32_t cp = lead;
    // Only two-byte sequences need decoding, as U+0080 to U+009F lie there and longer ones are
    // above that range. C2 85 gives 0x85 and is dropped; C3 A9 gives 0xE9 and stays.
    if (len == 2 && one.size() == 2) cp = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(one[1]) & 0x3Fu);
    const bool keep = len > 2 || cp == '\n' || (cp >= 0x20 && (cp < 0x7F || cp > 0x9F));
    if (!keep) continue;
    out += one;
    ++kept;
  }
  return out;
}

// Drops characters that could end or split the query value, such as "&", "#" or a space.
std::string query_version(std::string_view version) {
  std::string out;
  for (char c : version)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')
      out += c;
  return out;
}

bool is_ip(const std::string& text) {
  // Sixteen bytes hold either result, as IPv4 needs four and IPv6 all sixteen.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::optional<std::uint16_t> port_key(std::string_view key) {
  if (key.starts_with('+')) key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so n can't overflow however long the key is: "70000" fails at its
    // fifth digit, while "+443" gives 443.
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

host::ReachResult reach_error(std::string code) {
  host::ReachResult r;
  r.error = std::move(code);
  return r;
}

}  // namespace

std::string site_user_agent() { return "Korvan/" + std::string(update::kRunningVersion); }

std::optional<std::string> site_get(std::string_view user_agent, std::string_view path, const http::Seams& seams) {
  std::string body;
  auto status = update::http_get(
      user_agent, update::update_host(), path, kSiteLimit, kSiteTimeout,
      [&](ByteSpan chunk) -> expected<void, update::Error> {
        body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return {};
      },
      seams);
  // A failure partway drops the chunks already gathered. The HTTP status is not looked at, which
  // lets reach_test read the JSON body of an error reply.
  if (!status) return std::nullopt;
  return body;
}

UpdateInfo update_check(const http::Seams& seams) {
  UpdateInfo info;
  info.current = std::string(update::kRunningVersion);
  info.url = KORVAN_DOWNLOAD_PAGE;
  const std::string path = std::string(kUpdateCheckPath) + "?version=" + query_version(info.current);
  auto body = site_get(site_user_agent(), path, seams);
  if (!body) {
    // The early returns leave latest empty and newer false, so a failed check never announces an
    // update.
    info.error = "offline";
    return info;
  }
  auto doc = json::parse(*body);
  if (!doc || !doc->is_object()) {
    info.error = "answer";
    return info;
  }
  const json::Value* version = doc->find("version");
  if (!version || !version->is_string()) {
    // An object without a version string but with an "error" key means the host answered and
    // doesn't list the program; without that key the answer is malformed.
    info.error = doc->find("error") ? "unlisted" : "answer";
    return info;
  }
  // The version must parse before it is stored or compared.
  if (!update::parse_version(version->as_string())) {
    info.error = "answer";
    return info;
  }
  info.latest = version->as_string();
  if (const json::Value* notes = doc->find("notes"); notes && notes->is_string())
    info.notes = clean_notes(notes->as_string());
  info.newer = update::version_newer(*info.latest, info.current);
  return info;
}

json::Value update_info_json(const UpdateInfo& info) {
  json::Value v = json::Value::object();
  v.set("current", info.current);
  v.set("latest", info.latest ? json::Value(*info.latest) : json::Value(nullptr));
  v.set("newer", info.newer);
  v.set("url", info.url);
  v.set("error", info.error ? json::Value(*info.error) : json::Value(nullptr));
  v.set("notes", info.notes);
  return v;
}

host::ReachResult reach_test(const std::vector<std::uint16_t>& ports, const http::Seams& seams) {
  std::string list;
  for (std::uint16_t p : ports) {
    if (!list.empty()) list += ',';
    list += std::to_string(p);
  }
  auto body = site_get(site_user_agent(), std::string(kReachPath) + "?ports=" + list, seams);
  if (!body) return reach_error("offline");
  auto doc = json::parse(*body);
  if (!doc) return reach_error("answer");
  if (doc->is_object()) {
    const json::Value* code = doc->find("code");
    // These two replies are valid JSON but carry no result, so they are told apart before the
    // missing "ip" would turn both into "answer".
    if (code && code->is_string() && code->as_string() == "rest_no_route") return reach_error("unavailable");
    const json::Value* error = doc->find("error");
    if (error && error->is_string() && error->as_string() == "too_many_requests") return reach_error("busy");
  }
  const json::Value* ip = doc->is_object() ? doc->find("ip") : nullptr;
  if (!ip || !ip->is_string() || !is_ip(ip->as_string())) return reach_error("answer");
  host::ReachResult r;
  if (const json::Value* answers = doc->find("ports"); answers && answers->is_object()) {
    for (const auto& m : answers->as_object()) {
      auto port = port_key(m.key);
      const bool word = m.value.is_string() && (m.value.as_string() == "reachable" ||
                                                m.value.as_string() == "no_answer" || m.value.as_string() == "not_quic");
      // One bad port or unknown word rejects the whole answer, so a result never holds just part
      // of what was sent. An answer with no "ports" object still passes, with an empty list.
      if (!port || !word) return reach_error("answer");
      r.ports.emplace_back(*port, m.value.as_string());
    }
  }
  // Makes the order independent of how the host ordered its keys.
  std::sort(r.ports.begin(), r.ports.end());
  r.ip = ip->as_string();
  return r;
}

// post runs on the calling thread, after the request has finished or failed.
void update_check_worker(const std::function<void(json::Value)>& post) { post(update_info_json(update_check())); }

void reach_worker(const std::vector<std::uint16_t>& ports, const std::function<void(host::ReachResult)>& post) {
  post(reach_test(ports));
}

}  // namespace korvan::desktop
