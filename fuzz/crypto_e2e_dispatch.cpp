// Server messages fed to a logged-in session that holds a channel group.
#include <cstddef>
#include <cstdint>

#include "korvan/crypto/e2e/session.hpp"
#include "korvan/testing/e2e_session.hpp"

namespace {

korvan::e2e::Session fresh() {
  auto s = korvan::e2e::testing::logged_in(5);
  korvan::e2e::testing::secure_alone(s, 1);
  return std::move(s.session);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const korvan::e2e::Session base = fresh();
  korvan::e2e::Session s = base;
  korvan::ByteReader r(korvan::ByteSpan(data, size));
  // Several envelopes, each behind a two-byte length, then a tick.
  std::uint16_t n = 0;
  korvan::ByteSpan one;
  while (r.read_u16(n) && r.read_bytes(n, one)) {
    auto env = korvan::proto::Envelope::decode(one);
    if (env) (void)s.dispatch(*env);
  }
  s.tick(1'000'000);
  return 0;
}
