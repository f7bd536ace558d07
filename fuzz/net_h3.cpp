// The browser's bytes as the HTTP/3 side reads them: a control stream, a
// request's field section through the QPACK wrapper, and the CONNECT
// stream's frames and capsules. No crash, and what is accepted holds to the
// limits.
#include <cstdlib>

#include "h3.hpp"
#include "qpack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  const ByteSpan in(data, size);
  // The first byte picks how the rest is cut, so that pieces arrive in turns.
  const std::size_t step = size > 0 ? (data[0] % 16) + 1 : 1;

  h3::ControlStream control;
  for (std::size_t i = 1; i < size; i += step)
    if (!control.feed(in.subspan(i, std::min(step, size - i)))) break;
  if (control.settings()) (void)h3::choose_draft(*control.settings());

  qpack::Decoder decoder;
  if (auto fields = decoder.decode(0, in)) {
    std::size_t total = 0;
    for (const auto& f : *fields) total += f.name.size() + f.value.size() + 32;
    if (total > h3::kMaxFieldSection) std::abort();
    (void)h3::answer_request(*fields, h3::Draft::draft02);
  }

  h3::FrameReader frames;
  h3::CapsuleReader capsules;
  for (std::size_t i = 0; i < size; i += step) {
    frames.feed(in.subspan(i, std::min(step, size - i)));
    for (;;) {
      auto f = frames.next();
      if (!f || !*f) break;
      if ((*f)->type != h3::kData && (*f)->payload.size() > h3::kMaxFieldSection) std::abort();
      if ((*f)->type != h3::kData) continue;
      capsules.feed((*f)->payload);
      for (;;) {
        auto c = capsules.next();
        if (!c || !*c) break;
        if ((*c)->type == h3::kCloseWebTransportSession) {
          auto close = h3::read_close((*c)->payload);
          if (close && close->reason.size() > h3::kMaxCloseReason) std::abort();
        }
      }
    }
  }
  return 0;
}
