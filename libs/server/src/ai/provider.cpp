/*
 * Asks an AI service a question over HTTP in one of two JSON dialects and carries on the exchange
 * until a final text comes back. A table with one row per service kind holds what differs between
 * the dialects, so the shared code picks a row and calls through it. One question becomes a
 * conversation: a request goes out, the reader either yields the text or runs the tools asked for,
 * and the results are appended for the next request. A request over plain http first has its host
 * looked up and judged. The key is masked in the text handed to the caller and in the input handed
 * to tools. A lazily made thread pool runs whole questions as jobs and reports through futures.
 */
#include "korvan/server/ai/provider.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <asio/post.hpp>
#include <spdlog/spdlog.h>

#include <future>
#include <optional>
#include <thread>

#include <algorithm>
#include <chrono>

#include "korvan/base/encoding.hpp"
#include "korvan/base/unicode.hpp"


namespace korvan::provider {
namespace {

using server::Error;

// The two request forms, the messages form and the chat form, each one row.
struct RequestForm {
  // Has no leading slash: post_json puts one between the base and this.
  std::string_view path;
  std::string_view base;  // the service's own address, fixed at build time
  // Appends to out and leaves what is already there.
  void (*headers)(std::string_view key, http::Headers& out);
  // The content of a message with a picture, from its text block.
  json::Value (*picture)(json::Value text, const Picture& picture, const std::string& data);
  // True makes opening_messages put the system text first as a message of its own; with false the
  // form's body function has to carry it.
  bool system_as_message;
  // The body's members beside model and max_tokens, and its tools.
  void (*body)(json::Value& body, json::Value& tools, std::string_view model, const Question& q);
  // Turns one answer into a Step, running the tools it asks for on the way. The Step holds either
  // done, which ends the conversation, or append, the messages to add before the next request.
  Step (*read)(const json::Value& answer, const ToolRunner& runner);
};
// Declared ahead of the table because the shared functions below need a row, while the table needs
// the form functions defined near the end.
const RequestForm& request_form(ProviderKind kind);

// The service or the way to it refused: the text is the whole story.
Error service_error(std::string text) { return Error::refused(std::move(text)); }

using Found = expected<std::vector<asio::ip::address>, http::Error>;

Found system_look_up(const std::string& host, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  std::error_code ec;
  auto found = resolver.resolve(host, std::to_string(port), ec);
  std::vector<asio::ip::address> out;
  if (!ec)
    for (const auto& e : found) out.push_back(e.endpoint().address());
  // A failed lookup and one that finds no address give the same error, so a success from here
  // holds at least one address.
  if (out.empty()) return unexpected(http::Error{http::Error::Kind::resolve, "could not resolve " + host});
  return out;
}

// The lookup counts against the request's own time. getaddrinfo cannot be
// cut short, so it runs on a thread of its own, left to finish alone when
// that time runs out first.
Found look_up(const Seams& seams, const http::HttpTarget& t, std::chrono::steady_clock::time_point end) {
  // The promise is shared with the thread, which may outlive this call: a result that comes after
  // the timeout still has a place to go, and is dropped with the last holder.
  auto result = std::make_shared<std::promise<Found>>();
  auto found = result->get_future();
  // Everything is captured by value, since seams and t may be gone by the time a slow lookup ends.
  std::thread([result, resolve = seams.http.resolve, host = t.host, port = t.port] {
    try {
      result->set_value(resolve ? resolve(host, port) : system_look_up(host, port));
    } catch (...) {
      // An exception leaving a thread's function would end the process, so it travels through the
      // future and becomes a resolve error below.
      result->set_exception(std::current_exception());
    }
  }).detach();
  // A future taken from a promise does not wait in its destructor, unlike one from std::async, so
  // returning here really does leave the lookup behind.
  if (found.wait_until(end) != std::future_status::ready)
    return unexpected(http::Error{http::Error::Kind::timeout, std::string(kLookUpTimedOut)});
  try {
    return found.get();
  } catch (const std::exception& e) {
    return unexpected(http::Error{http::Error::Kind::resolve, e.what()});
  }
}

// A seam, when set, replaces the real judgement entirely.
bool is_public_address(const Seams& seams, const asio::ip::address& a) {
  return seams.http.is_public ? seams.http.is_public(a) : http::is_public(a);
}

}  // namespace

std::string_view path_of(ProviderKind kind) { return request_form(kind).path; }

std::string_view default_base(ProviderKind kind) { return request_form(kind).base; }

std::string base_of(ProviderKind kind, std::string_view url) {
  std::string_view base = trim_white_space(url);
  if (base.empty()) return std::string(default_base(kind));
  // Only slashes leave nothing: that is the setting, not the default.
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

http::Headers headers_of(const Service& service) {
  http::Headers out;
  request_form(service.kind).headers(service.key, out);
  return out;
}

bool in_subnet(const asio::ip::address& address, const std::vector<Subnet>& nets) {
  auto bytes_of = [](const asio::ip::address& a) {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      return std::vector<std::uint8_t>(b.begin(), b.end());
    }
    auto b = a.to_v6().to_bytes();
    return std::vector<std::uint8_t>(b.begin(), b.end());
  };
  const auto a = bytes_of(address);
  for (const Subnet& n : nets) {
    const auto b = bytes_of(n.address);
    // IPv4 gives 4 bytes and IPv6 gives 16, so the families never match each other, not even for
    // an IPv4 address mapped into IPv6. The prefix check keeps the index bit / 8 inside the array.
    if (a.size() != b.size() || n.prefix > a.size() * 8) continue;
    bool same = true;
    for (unsigned bit = 0; bit < n.prefix && same; ++bit) {
      const unsigned mask = 0x80u >> (bit % 8);
      same = (a[bit / 8] & mask) == (b[bit / 8] & mask);
    }
    if (same) return true;
  }
  return false;
}

// Lists the nets this machine's interfaces are on, read afresh at each call. If the system gives
// no list the result is empty, and post_json then accepts plain http only to addresses that are
// not public.
std::vector<Subnet> host_subnets() {
  std::vector<Subnet> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  auto prefix_of = [](const std::uint8_t* m, std::size_t n) {
    unsigned p = 0;
    for (std::size_t i = 0; i < n; ++i)
      for (unsigned b = 0; b < 8; ++b) p += (m[i] >> (7 - b)) & 1u;
    return p;
  };
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface can come without an address or a netmask; both are read below, so such an entry
    // is passed over.
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      // The address is already in network byte order, which is also the order bytes_type expects,
      // so the bytes are copied with no swap.
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &a->sin_addr, 4);
      out.push_back({asio::ip::address_v4(b), prefix_of(reinterpret_cast<const std::uint8_t*>(&m->sin_addr), 4)});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      auto* m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &a->sin6_addr, 16);
      out.push_back({asio::ip::address_v6(b), prefix_of(reinterpret_cast<const std::uint8_t*>(&m->sin6_addr), 16)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

// Sends one request and parses the reply. Any HTTP status counts as success here as long as the
// body is JSON; the caller has to judge the status. An error means there was no usable reply at
// all.
expected<Answer, Error> post_json(const Service& service, std::string_view path, const json::Value& body,
                                  const Seams& seams) {
  const std::string url = std::string(service.base) + "/" + std::string(path);
  const std::string text = json::compact(body);
  const Bytes bytes(text.begin(), text.end());
  http::Seams pinned = seams.http;
  const auto limit = seams.request_limit.value_or(kRequestLimit);
  // Fixed before the lookup, so that lookup and request share one budget.
  const auto end = std::chrono::steady_clock::now() + limit;
  if (url.starts_with("http://")) {
    // The key would travel in the clear: only to the local network, and to
    // exactly the address judged here.
    auto target = http::parse_url(url);
    if (!target) return unexpected(service_error(target.error().text()));
    auto found = look_up(seams, *target, end);
    if (!found) return unexpected(service_error(found.error().text()));
    const auto& at = found->front();
    const auto nets = seams.interfaces ? seams.interfaces() : host_subnets();
    // A public address still passes when it lies in one of this machine's own subnets, as with
    // IPv6, where hosts on a local network commonly have public addresses.
    if (is_public_address(seams, at) && !in_subnet(at, nets)) return unexpected(service_error(std::string(kPlainRefused)));
    // The request resolves the name through this instead of asking again: a second lookup could
    // give another address than the one judged.
    pinned.resolve = [only = *found](const std::string&, std::uint16_t) -> expected<std::vector<asio::ip::address>, http::Error> {
      return only;
    };
  }
  // What the lookup used up is gone: with a limit of 30 s and a lookup of 2 s, about 28 s are
  // left. The floor of 1 ms below keeps a spent budget from becoming zero or negative.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  const http::Timing timing{limit, std::max(left, std::chrono::milliseconds(1)), seams.stop.get()};
  auto answer = http::post(url, headers_of(service), bytes, timing, pinned);
  if (!answer) return unexpected(service_error(answer.error().text()));
  const std::string_view raw(reinterpret_cast<const char*>(answer->body.data()), answer->body.size());
  auto parsed = json::parse(raw);
  // A body that is not JSON, such as a proxy's HTML page, leaves only the status worth telling.
  if (!parsed) return unexpected(service_error("HTTP " + std::to_string(answer->status)));
  return Answer{answer->status, std::move(*parsed)};
}

// Masks each occurrence of the trimmed key. A key under 8 characters, the empty one included,
// leaves the text as it is; searching for an empty key would match everywhere.
std::string without_key(std::string text, std::string_view key) {
  constexpr std::string_view kMask = "***";
  // A key this short would mask ordinary words; no service gives one out.
  constexpr std::size_t kShortest = 8;
  const std::string_view k = trim_white_space(key);
  if (k.size() < kShortest) return text;
  // The search goes on behind the mask just written, so the loop always moves forward and never
  // looks at its own output.
  for (auto at = text.find(k); at != std::string::npos; at = text.find(k, at + kMask.size()))
    text.replace(at, k.size(), kMask);
  return text;
}

namespace {

// Walks arrays and objects to any depth and masks the string values; numbers, booleans and null
// come back unchanged.
json::Value texts_without_key(json::Value v, std::string_view key) {
  if (v.is_string()) return json::Value(provider::without_key(std::move(v.as_string()), key));
  if (v.is_array())
    for (auto& item : v.as_array()) item = texts_without_key(std::move(item), key);
  if (v.is_object())
    for (auto& m : v.as_object()) m.value = texts_without_key(std::move(m.value), key);
  return v;
}

}  // namespace

// Takes the service's own words from either of two shapes, "error" as a string or as an object
// with a "message". Status 404 with {"error":{"message":"no such model"}} gives "HTTP 404 no such
// model"; any other shape gives just "HTTP 404".
std::string error_message(std::uint16_t status, const json::Value& answer) {
  std::string text = "HTTP " + std::to_string(status);
  if (const json::Value* e = answer.is_object() ? answer.find("error") : nullptr) {
    if (e->is_string()) {
      text += " " + e->as_string();
    } else if (const json::Value* m = e->is_object() ? e->find("message") : nullptr; m && m->is_string()) {
      text += " " + m->as_string();
    }
  }
  return std::string(trim_white_space(text));
}

namespace {

// The newer web tools come with these models; the first row whose marker
// the model holds (case-sensitive) wins, the last row holds for the rest.
struct WebToolVersion {
  std::string_view marker;
  std::string_view search;
  std::string_view fetch;
};
constexpr WebToolVersion kWebToolVersions[] = {
    {"opus-5", "web_search_20260209", "web_fetch_20260209"},
    {"opus-4-6", "web_search_20260209", "web_fetch_20260209"},
    {"opus-4-7", "web_search_20260209", "web_fetch_20260209"},
    {"opus-4-8", "web_search_20260209", "web_fetch_20260209"},
    {"sonnet-5", "web_search_20260209", "web_fetch_20260209"},
    {"sonnet-4-6", "web_search_20260209", "web_fetch_20260209"},
    {"fable", "web_search_20260209", "web_fetch_20260209"},
    {"", "web_search_20250305", "web_fetch_20250910"},
};

// Finding the empty marker of the last row succeeds at position 0 in any name, so that row has to
// stay last. A name with "sonnet-4-5" holds neither "sonnet-5" nor "sonnet-4-6" and ends there.
const WebToolVersion& web_tools_for(std::string_view model) {
  for (const auto& row : kWebToolVersions)
    if (model.find(row.marker) != std::string_view::npos) return row;
  return kWebToolVersions[std::size(kWebToolVersions) - 1];
}

// Null for anything but an object, so the readers can step through an answer of unexpected shape
// without checking each level first.
const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

// Without a picture the content is a plain string. With one it is either the form's list of blocks
// or, when pictures are not allowed, the text followed by a note in the picture's place.
json::Value content_of(ProviderKind kind, const Message& m, bool allow_pictures) {
  if (!m.picture) return json::Value(m.text);
  if (!allow_pictures) return json::Value(m.text + "\n\n" + std::string(kPictureNote));
  auto text = json::Value::object();
  text.push("type", "text");
  text.push("text", m.text);
  return request_form(kind).picture(std::move(text), *m.picture, to_base64(m.picture->bytes));
}

json::Value message_of(std::string role, json::Value content) {
  auto m = json::Value::object();
  m.push("role", std::move(role));
  m.push("content", std::move(content));
  return m;
}

// Keeps the member in the JSON as null when the source lacks it, rather than leaving it out.
json::Value member_or_null(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m ? *m : json::Value(nullptr);
}

}  // namespace

// Builds the messages before any exchange; converse appends to this list afterwards.
json::Value opening_messages(ProviderKind kind, const Question& q, bool allow_pictures) {
  auto out = json::Value::array();
  if (request_form(kind).system_as_message) out.push(message_of("system", json::Value(q.system)));
  for (const Message& m : q.messages) out.push(message_of(m.role, content_of(kind, m, allow_pictures)));
  return out;
}

json::Value request_body(ProviderKind kind, std::string_view model, const Question& q) {
  auto body = json::Value::object();
  body.push("model", std::string(model));
  body.push("max_tokens", json::Value(static_cast<std::uint64_t>(q.max_tokens)));
  auto tools = json::Value::array();
  request_form(kind).body(body, tools, model, q);
  // With no tools the member is left out altogether instead of being sent as an empty list.
  if (!tools.as_array().empty()) body.push("tools", std::move(tools));
  return body;
}

// Joins only the run of text blocks at the end, so remarks made before a tool call are left out:
// text "Let me look", a tool block, text "A", text "B" gives "AB". If the last block is not text,
// the result is empty.
std::string text_blocks(const json::Value& content) {
  if (!content.is_array()) return {};
  const auto& blocks = content.as_array();
  auto is_text = [](const json::Value& b) {
    const json::Value* type = member(b, "type");
    return type && type->is_string() && type->as_string() == "text";
  };
  std::size_t from = blocks.size();
  while (from > 0 && is_text(blocks[from - 1])) --from;
  std::string out;
  for (std::size_t i = from; i < blocks.size(); ++i) out += text_of(member(blocks[i], "text"));
  return out;
}

// Runs the asked tools one after another in the order of the blocks and pairs each result with its
// call through the id. Blocks of other types, such as text, are skipped.
std::vector<json::Value> tool_uses(const json::Value& content, const ToolRunner& runner) {
  std::vector<json::Value> out;
  if (!content.is_array()) return out;
  for (const auto& block : content.as_array()) {
    const json::Value* type = member(block, "type");
    if (!type || !type->is_string() || type->as_string() != "tool_use") continue;
    const std::string result = runner(text_of(member(block, "name")),
                                      member_or_null(block, "input"));
    auto r = json::Value::object();
    r.push("type", "tool_result");
    r.push("tool_use_id", member_or_null(block, "id"));
    r.push("content", result);
    out.push_back(std::move(r));
  }
  return out;
}

// White space alone counts as no answer and becomes an error; other text comes back trimmed.
expected<std::string, ProviderError> final_text(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return unexpected(ProviderError{"empty answer"});
  return std::string(trimmed);
}

// Three ways out: tool calls are run and answered, a paused turn is handed back so that the
// service can go on with it, and anything else is final. A "tool_use" stop without a single tool
// block falls through to the final text.
Step read_messages_answer(const json::Value& answer, const ToolRunner& runner) {
  static const json::Value kNone = json::Value::array();
  const json::Value* content = member(answer, "content");
  const std::string stop = text_of(member(answer, "stop_reason"));
  Step step;
  if (stop == "tool_use") {
    auto results = tool_uses(content && content->is_array() ? *content : kNone, runner);
    if (!results.empty()) {
      json::Value list = json::Value::array();
      for (auto& r : results) list.push(std::move(r));
      // The assistant's content goes back whole and before the results, because the service
      // matches each tool_result to a tool_use in the message just before it.
      step.append.push_back(message_of("assistant", content ? *content : json::Value(nullptr)));
      step.append.push_back(message_of("user", std::move(list)));
      return step;
    }
  } else if (stop == "pause_turn") {
    step.append.push_back(message_of("assistant", content ? *content : json::Value(nullptr)));
    return step;
  }
  // done is set even when there is no text: it then holds the "empty answer" error, which ends the
  // conversation as well.
  step.done = final_text(text_blocks(content ? *content : json::Value(nullptr)));
  return step;
}

// Reads only the first choice. Here the presence of tool calls decides, not a stop reason, and
// each result becomes a message of its own with the role "tool".
Step read_chat_answer(const json::Value& answer, const ToolRunner& runner) {
  const json::Value* choices = member(answer, "choices");
  const json::Value* message =
      choices && choices->is_array() && !choices->as_array().empty() ? member(choices->as_array()[0], "message")
                                                                      : nullptr;
  const json::Value* calls = message ? member(*message, "tool_calls") : nullptr;
  Step step;
  if (calls && calls->is_array() && !calls->as_array().empty()) {
    // The message with the calls has to precede their results, or the ids in the results would
    // refer to nothing.
    step.append.push_back(*message);
    for (const auto& call : calls->as_array()) {
      const json::Value* function = member(call, "function");
      const std::string name = function ? text_of(member(*function, "name")) : std::string();
      json::Value arguments = json::Value::object();
      // This form sends the arguments as JSON inside a string, hence the second parse. Arguments
      // that are missing or do not parse reach the tool as an empty object.
      if (const json::Value* a = function ? member(*function, "arguments") : nullptr; a && a->is_string())
        if (auto parsed = json::parse(a->as_string())) arguments = std::move(*parsed);
      const std::string result = runner(name, arguments);
      auto r = json::Value::object();
      r.push("role", "tool");
      r.push("tool_call_id", member_or_null(call, "id"));
      r.push("content", result);
      step.append.push_back(std::move(r));
    }
    return step;
  }
  step.done = final_text(message ? text_of(member(*message, "content")) : std::string());
  return step;
}

namespace {

void messages_headers(std::string_view key, http::Headers& out) {
  out.emplace_back("x-api-key", std::string(key));
  out.emplace_back("anthropic-version", std::string(kAnthropicVersion));
}

// No Authorization at all without a key: a local service may want none.
void chat_headers(std::string_view key, http::Headers& out) {
  if (!key.empty()) out.emplace_back("Authorization", "Bearer " + std::string(key));
}

// Puts the picture before the text, while chat_picture puts the text first.
json::Value messages_picture(json::Value text, const Picture& picture, const std::string& data) {
  auto source = json::Value::object();
  source.push("type", "base64");
  source.push("media_type", picture.media_type);
  source.push("data", data);
  auto image = json::Value::object();
  image.push("type", "image");
  image.push("source", std::move(source));
  auto out = json::Value::array();
  out.push(std::move(image));
  out.push(std::move(text));
  return out;
}

json::Value chat_picture(json::Value text, const Picture& picture, const std::string& data) {
  auto url = json::Value::object();
  // The picture travels inside a data URL, for example "data:image/png;base64," followed by the
  // encoded bytes.
  url.push("url", "data:" + picture.media_type + ";base64," + data);
  auto image = json::Value::object();
  image.push("type", "image_url");
  image.push("image_url", std::move(url));
  auto out = json::Value::array();
  out.push(std::move(text));
  out.push(std::move(image));
  return out;
}

// The system text and the web tools before the question's own tools.
void messages_body(json::Value& body, json::Value& tools, std::string_view model, const Question& q) {
  body.push("system", q.system);
  // Zero web uses leaves both web tools out. The count limits searches only; the limits for
  // fetching are fixed below.
  if (q.web_uses != 0) {
    const auto& v = web_tools_for(model);
    auto search = json::Value::object();
    search.push("type", v.search);
    search.push("name", "web_search");
    search.push("max_uses", json::Value(static_cast<std::uint64_t>(q.web_uses)));
    auto fetch = json::Value::object();
    fetch.push("type", v.fetch);
    fetch.push("name", "web_fetch");
    fetch.push("max_uses", 3);
    fetch.push("max_content_tokens", 20000);
    tools.push(std::move(search));
    tools.push(std::move(fetch));
  }
  for (const auto& d : q.tools) tools.push(d);
}

// The question's tools as functions; the system text opens the messages.
void chat_body(json::Value&, json::Value& tools, std::string_view, const Question& q) {
  // The tools come in the shape of the messages form, which takes them unchanged; here each is
  // rewrapped, and its input_schema becomes parameters.
  for (const auto& d : q.tools) {
    auto function = json::Value::object();
    function.push("name", member_or_null(d, "name"));
    function.push("description", member_or_null(d, "description"));
    function.push("parameters", member_or_null(d, "input_schema"));
    auto t = json::Value::object();
    t.push("type", "function");
    t.push("function", std::move(function));
    tools.push(std::move(t));
  }
}


// In the order of ProviderKind.
const RequestForm kRequestForms[] = {
    {"messages", KORVAN_AI_ANTHROPIC_BASE, messages_headers, messages_picture, false, messages_body,
     read_messages_answer},
    {"chat/completions", KORVAN_AI_OPENAI_BASE, chat_headers, chat_picture, true, chat_body, read_chat_answer},
};
// Fails to compile when a row is missing or the last kind is no longer openai. It cannot notice
// swapped rows, so a new kind needs its row at the same position.
static_assert(static_cast<std::size_t>(ProviderKind::openai) + 1 == std::size(kRequestForms));

const RequestForm& request_form(ProviderKind kind) { return kRequestForms[static_cast<std::size_t>(kind)]; }

}  // namespace

// Holds one conversation from its first request to the final text. Only an error that came with an
// HTTP status carries that status onward, which is what ask looks at to decide on a second try.
expected<std::string, ProviderError> converse(const Service& endpoint, std::string_view model, const Question& q,
                                              bool allow_pictures, const ToolRunner& runner, const Seams& seams) {
  json::Value body = request_body(endpoint.kind, model, q);
  json::Value conversation = opening_messages(endpoint.kind, q, allow_pictures);
  const auto& form = request_form(endpoint.kind);
  // Limits the requests, since a model could go on asking for tools without end. Tools asked for
  // in the last allowed answer still run before the error below is returned.
  for (int exchanges = 0; exchanges < kMaxExchanges; ++exchanges) {
    // Each request carries the whole conversation so far, as the service is given no other memory
    // of it. The copy keeps body free of messages for the next round.
    json::Value request = body;
    request.push("messages", conversation);
    auto answer = post_json(endpoint, form.path, request, seams);
    if (!answer) return unexpected(ProviderError{answer.error().text()});
    if (answer->status != 200)
      return unexpected(ProviderError{error_message(answer->status, answer->body), true, answer->status});
    Step step = form.read(answer->body, runner);
    if (step.done) return std::move(*step.done);
    for (auto& m : step.append) conversation.push(std::move(m));
  }
  return unexpected(ProviderError{"no answer after the actions"});
}

// Holds the conversation and, if the service turned down a picture, holds it once more from the
// start without pictures. Both the answer and the error text pass through without_key on the way
// out.
expected<std::string, server::Error> ask(ProviderKind kind, std::string_view url, std::string_view model,
                                       std::string_view key, const Question& q, const ToolRunner& runner,
                                       const Seams& seams) {
  const std::string base = base_of(kind, url);
  const Service endpoint{key, kind, base};
  const bool has_picture =
      std::any_of(q.messages.begin(), q.messages.end(), [](const Message& m) { return m.picture != nullptr; });
  bool ran_a_tool = false;
  // Wraps the caller's runner to note that an action took place and to mask the key in the name
  // and input the model chose.
  const ToolRunner counted = [&](const std::string& name, const json::Value& input) {
    ran_a_tool = true;
    return runner(without_key(name, key), texts_without_key(input, key));
  };
  auto first = converse(endpoint, model, q, has_picture, counted, seams);
  if (first) return without_key(std::move(*first), key);
  const auto& e = first.error();
  // A 4xx such as 400 or 413 may be about the picture. 401, 403 and 429 concern the key, the
  // permission or the rate, which leaving out the picture would not change, and a 500 is not taken
  // as a refusal of it.
  const bool refused_picture = has_picture && e.from_status && e.status >= 400 && e.status <= 499 &&
                               e.status != 401 && e.status != 403 && e.status != 429;
  // Asking again would carry out the same actions twice.
  if (!refused_picture || ran_a_tool) return unexpected(server::Error::refused(without_key(e.message, key)));
  SPDLOG_INFO("AI service refused the image; asking without it status={}", e.status);
  auto second = converse(endpoint, model, q, false, counted, seams);
  if (second) return without_key(std::move(*second), key);
  return unexpected(server::Error::refused(without_key(second.error().message, key)));
}

// Waits for the jobs already posted, so destruction can take as long as the slowest of them. If
// the pool was never used there is nothing to wait for.
AskPool::~AskPool() {
  if (!pool_) return;
  // The last holder may be a job on one of the pool's own threads, which
  // cannot wait for itself: another thread waits for the pool then.
  if (pool_->get_executor().running_in_this_thread()) {
    // The thread takes over ownership of the pool, so the pool outlives this object until its last
    // job, the current one included, has ended.
    std::thread([pool = std::move(pool_)] { pool->join(); }).detach();
    return;
  }
  pool_->join();
}

asio::thread_pool& AskPool::pool() {
  // The threads start with the first use; call_once lets several first callers arrive together and
  // still makes one pool.
  std::call_once(made_, [&] { pool_ = std::make_unique<asio::thread_pool>(workers_); });
  return *pool_;
}

// A job lets go of what it holds before its caller hears the answer: the
// caller may then drop the last other hold on it, and on this pool's thread
// that would be the last one (this pool's owner included).
std::future<AskPool::Answer> AskPool::submit(Job job) {
  // Shared so that the posted function stays copyable, which a promise held directly would
  // prevent.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto done = promise->get_future();
  asio::post(pool(), [promise, job = std::move(job)]() mutable {
    // The outcome is parked here, because setting the promise at once would wake the caller while
    // job still holds its captures.
    std::optional<Answer> answer;
    std::exception_ptr failure;
    try {
      answer.emplace(job());
    } catch (...) {
      failure = std::current_exception();
    }
    // Has to stay before the promise is set, on the failure path too.
    job = nullptr;
    if (failure)
      promise->set_exception(failure);
    else
      promise->set_value(std::move(*answer));
  });
  return done;
}

}  // namespace korvan::provider
