#pragma once
// The one request the admin API takes, read from outside bytes without any
// I/O, and the checks that decide its answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/json.hpp"
#include "korvan/server/admin/command.hpp"

namespace korvan::api {

enum class Status : std::uint16_t {
  ok = 200,
  bad_request = 400,
  unauthorized = 401,
  not_found = 404,
  method_not_allowed = 405,
  too_large = 413,
  misdirected = 421,
};

inline constexpr std::size_t kMaxHead = 8192;
inline constexpr std::uint64_t kMaxBody = 65536;
// "setup.import" carries the whole document: as much as an export can hand
// out (its answer is read up to 4 MiB), with room for the row numbers a file
// adds. Only a request with the right host and key may announce that much.
inline constexpr std::uint64_t kMaxImportBody = 8u << 20;
inline constexpr std::size_t kReadChunk = 2048;

// {"error":CODE,"message":TEXT,"ok":false} of a refusal.
json::Value error_answer(Status status);
// The whole answer: status line, the four headers, the compact body.
std::string answer_bytes(Status status, const json::Value& body);

struct Request {
  std::string method;
  std::string path;
  std::string host;           // the last Host, trimmed, ASCII lower case
  std::string authorization;  // the last Authorization, trimmed
  std::string body;           // exactly Content-Length bytes
};

// Fed what the stream gives, at most kReadChunk bytes at a time.
class RequestReader {
 public:
  // `key`: a body over kMaxBody is read only for a request that carries it.
  explicit RequestReader(std::string key = {}) : key_(std::move(key)) {}
  enum class Step { more, done, refused };
  Step feed(std::string_view bytes);
  // The stream ended or a read failed before the request was whole.
  Step ended();
  Status refusal() const { return refusal_; }
  Request& request() { return request_; }

 private:
  Step parse_head(std::string_view head);
  Step refuse(Status s);

  std::string key_;
  std::string buffer_;
  bool in_body_ = false;
  std::uint64_t length_ = 0;
  Status refusal_ = Status::bad_request;
  Request request_;
};

// What a whole request gets: a command to run, or a refusal with its body.
struct Checked {
  std::optional<admin::Command> command;
  Status status = Status::ok;
  json::Value body;
};
Checked check(const Request& request, std::string_view key);

// Compares over the whole length whatever the first difference.
bool same_key(std::string_view token, std::string_view key);

}  // namespace korvan::api
