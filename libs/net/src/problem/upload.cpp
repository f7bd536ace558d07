// The signed envelope of a problem report and its upload to the maker.
#include <cstdlib>

#include "korvan/base/encoding.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/net/broker.hpp"
#include "korvan/net/problem.hpp"

namespace korvan::problem {
namespace {

constexpr std::chrono::seconds kUploadTimeout{60};

}  // namespace

// The ZIP is not signed directly: its SHA-256 and size stand in the signed payload and tie it to
// the signature. For feedback the ZIP is empty, so size is 0 and the hash is that of empty input.
std::string problem_envelope(const identity::Identity& id, const ProblemReport& report, std::string_view code,
                             std::uint64_t unix_s) {
  auto zip = zip_pack(report, unix_s);
  auto payload = json::Value::object();
  payload.set("action", "problem");
  payload.set("code", std::string(trim_white_space(code)));
  payload.set("key", to_base64(id.public_key()));
  payload.set("kind", report.kind);
  payload.set("note", report.note);
  payload.set("os", os_description());
  payload.set("sha256", to_hex(crypto::sha256(zip)));
  payload.set("size", static_cast<std::uint64_t>(zip.size()));
  payload.set("time", unix_s);
  payload.set("type", report.is_feedback ? "feedback" : "problem");
  payload.set("version", std::string(kVersion));
  // Serialised once. The signature covers exactly these bytes and the body carries them as a
  // string, so checking it does not depend on writing the JSON again in the same form.
  auto text = json::compact(payload);
  auto sig = identity::sign_labelled(id, kLabel, as_bytes(text));
  auto body = json::Value::object();
  body.set("payload", text);
  body.set("sig", to_base64(sig));
  body.set("zip", to_base64(zip));
  return json::compact(body);
}

// The environment variable replaces the whole URL, less trailing slashes. A value that is not
// UTF-8, is blank or holds nothing but slashes falls through to the default.
std::string problem_url() {
  if (const char* env = std::getenv("KORVAN_PROBLEM_URL"); env && valid_utf8(std::string_view(env))) {
    std::string_view v = trim_white_space(env);
    while (v.ends_with('/')) v.remove_suffix(1);
    if (!v.empty()) return std::string(v);
  }
  std::string base = broker::server_list_url();
  // 8 is the length of "/servers": a base of "x/servers" becomes "x/problems".
  if (base.ends_with("/servers")) base.resize(base.size() - 8);
  return base + "/problems";
}

expected<std::string, ProblemError> problem_upload(const identity::Identity& id, const ProblemReport& report,
                                                   std::string_view code, const http::Seams& seams) {
  // Read once, so the ZIP measured below and the one in the envelope carry the same time.
  auto now = Moment::now().unix_s;
  // Packed once to learn the size before anything goes out.
  if (zip_pack(report, now).size() > kMaxZip)
    return unexpected(ProblemError{ProblemError::Kind::too_large, {}, "the report is larger than 5 MB"});
  auto body = problem_envelope(id, report, code, now);
  auto raw = http::send_request("POST", problem_url(), {}, Bytes(body.begin(), body.end()), kUploadTimeout,
                                http::kAnswerLimit, seams);
  if (!raw) return unexpected(ProblemError{ProblemError::Kind::network, {}, raw.error().text()});
  auto answer = http::read_response(*raw);
  if (!answer) return unexpected(ProblemError{ProblemError::Kind::network, {}, answer.error().text()});
  auto parsed = json::parse(as_chars(answer->body));
  // A body that is not JSON becomes an empty object, so the lookups below find nothing and the
  // HTTP status makes the message.
  json::Value reply = parsed ? std::move(*parsed) : json::Value::object();
  // Returns a pointer into reply, or null when the reply is no object or the key is absent or
  // holds no string. reply must outlive it.
  auto text_at = [&](std::string_view key) -> const std::string* {
    if (!reply.is_object()) return nullptr;
    auto* v = reply.find(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
  };
  if (answer->status == 200)
    if (auto* reference = text_at("reference")) return *reference;
  // Also reached by a 200 without a "reference" string, which is then reported as "HTTP 200"
  // unless the reply has a message.
  auto* error = text_at("error");
  auto* message = text_at("message");
  return unexpected(ProblemError{ProblemError::Kind::answered, error ? *error : std::string("http"),
                                 message ? *message : "HTTP " + std::to_string(answer->status)});
}

// The stored code counts just for an answer from the server; the other kinds have fixed names. The
// view may point into this error, so it must not outlive it.
std::string_view ProblemError::code_text() const {
  switch (kind) {
    case Kind::too_large: return "too_large";
    case Kind::network: return "network";
    case Kind::answered: break;
  }
  return code;
}

// "sent" tells the two shapes apart: true comes with a reference, false with a code and a message.
json::Value outcome_json(const expected<std::string, ProblemError>& result) {
  auto out = json::Value::object();
  if (result) {
    out.set("reference", *result);
    out.set("sent", true);
  } else {
    out.set("code", std::string(result.error().code_text()));
    out.set("message", result.error().detail);
    out.set("sent", false);
  }
  return out;
}

}  // namespace korvan::problem
