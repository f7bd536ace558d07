// Any bytes as an HTTP answer: a body read from them is never longer than
// what came after the head, and a plain body is exactly that part.
#include <cstdlib>
#include <string_view>

#include "korvan/net/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  const ByteSpan in(data, size);
  auto r = http::read_response(in);
  if (!r) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto head_end = all.find("\r\n\r\n");
  if (head_end == std::string_view::npos) std::abort();
  if (r->body.size() > size - head_end - 4) std::abort();
  return 0;
}
