#pragma once
// Requests to the list service and the relay broker: a payload signed with
// the server's identity in a {"payload", "sig"} envelope, posted below the
// list URL, and how an answer is judged. Nothing here keeps state or retries.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/net/http.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/server/records/requests.hpp"

namespace korvan::listing {

inline constexpr std::string_view kLabel = "korvan-list-v0";
inline constexpr std::chrono::seconds kReceiveTimeout{20};

// "action", "key" (standard Base64 of the public key) and "time"; the
// request adds what its action carries.
server::records::ListRequest request(std::string_view action, const identity::Identity& id, std::uint64_t unix_s);
json::Value payload(std::string_view action, const identity::Identity& id, std::uint64_t unix_s);
// Compact, members in byte order at every level: what is signed and carried.
std::string payload_text(const json::Value& payload);
std::string sign_envelope(const identity::Identity& id, const json::Value& payload);

// An answer that arrived: its body read as one JSON value, else "HTTP {status}";
// a 200 is a success whatever it holds, any other status fails with the
// body's text "error" when there is one.
expected<json::Value, server::Error> judge_answer(std::uint16_t status, ByteSpan body);

// One blocking POST of body to base + "/" + path; run it on the blocking pool.
expected<json::Value, server::Error> http_post(std::string_view base, std::string_view path, const std::string& body,
                                               const http::Seams& seams = {});

}  // namespace korvan::listing

namespace korvan::relay {

// Where the tasks' requests go and run.
struct ListService {
  std::string base;              // the list URL, never ending in "/"
  http::Seams seams;             // the system's resolver and roots when empty
  asio::any_io_executor blocking;  // the program's pool for the blocking requests

  asio::any_io_executor pool() const;
};

// Signs now, posts on the blocking pool and waits for it without blocking the runtime.
asio::awaitable<expected<json::Value, server::Error>> post_signed(json::Value payload,
                                                                  std::shared_ptr<const identity::Identity> id,
                                                                  const ListService& service, std::string path);

}  // namespace korvan::relay
