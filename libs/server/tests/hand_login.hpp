#pragma once
// A connection that logs in by hand, with no end-to-end session: the tests
// that send the server raw control messages start from it.
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <string>

#include "korvan/crypto/identity.hpp"
#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"

namespace korvan::test {

struct HandLogin {
  quic::Connected conn;
  control::Stream stream;
  proto::AuthResult result;
};

// Hello, the proof of `id` and the server's answer into `r`, which the
// caller keeps until this returns; false where any step fails.
inline asio::awaitable<bool> log_in_by_hand(HandLogin& r, asio::ip::udp::endpoint at, std::string fp,
                                            const identity::Identity& id, std::string name, std::string client) {
  auto c = co_await quic::connect(at, fp);
  if (!c) co_return false;
  r.conn = std::move(*c);
  auto st = co_await control::open(r.conn.link);
  if (!st) co_return false;
  r.stream = std::move(*st);
  const auto hello = proto::Envelope::of(proto::Hello{0, std::move(client), "1", {"voice"}, ""}, 1);
  if (!co_await control::send(r.stream.send, hello)) co_return false;
  auto sh = co_await control::recv(r.stream.reader);
  if (!sh || !*sh || !(*sh)->get<proto::ServerHello>()) co_return false;
  proto::Auth a;
  a.identity_key.assign(id.public_key().begin(), id.public_key().end());
  auto sig = identity::sign_auth(id, (*sh)->get<proto::ServerHello>()->challenge, *tls::auth_exporter(r.conn.link));
  a.signature.assign(sig.begin(), sig.end());
  a.display_name = std::move(name);
  if (!co_await control::send(r.stream.send, proto::Envelope::of(a, 2))) co_return false;
  auto result = co_await control::recv(r.stream.reader);
  if (!result || !*result || !(*result)->get<proto::AuthResult>()) co_return false;
  r.result = *(*result)->get<proto::AuthResult>();
  co_return true;
}

}  // namespace korvan::test
