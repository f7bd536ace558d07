// Voice datagrams as the server forwards them, opened by a session in a channel.
#include <cstddef>
#include <cstdint>

#include "korvan/crypto/e2e/session.hpp"
#include "korvan/testing/e2e_session.hpp"

namespace {

korvan::e2e::Session& session() {
  static korvan::e2e::Session s = [] {
    auto in = korvan::e2e::testing::logged_in(5);
    korvan::e2e::testing::secure_alone(in, 1);
    return std::move(in.session);
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvan::ByteSpan d(data, size);
  (void)korvan::e2e::read_voice_header(d);
  auto& s = session();
  (void)s.open_voice(d);
  // A genuine frame with the fuzz bytes as its payload must open again.
  if (size <= 1000) {
    auto sealed = s.seal_voice(0, d, 0);
    if (sealed) {
      for (int i = 0; i < 4; ++i) (*sealed)[2 + i] = static_cast<std::uint8_t>(5 >> (24 - 8 * i));
      auto f = s.open_voice(*sealed);
      if (!f || f->payload.size() != size) __builtin_trap();
    }
  }
  return 0;
}
