// Voice datagrams as the server forwards them, opened by a session in a channel.
#include <cstddef>
#include <cstdint>

#include "korvan/crypto/e2e/session.hpp"

namespace {

korvan::e2e::Session& session() {
  using namespace korvan;
  static e2e::Session s = [] {
    auto server = *identity::parse_public_key(identity::Identity::generate().public_key());
    auto me = identity::Identity::generate();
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
    while (auto e = s.pop_outgoing()) {
    }
    proto::GroupInfoUpload none;
    none.channel = 1;
    (void)s.dispatch(proto::Envelope::of(none));
    auto up = s.pop_outgoing();
    (void)s.dispatch(*up);  // the server's echo
    return s;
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
