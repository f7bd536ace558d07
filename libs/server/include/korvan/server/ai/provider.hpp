#pragma once
// Requests to the outside AI service: one JSON body per turn, in the messages
// form ("anthropic") or the chat form ("openai"). Every call blocks its
// thread; the AI runs them on a pool of its own.
#include <asio/ip/address.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/net/http.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/server/records/ai.hpp"

namespace korvan::provider {

using server::records::ProviderKind;

struct Service {
  std::string_view key;
  ProviderKind kind = ProviderKind::anthropic;
  std::string_view base;  // without a trailing "/"
};

struct Answer {
  std::uint16_t status = 0;
  json::Value body;
};

// One network of this host: its address and prefix length.
struct Subnet {
  asio::ip::address address;
  unsigned prefix = 0;
};

// What the tests replace; empty members mean the system's own.
struct Seams {
  http::Seams http;
  std::function<std::vector<Subnet>()> interfaces;
  // The whole of one request, kRequestLimit when empty.
  std::optional<std::chrono::milliseconds> request_limit;
  // Set when the requests' start of the AI is over: they end at once.
  std::shared_ptr<std::atomic<bool>> stop;
};

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
// One request from connecting to the last byte of its answer, however the
// service drips it.
inline constexpr std::chrono::milliseconds kRequestLimit{90000};
inline constexpr std::string_view kPlainRefused = "plain http is only for the local network";
inline constexpr std::string_view kLookUpTimedOut = "name lookup timed out";

// The kind's path: "messages" or "chat/completions".
std::string_view path_of(ProviderKind kind);
// The kind's own service address, fixed at build time.
std::string_view default_base(ProviderKind kind);
// The settings' url trimmed and without trailing "/", or the kind's default.
std::string base_of(ProviderKind kind, std::string_view url);
// The headers of the kind: the key also when empty for the messages form,
// no Authorization at all for the chat form without a key.
http::Headers headers_of(const Service& service);

// Posts the compact body to base "/" path, 90 s at most in all, the name
// lookup of a plain-http address included. Any status comes back with its
// JSON; a body that is not JSON is "HTTP " and the status.
// Plain http only reaches addresses that are not public or lie in one of
// this host's networks: elsewhere nothing is sent.
expected<Answer, server::Error> post_json(const Service& service, std::string_view path, const json::Value& body,
                                          const Seams& seams = {});

// `text` with every copy of the key (of 8 characters or more) put as "***".
// The trimmed key is what is looked for, so the stored form and the Bearer
// form go too.
std::string without_key(std::string text, std::string_view key);

// "HTTP ", the status and the service's message, trimmed.
std::string error_message(std::uint16_t status, const json::Value& answer);

// What the caller hands in: one message, its picture shared and only read.
struct Picture {
  Bytes bytes;  // the encoded file
  std::string media_type;
};
struct Message {
  std::string text;
  std::string role;  // "user" or "assistant", sent as given
  std::shared_ptr<const Picture> picture;
};

// Carries one tool call out and gives the result text; called on the
// asking thread, between two requests.
using ToolRunner = std::function<std::string(const std::string& name, const json::Value& input)>;

struct Question {
  std::string system;
  std::vector<Message> messages;
  std::uint32_t max_tokens = 0;
  std::uint32_t web_uses = 0;     // 0: no web tools
  std::vector<json::Value> tools;  // {"name", "description", "input_schema"}
};

struct ProviderError {
  std::string message;
  bool from_status = false;  // an answer with a status other than 200 and a JSON body
  std::uint16_t status = 0;
};

inline constexpr std::string_view kPictureNote = "(plaatje niet te bekijken met dit model)";
inline constexpr int kMaxExchanges = 8;

// The whole conversation, blocking, up to 8 requests and a second one
// without pictures when the service refused them before any tool ran.
// The answer is trimmed and never empty. Whatever the service echoes of the
// key, the answer, the failure and the tools' input come without it.
expected<std::string, server::Error> ask(ProviderKind kind, std::string_view url, std::string_view model,
                                          std::string_view key, const Question& question, const ToolRunner& runner,
                                          const Seams& seams = {});
expected<std::string, ProviderError> converse(const Service& endpoint, std::string_view model,
                                              const Question& question, bool allow_pictures,
                                              const ToolRunner& runner, const Seams& seams = {});

// The request body before its "messages", and the conversation's first
// messages.
json::Value request_body(ProviderKind kind, std::string_view model, const Question& question);
json::Value opening_messages(ProviderKind kind, const Question& question, bool allow_pictures);

// What one 200 answer means: the final text or its failure, or else the
// messages to append before the next request.
struct Step {
  std::optional<expected<std::string, ProviderError>> done;
  std::vector<json::Value> append;
};
Step read_messages_answer(const json::Value& answer, const ToolRunner& runner);
Step read_chat_answer(const json::Value& answer, const ToolRunner& runner);

// The messages form's answer: the trailing run of text blocks, joined.
std::string text_blocks(const json::Value& content);
// One "tool_result" block per "tool_use" block, each run in order.
std::vector<json::Value> tool_uses(const json::Value& content, const ToolRunner& runner);
expected<std::string, ProviderError> final_text(std::string_view text);

// The AI's own workers for asking: a bounded number of blocking
// conversations at once, the rest wait their turn. A conversation spends
// its time waiting on the service, so there are enough for a busy evening's
// open questions and picture checks not to queue behind slow answers.
class AskPool {
 public:
  static constexpr std::size_t kWorkers = 32;
  explicit AskPool(std::size_t workers = kWorkers) : workers_(workers) {}
  ~AskPool();
  AskPool(const AskPool&) = delete;
  AskPool& operator=(const AskPool&) = delete;

  using Answer = expected<std::string, server::Error>;
  using Job = std::function<Answer()>;
  std::future<Answer> submit(Job job);

 private:
  // Made on first use: most servers never ask.
  asio::thread_pool& pool();

  std::size_t workers_;
  std::once_flag made_;
  std::unique_ptr<asio::thread_pool> pool_;
};

// Whether `address` lies in one of `nets`.
bool in_subnet(const asio::ip::address& address, const std::vector<Subnet>& nets);
// This host's networks, from its interfaces.
std::vector<Subnet> host_subnets();

}  // namespace korvan::provider
