#pragma once
// A benchmark client's login on a QUIC connection: Hello and Auth on a fresh
// control stream, as a new identity, as the native client speaks them.
#include <string>

#include "korvan/crypto/identity.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"

namespace korvan::bench {

// True when the first answer to the Auth is an AuthResult; `stream` is the
// control stream either way.
inline asio::awaitable<bool> native_log_in(const quic::Connected& conn, control::Stream& stream, std::string name,
                                           std::string password = {}) {
  auto st = co_await control::open(conn.link);
  if (!st) co_return false;
  stream = std::move(*st);
  const auto hello = proto::Envelope::of(proto::Hello{0, "bench", "1", {"voice"}, ""}, 1);
  if (!co_await control::send(stream.send, hello)) co_return false;
  auto sh = co_await control::recv(stream.reader);
  if (!sh || !*sh || !(*sh)->get<proto::ServerHello>()) co_return false;
  auto id = identity::Identity::generate();
  auto binding = tls::auth_exporter(conn.link);
  if (!binding) co_return false;
  proto::Auth a;
  a.identity_key.assign(id.public_key().begin(), id.public_key().end());
  auto sig = identity::sign_auth(id, (*sh)->get<proto::ServerHello>()->challenge, *binding);
  a.signature.assign(sig.begin(), sig.end());
  a.display_name = std::move(name);
  a.password = std::move(password);
  const auto auth = proto::Envelope::of(a, 2);
  if (!co_await control::send(stream.send, auth)) co_return false;
  auto r = co_await control::recv(stream.reader);
  co_return r && *r && (*r)->get<proto::AuthResult>();
}

}  // namespace korvan::bench
