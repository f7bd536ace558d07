#include "korvan/testing/e2e_session.hpp"

#include <stdexcept>

namespace korvan::e2e::testing {
namespace {

void feed(Session& s, const proto::Envelope& e) {
  if (auto r = s.dispatch(e); !r) throw std::runtime_error("fixture step refused: " + r.error().text());
}

void drain(Session& s) {
  while (s.pop_outgoing()) {
  }
  while (s.pop_event()) {
  }
}

}  // namespace

LoggedIn logged_in(std::uint32_t id, SessionConfig config) {
  auto server_key = identity::parse_public_key(identity::Identity::generate().public_key());
  if (!server_key) throw std::runtime_error("fixture: no server key");
  auto s = Session::create(identity::Identity::generate(), std::move(config), *server_key, crypto::random_key32());
  if (!s) throw std::runtime_error("fixture: " + s.error().text());
  LoggedIn out{*server_key, std::move(*s)};
  proto::ServerHello hello;
  hello.challenge = Bytes(32, 1);
  feed(out.session, proto::Envelope::of(hello, 1));
  feed(out.session, proto::Envelope::of(proto::AuthResult{id, 1, 0, false, ""}, 2));
  drain(out.session);
  return out;
}

void secure_alone(LoggedIn& s, std::uint32_t channel) {
  const std::uint32_t id = s.session.own_session();
  proto::UserState u;
  u.session = id;
  u.channel = channel;
  const auto& key = s.session.identity().public_key();
  u.identity_key.assign(key.begin(), key.end());
  feed(s.session, proto::Envelope::of(u));
  drain(s.session);
  proto::GroupInfoUpload none;
  none.channel = channel;
  feed(s.session, proto::Envelope::of(none));
  auto up = s.session.pop_outgoing();
  if (!up || !up->get<proto::GroupInfoUpload>()) throw std::runtime_error("fixture: no group created");
  feed(s.session, *up);  // the server's echo
  if (!s.session.channel_secured()) throw std::runtime_error("fixture: channel not secured");
  drain(s.session);
}

}  // namespace korvan::e2e::testing
