// Server messages fed to a logged-in session that holds a channel group.
#include <cstddef>
#include <cstdint>

#include "korvan/crypto/e2e/session.hpp"

namespace {

korvan::e2e::Session fresh() {
  using namespace korvan;
  static const auto server = *identity::parse_public_key(identity::Identity::generate().public_key());
  static const auto me = identity::Identity::generate();
  auto s = *e2e::Session::create(me, e2e::SessionConfig{"fuzz", "fuzz", "0", {}, {}}, server, crypto::Key32{});
  proto::ServerHello hello;
  hello.challenge = Bytes(32, 1);
  (void)s.dispatch(proto::Envelope::of(hello, 1));
  (void)s.dispatch(proto::Envelope::of(proto::AuthResult{5, 1, 0, false, ""}, 2));
  proto::UserState u;
  u.session = 5;
  u.channel = 1;
  u.identity_key.assign(me.public_key().begin(), me.public_key().end());
  (void)s.dispatch(proto::Envelope::of(u));
  proto::GroupInfoUpload none;
  none.channel = 1;
  (void)s.dispatch(proto::Envelope::of(none));
  while (auto e = s.pop_outgoing()) {
    if (e->get<proto::GroupInfoUpload>()) (void)s.dispatch(*e);
  }
  return s;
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
