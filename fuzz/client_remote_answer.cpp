// The remote client's reassembly of answer pieces: the input is cut into
// pieces by its own first bytes; an answer is taken only after its last
// piece, never above 4 MiB, and always as one JSON value.
#include <cstdlib>
#include <string_view>

#include "korvan/client/remote.hpp"

using namespace korvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Each piece: one byte of length (times 4 for room), then that many bytes.
  remote::AnswerBuffer buffer;
  std::size_t at = 0, total = 0;
  while (at < size) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(data[at]) * 4, size - at - 1);
    std::string_view piece(reinterpret_cast<const char*>(data) + at + 1, n);
    at += 1 + n;
    total += n;
    const bool more = at < size;
    auto step = buffer.add(piece, more);
    if (step == remote::AnswerBuffer::Step::more) {
      if (!more) std::abort();
      continue;
    }
    auto r = buffer.take();
    if (step == remote::AnswerBuffer::Step::done && (!r || total > remote::kLargestAnswer)) std::abort();
    if (step == remote::AnswerBuffer::Step::failed && r) std::abort();
    return 0;
  }
  return 0;
}
