// Reading and checking one admin API request. The head is bounded before
// it is parsed and the body before any of it is read.
#include "korvan/server/api/request.hpp"

#include <charconv>

#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/server/admin/command_args.hpp"
#include "korvan/server/records/admin.hpp"

namespace korvan::api {
namespace {

struct Row {
  Status status;
  std::string_view reason, code, message;
};
constexpr Row kRows[] = {
    {Status::ok, "OK", "", ""},
    {Status::bad_request, "Bad Request", "invalid", "malformed request"},
    {Status::unauthorized, "Unauthorized", "unauthorized", "wrong or missing admin key"},
    {Status::not_found, "Not Found", "not_found", "unknown path"},
    {Status::method_not_allowed, "Method Not Allowed", "invalid", "use POST"},
    {Status::too_large, "Payload Too Large", "invalid", "request too large"},
    {Status::misdirected, "Misdirected Request", "refused", "only 127.0.0.1 or localhost"},
};

const Row& row_of(Status s) {
  for (auto& r : kRows)
    if (r.status == s) return r;
  return kRows[1];
}

json::Value refusal_body(std::string_view code, std::string_view message) {
  return server::records::CommandAnswer{false, std::nullopt, std::string(code), std::string(message)}.to_json();
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool same_name(std::string_view a, std::string_view lower) { return a.size() == lower.size() && lower_ascii(a) == lower; }

// Digits with an optional "+", within 64 bits.
std::optional<std::uint64_t> content_length(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

bool right_host(const Request& r) { return r.host == "127.0.0.1:33703" || r.host == "localhost:33703"; }

bool right_key(const Request& r, std::string_view key) {
  constexpr std::string_view kBearer = "Bearer ";
  std::string_view auth = r.authorization;
  auto token = auth.starts_with(kBearer) ? auth.substr(kBearer.size()) : std::string_view();
  return same_key(token, key);
}

}  // namespace

json::Value error_answer(Status status) {
  auto& r = row_of(status);
  return refusal_body(r.code, r.message);
}

std::string answer_bytes(Status status, const json::Value& body) {
  auto text = json::to_string(body, {true, 0});
  std::string out = "HTTP/1.1 " + std::to_string(static_cast<unsigned>(status)) + " ";
  out += row_of(status).reason;
  out += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += text;
  return out;
}

RequestReader::Step RequestReader::refuse(Status s) {
  refusal_ = s;
  return Step::refused;
}

RequestReader::Step RequestReader::ended() { return refuse(Status::bad_request); }

RequestReader::Step RequestReader::feed(std::string_view bytes) {
  if (in_body_) {
    request_.body.append(bytes);
  } else {
    buffer_.append(bytes);
    if (buffer_.size() < 4) return Step::more;
    auto end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) return buffer_.size() > kMaxHead ? refuse(Status::too_large) : Step::more;
    auto step = parse_head(std::string_view(buffer_).substr(0, end));
    if (step != Step::more) return step;
    in_body_ = true;
    request_.body = buffer_.substr(end + 4);
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  if (request_.body.size() < length_) return Step::more;
  request_.body.resize(static_cast<std::size_t>(length_));
  return Step::done;
}

RequestReader::Step RequestReader::parse_head(std::string_view head) {
  if (!valid_utf8(head)) return refuse(Status::bad_request);
  bool first = true;
  std::size_t at = 0;
  for (;;) {
    auto end = head.find("\r\n", at);
    auto line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (first) {
      first = false;
      auto sp = line.find(' ');
      request_.method = std::string(line.substr(0, sp));
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        request_.path = std::string(rest.substr(0, rest.find(' ')));
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      auto name = line.substr(0, colon);
      auto value = trim_white_space(line.substr(colon + 1));
      if (same_name(name, "content-length")) {
        auto n = content_length(value);
        if (!n) return refuse(Status::bad_request);
        length_ = *n;
      } else if (same_name(name, "authorization")) {
        request_.authorization = std::string(value);
      } else if (same_name(name, "host")) {
        request_.host = lower_ascii(value);
      }
    }
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  if (length_ > kMaxBody &&
      (length_ > kMaxImportBody || key_.empty() || !right_host(request_) || !right_key(request_, key_)))
    return refuse(Status::too_large);
  return Step::more;
}

bool same_key(std::string_view token, std::string_view key) {
  if (token.size() != key.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i)
    diff |= static_cast<unsigned char>(token[i] ^ key[i]);
  return diff == 0;
}

Checked check(const Request& request, std::string_view key) {
  auto refused = [](Status s) { return Checked{std::nullopt, s, error_answer(s)}; };
  if (!right_host(request)) return refused(Status::misdirected);
  if (!right_key(request, key)) return refused(Status::unauthorized);
  if (request.path != "/v1/command") return refused(Status::not_found);
  if (request.method != "POST") return refused(Status::method_not_allowed);
  auto command = admin::Command::from_json_slice(as_bytes(request.body));
  if (!command)
    return Checked{std::nullopt, Status::bad_request, refusal_body("invalid", command.error().text())};
  if (request.body.size() > kMaxBody && !admin::get_if<admin::Command::SetupImport>(*command))
    return refused(Status::too_large);
  return Checked{std::move(*command), Status::ok, {}};
}

}  // namespace korvan::api
