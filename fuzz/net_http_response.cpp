// Any bytes as an HTTP answer: a body read from them is never longer than
// what came after the head, and a plain body is exactly that part. Read as a
// stream, cut into two reads anywhere, the body is a start of the whole one.
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvan/net/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  const ByteSpan in(data, size);
  auto r = http::read_response(in);

  // The first byte chooses where the stream is cut.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  http::AnswerStream stream;
  std::string streamed;
  const http::AnswerStream::Piece piece = [&](ByteSpan b) -> expected<void, http::Error> {
    streamed.append(as_chars(b));
    return {};
  };
  auto s = stream.feed(in.subspan(0, cut), piece);
  if (s) s = stream.feed(in.subspan(cut), piece);
  if (s && !stream.done()) s = stream.finish();
  if (streamed.size() > size) std::abort();

  if (!r) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto head_end = all.find("\r\n\r\n");
  if (head_end == std::string_view::npos) std::abort();
  if (r->body.size() > size - head_end - 4) std::abort();
  if (s) {
    if (stream.status() != r->status) std::abort();
    if (std::string_view(as_chars(r->body)).substr(0, streamed.size()) != streamed) std::abort();
  }
  return 0;
}
