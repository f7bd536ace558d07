// Any text as an address: a parsed one has a host, a path from "/" on, and
// gives a request head whose first line is the method, the path and the version.
#include <cstdlib>
#include <string_view>

#include "korvan/net/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  auto t = http::parse_url(url);
  if (!t) return 0;
  if (t->host.empty() || t->path.empty() || t->path.front() != '/') std::abort();
  auto head = http::request_head("GET", *t, {}, std::nullopt, "application/json");
  if (!head || !head->starts_with("GET " + t->path + " HTTP/1.1\r\n")) std::abort();
  return 0;
}
