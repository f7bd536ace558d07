/*
 * Builds, signs and posts requests to the list service and turns its answers into a value or an
 * error. request fills the common fields, sign_envelope wraps the sorted text with its signature,
 * and http_post sends it and leaves the verdict to judge_answer. http_post blocks its thread, so
 * post_signed lets a coroutine run it on the service's pool and wait for the result.
 */
#include "coro_warnings.hpp"
#include "korvan/server/relay/list_service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "korvan/base/encoding.hpp"

namespace korvan::listing {

server::records::ListRequest request(std::string_view action, const identity::Identity& id, std::uint64_t unix_s) {
  server::records::ListRequest r;
  r.action = std::string(action);
  r.key = to_base64(id.public_key());
  r.time = unix_s;
  return r;
}

json::Value payload(std::string_view action, const identity::Identity& id, std::uint64_t unix_s) {
  return request(action, id, unix_s).to_json();
}

std::string payload_text(const json::Value& payload) { return json::sorted(payload); }

std::string sign_envelope(const identity::Identity& id, const json::Value& payload) {
  // Serialised once: the same string is signed and put in the envelope, so the two cannot differ
  // by a byte.
  const std::string text = payload_text(payload);
  const auto sig = identity::sign_labelled(id, kLabel, as_bytes(text));
  return json::sorted(server::records::SignedRequest{text, to_base64(sig)}.to_json());
}

// Any status but 200 is a failure, and so is a 200 whose body does not parse. A 403 with an
// "error" string gives that string; a 500 with an HTML page gives "HTTP 500".
expected<json::Value, server::Error> judge_answer(std::uint16_t status, ByteSpan body) {
  auto fail = [](std::string text) { return unexpected(server::Error::of(server::Error::Kind::list_service, std::move(text))); };
  const std::string http_status = "HTTP " + std::to_string(status);
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!value) return fail(http_status);
  if (status == 200) return std::move(*value);
  const auto* e = value->is_object() ? value->find("error") : nullptr;
  if (e && e->is_string()) return fail(e->as_string());
  return fail(http_status);
}

expected<json::Value, server::Error> http_post(std::string_view base, std::string_view path, const std::string& body,
                                               const http::Seams& seams) {
  // The slash is added here, so base should come without one at its end.
  std::string url(base);
  url += '/';
  url += path;
  auto answer = http::post(url, {}, Bytes(body.begin(), body.end()), kReceiveTimeout, seams);
  if (!answer) return unexpected(server::Error::of(server::Error::Kind::list_service, answer.error().text()));
  return judge_answer(answer->status, answer->body);
}

}  // namespace korvan::listing

namespace korvan::relay {

asio::any_io_executor ListService::pool() const { return blocking; }

asio::awaitable<expected<json::Value, server::Error>> post_signed(json::Value payload,
                                                                  std::shared_ptr<const identity::Identity> id,
                                                                  const ListService& service, std::string path) {
  std::string body = listing::sign_envelope(*id, payload);
  // The job owns copies of what it needs, because it runs on another executor; co_spawn keeps the
  // closure until it ends.
  auto job = [base = service.base, seams = service.seams, path = std::move(path),
              body = std::move(body)]() -> asio::awaitable<expected<json::Value, server::Error>> {
    co_return listing::http_post(base, path, body, seams);
  };
  try {
    co_return co_await asio::co_spawn(service.pool(), std::move(job), asio::use_awaitable);
  } catch (const std::exception& e) {
    // Turns a throw into the same kind of error as a refused request.
    co_return unexpected(server::Error::of(server::Error::Kind::list_service, e.what()));
  }
}

}  // namespace korvan::relay
